"""The monitor's side of the product protocol's traditional packet session over UDP, shared by the
Python monitors of the tests and benchmarks; written from the byte layouts with the standard library
only. Messages travel in type 18 datagrams, zlib-compressed, one at a time, each acknowledged (resent
every second until it is); the first carries the session start flag. The session sends its
connection messages, and its login and "Ready" once the server sent its own "Send Features";
answers pings (type 25) with pongs (type 26) and a "Test Message" with "Test Message Received";
acknowledges every message at once, and keeps an idle session alive with an acknowledgement every
few seconds. A monitor derives from UdpMonitorSession and gives the rest of the messages (on_text)
and the other datagrams (take_packet) their meaning.
"""
import collections
import socket
import struct
import time
import zlib

NAMESPACE = 'urn:talvex:tvx'
FLAG_START, FLAG_END, FLAG_SERIAL, FLAG_ACK, FLAG_MORE = 0x01, 0x02, 0x04, 0x08, 0x20
MESSAGE_HEADER = struct.Struct('<3sBBIIIH')
MESSAGE_TYPE, PING, PONG = 18, 25, 26
RESEND_SECONDS = 1.0
IDLE_SECONDS = 5.0
# The server's serial numbers remembered to tell a repeated message.
RECENT_SERIALS = 64


def message(record):
    return zlib.compress(('<tvx:Message xmlns:tvx="%s">%s</tvx:Message>' % (NAMESPACE, record)).encode())


def maintenance(kind, body=''):
    return message('<tvx:MaintenanceMessage tvx:Type="%s">%s</tvx:MaintenanceMessage>' % (kind, body))


def escape(text):
    return text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')


def opening(application):
    """The connection messages of a monitor that names itself so."""
    return [maintenance('Node Attributes', '<tvx:ApplicationName>%s</tvx:ApplicationName>'
                                           '<tvx:ProductName>TVX</tvx:ProductName><tvx:Version>7.1.0.0'
                                           '</tvx:Version><tvx:TransportProtocol>UDP</tvx:TransportProtocol>'
                                           '<tvx:DisconnectionTime>60</tvx:DisconnectionTime>' % escape(application)),
            maintenance('Send Features')]


def login(user, password):
    """The login, then "Ready": the server may now tell the monitor about the devices it may see."""
    return [message('<tvx:MonitorIdentification><tvx:UserName>%s</tvx:UserName><tvx:Password>%s</tvx:Password>'
                    '</tvx:MonitorIdentification>' % (escape(user), escape(password))),
            maintenance('Ready')]


class UdpMonitorSession:
    def __init__(self, server, opening_messages, login_messages, receive_buffer):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(server)
        self.sock.setblocking(False)
        self.queue, self.login = list(opening_messages), list(login_messages)
        self.serial = self.last_received = 0
        self.recent = collections.deque(maxlen=RECENT_SERIALS)
        self.in_flight, self.sent_at, self.first = None, 0.0, True
        self.fragments = b''
        self.last_send = time.monotonic()

    def on_text(self, text):
        """A whole message from the server other than "Send Features" and "Test Message"."""

    def take_packet(self, kind, data, now):
        """A datagram of the server that is no message and no ping."""

    def transmit(self, data):
        try:
            self.sock.send(data)
        except (BlockingIOError, ConnectionRefusedError):
            pass
        self.last_send = time.monotonic()

    def pump(self, now):
        """Sends the next queued message when none waits for its acknowledgement; resends a late one;
        keeps an idle session alive."""
        if self.in_flight is None and self.queue:
            self.serial += 1
            flags = FLAG_SERIAL | (FLAG_ACK if self.last_received else 0) | (FLAG_START if self.first else 0)
            self.first = False
            payload = self.queue.pop(0)
            self.in_flight = MESSAGE_HEADER.pack(b'TVX', MESSAGE_TYPE, 2, flags, self.serial, self.last_received,
                                                 len(payload)) + payload
            self.sent_at = 0.0
        if self.in_flight is not None and now - self.sent_at >= RESEND_SECONDS:
            self.sent_at = now
            self.transmit(self.in_flight)
        elif now - self.last_send >= IDLE_SECONDS:
            self.acknowledge()

    def acknowledge(self):
        self.transmit(MESSAGE_HEADER.pack(b'TVX', MESSAGE_TYPE, 2, FLAG_ACK, self.serial + 1, self.last_received, 0))

    def take(self, data, now):
        if len(data) < 4 or data[:3] != b'TVX':
            return
        kind = data[3]
        if kind == PING:
            self.transmit(data[:3] + bytes([PONG]) + data[4:])
        elif kind == MESSAGE_TYPE and len(data) >= MESSAGE_HEADER.size:
            _, _, _, flags, serial, acknowledged, length = MESSAGE_HEADER.unpack_from(data)
            if flags & FLAG_ACK and self.in_flight is not None and acknowledged == self.serial:
                self.in_flight = None
            if not flags & FLAG_SERIAL:
                return
            # A repeat is a serial number met lately, not a lower one: a datagram with the session
            # start flag (our first message, resent while its acknowledgement is late) begins the
            # server's session anew, and its messages are numbered from another start.
            repeat = serial in self.recent
            self.last_received = serial
            if not repeat:
                self.recent.append(serial)
            self.acknowledge()
            if repeat:
                return
            self.fragments += data[MESSAGE_HEADER.size:MESSAGE_HEADER.size + length]
            if flags & FLAG_MORE:
                return
            collected, self.fragments = self.fragments, b''
            if collected:
                self.read(zlib.decompress(collected))
        else:
            self.take_packet(kind, data, now)
        self.pump(now)

    def read(self, text):
        if b'"Send Features"' in text and self.login:
            self.queue.extend(self.login)
            self.login = []
        elif b'"Test Message"' in text:
            self.queue.append(maintenance('Test Message Received'))
        else:
            self.on_text(text)
