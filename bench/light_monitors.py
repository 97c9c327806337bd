#!/usr/bin/env python3
"""Many light monitors of the product protocol in one process, for the monitors-per-core benchmark.
Each speaks to the server as the control does in its default transport: a traditional packet session
over UDP (messages in type 18 datagrams, zlib-compressed, each one acknowledged; the first carries
the session start flag), logs in, asks for a device's video and counts the media datagrams (binary
packets of type 1, or 6 with a route) that arrive, without decoding them. Written from the byte
layouts with the standard library only.

  light_monitors.py --server ADDR:UDPPORT --count N --user NAME --password TEXT --device ID
                    --status FILE [--timeout SECONDS]

A monitor sends its connection messages ("Node Attributes", "Send Features") and, once the server
sent its own "Send Features", its login and "Ready", one message at a time, each after the previous
one was acknowledged (resent every second until it is). It counts as logged in once the server sent
it a monitor message "Set Monitor ID"; when it then learns the device's status it sends "Start
Streaming" for the device's video channel 0. Every message from the server is acknowledged at once,
pings (type 25) are answered with pongs (type 26), a "Test Message" with "Test Message Received",
and an idle monitor sends an acknowledgement every few seconds so that the server keeps its session.

Every half second FILE is rewritten (aside, then renamed) with one line:
"<logged in> <packets of monitor 1> <packets of monitor 2> ...". Ends on SIGTERM or at the time-out.
"""
import argparse
import os
import selectors
import signal
import socket
import struct
import sys
import time
import zlib

NAMESPACE = 'urn:talvex:tvx'
FLAG_START, FLAG_END, FLAG_SERIAL, FLAG_ACK, FLAG_MORE = 0x01, 0x02, 0x04, 0x08, 0x20
MESSAGE_HEADER = struct.Struct('<3sBBIIIH')
MESSAGE_TYPE, PING, PONG = 18, 25, 26
# Video reaches a monitor as a media packet (type 1) or as one with a monitors route (type 6).
MEDIA_TYPES = (1, 6)
RESEND_SECONDS = 1.0
IDLE_SECONDS = 5.0


def message(record):
    return zlib.compress(('<tvx:Message xmlns:tvx="%s">%s</tvx:Message>' % (NAMESPACE, record)).encode())


def maintenance(kind, body=''):
    return message('<tvx:MaintenanceMessage tvx:Type="%s">%s</tvx:MaintenanceMessage>' % (kind, body))


def escape(text):
    return text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')


class Monitor:
    def __init__(self, server, opening, login, start, device):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.connect(server)
        self.sock.setblocking(False)
        self.queue, self.login, self.start = list(opening), list(login), start
        self.serial = self.last_received = 0
        self.in_flight, self.sent_at, self.first = None, 0.0, True
        self.fragments, self.logged_in, self.packets = b'', False, 0
        self.device_status = b'tvx:DeviceID="%d"' % device
        self.last_send = time.monotonic()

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
        if kind in MEDIA_TYPES:
            self.packets += 1
        elif kind == PING:
            self.transmit(data[:3] + bytes([PONG]) + data[4:])
        elif kind == MESSAGE_TYPE and len(data) >= MESSAGE_HEADER.size:
            _, _, _, flags, serial, acknowledged, length = MESSAGE_HEADER.unpack_from(data)
            if flags & FLAG_ACK and self.in_flight is not None and acknowledged == self.serial:
                self.in_flight = None
            if not flags & FLAG_SERIAL:
                return
            repeat = serial <= self.last_received
            if not repeat:
                self.last_received = serial
            self.acknowledge()
            if repeat:
                return
            self.fragments += data[MESSAGE_HEADER.size:MESSAGE_HEADER.size + length]
            if flags & FLAG_MORE:
                return
            collected, self.fragments = self.fragments, b''
            if collected:
                self.read(zlib.decompress(collected))
        self.pump(now)

    def read(self, text):
        if b'"Send Features"' in text and self.login:
            self.queue.extend(self.login)
            self.login = []
        elif b'"Test Message"' in text:
            self.queue.append(maintenance('Test Message Received'))
        elif b'Set Monitor ID' in text:
            self.logged_in = True
        elif self.logged_in and self.start and b'<tvx:CaptureDeviceStatus ' in text and self.device_status in text:
            self.queue.append(self.start)
            self.start = b''


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--server', required=True)
    parser.add_argument('--count', type=int, required=True)
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--device', type=int, required=True)
    parser.add_argument('--status', required=True)
    parser.add_argument('--timeout', type=float, default=120)
    options = parser.parse_args()
    host, _, port = options.server.rpartition(':')
    opening = [maintenance('Node Attributes', '<tvx:ApplicationName>Light Monitor</tvx:ApplicationName>'
                                              '<tvx:ProductName>TVX</tvx:ProductName><tvx:Version>7.1.0.0'
                                              '</tvx:Version><tvx:TransportProtocol>UDP</tvx:TransportProtocol>'
                                              '<tvx:DisconnectionTime>60</tvx:DisconnectionTime>'),
               maintenance('Send Features')]
    # The login, then "Ready": the server may now tell the monitor about the devices it may see.
    login = message('<tvx:MonitorIdentification><tvx:UserName>%s</tvx:UserName><tvx:Password>%s</tvx:Password>'
                    '</tvx:MonitorIdentification>' % (escape(options.user), escape(options.password)))
    login = [login, maintenance('Ready')]
    start = message('<tvx:CaptureDeviceCommand tvx:Type="Start Streaming" tvx:DeviceID="%d"><tvx:MediaType>Video'
                    '</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>' % options.device)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    selector = selectors.DefaultSelector()
    monitors = []
    for _ in range(options.count):
        monitor = Monitor((host, int(port)), opening, login, start, options.device)
        monitors.append(monitor)
        selector.register(monitor.sock, selectors.EVENT_READ, monitor)
    deadline, next_status = time.monotonic() + options.timeout, 0
    while not stopping and time.monotonic() < deadline:
        events = selector.select(0.1)
        now = time.monotonic()
        for key, _ in events:
            monitor = key.data
            for _ in range(64):
                try:
                    data = monitor.sock.recv(65536)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                monitor.take(data, now)
        for monitor in monitors:
            monitor.pump(now)
        if now >= next_status:
            next_status = now + 0.5
            with open(options.status + '.part', 'w') as out:
                out.write('%d %s\n' % (sum(m.logged_in for m in monitors), ' '.join(str(m.packets) for m in monitors)))
            os.rename(options.status + '.part', options.status)
    return 0


if __name__ == '__main__':
    sys.exit(main())
