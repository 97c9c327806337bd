#!/usr/bin/env python3
"""Many light monitors of the product protocol in one process, for the monitors-per-core benchmark.
Each speaks to the server as the control does in its default transport: a traditional packet session
over UDP (messages in type 18 datagrams, zlib-compressed, each one acknowledged; the first carries
the session start flag), logs in, asks for a device's video and counts the media datagrams (binary
packets of type 1, or 6 with a route) that arrive, without decoding them. Each socket receives as
the control's datagram listener does by default: the system may hand a run of datagrams of one
sender in one buffer (coalesced receive, UDP GRO) with their segment size, and the run is cut into
its datagrams, each counted as one. That is the client the server serves, and it matters for the
server's cost: towards a socket without coalesced receive the system cuts every segmented send of
the server back into datagrams in the sending thread, charged to the server. Written from the byte
layouts with the standard library only.

  light_monitors.py --server ADDR:UDPPORT --count N --user NAME --password TEXT --device ID
                    --status FILE [--timeout SECONDS] [--first-media FILE] [--arrivals FILE]

A monitor sends its connection messages ("Node Attributes", "Send Features") and, once the server
sent its own "Send Features", its login and "Ready", one message at a time, each after the previous
one was acknowledged (resent every second until it is). It counts as logged in once the server sent
it a monitor message "Set Monitor ID"; when it then learns the device's status it sends "Start
Streaming" for the device's video channel 0. Every message from the server is acknowledged at once,
pings (type 25) are answered with pongs (type 26), a "Test Message" with "Test Message Received",
and an idle monitor sends an acknowledgement every few seconds so that the server keeps its session.

Every half second FILE is rewritten (aside, then renamed) with one line:
"<logged in> <packets of monitor 1> <packets of monitor 2> ...". With --first-media, once monitor 1
received its first media packet that FILE gets "<seconds to login> <seconds to first media>", both
counted from its first datagram. With --arrivals, every monitor's socket stamps its datagrams with
the time the system received them (SO_TIMESTAMPNS, CLOCK_REALTIME), and from SIGUSR1 on each media
packet of type 1 is noted as three little-endian 64-bit numbers: the monitor (from 0), the packet's
sequence number and that time in nanoseconds; the notes go to FILE (aside, then renamed) when the
program ends. Ends on SIGTERM or at the time-out.
"""
import argparse
import array
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'peers'))
from udp_monitor_session import UdpMonitorSession, login, message, opening  # noqa: E402

# Video reaches a monitor as a media packet (type 1) or as one with a monitors route (type 6).
MEDIA_TYPES = (1, 6)
# Receipt times of datagrams, as Linux names the option and its message (a struct timespec).
SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)
TIMESPEC = struct.Struct('@qq')
SEQUENCE = struct.Struct('<I')
# Coalesced receive, as Linux names the option and its message (the segment size, an int).
SOL_UDP = getattr(socket, 'SOL_UDP', 17)
UDP_GRO = getattr(socket, 'UDP_GRO', 104)
SEGMENT_SIZE = struct.Struct('@i')
ANCILLARY_BYTES = socket.CMSG_SPACE(TIMESPEC.size) + socket.CMSG_SPACE(SEGMENT_SIZE.size)


class Arrivals:
    """The media packets' receipt notes of every monitor, taken from SIGUSR1 on."""

    def __init__(self):
        self.recording, self.notes = False, array.array('q')

    def extend(self, note):
        self.notes.extend(note)

    def write(self, path):
        if sys.byteorder != 'little':
            self.notes.byteswap()
        with open(path + '.part', 'wb') as out:
            self.notes.tofile(out)
        os.rename(path + '.part', path)


class Monitor(UdpMonitorSession):
    def __init__(self, server, opening_messages, login_messages, start, device, number, arrivals):
        super().__init__(server, opening_messages, login_messages, 1 << 20)
        self.number, self.arrivals, self.received_at = number, arrivals, 0
        if arrivals is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        try:
            self.sock.setsockopt(SOL_UDP, UDP_GRO, 1)
        except OSError:
            pass
        self.start = start
        self.logged_in, self.packets = False, 0
        self.began, self.logged_at, self.media_at = time.monotonic(), None, None
        self.device_status = b'tvx:DeviceID="%d"' % device

    def take_packet(self, kind, data, now):
        if kind in MEDIA_TYPES:
            self.packets += 1
            if self.media_at is None:
                self.media_at = now - self.began
            if kind == 1 and self.arrivals is not None and self.arrivals.recording and len(data) >= 17:
                self.arrivals.extend((self.number, SEQUENCE.unpack_from(data, 13)[0], self.received_at))

    def on_text(self, text):
        if b'Set Monitor ID' in text:
            self.logged_in = True
            if self.logged_at is None:
                self.logged_at = time.monotonic() - self.began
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
    parser.add_argument('--first-media')
    parser.add_argument('--arrivals')
    options = parser.parse_args()
    host, _, port = options.server.rpartition(':')
    opening_messages = opening('Light Monitor')
    login_messages = login(options.user, options.password)
    start = message('<tvx:CaptureDeviceCommand tvx:Type="Start Streaming" tvx:DeviceID="%d"><tvx:MediaType>Video'
                    '</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>' % options.device)
    # A thousand monitors need more sockets than the usual soft limit allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = options.count + 64
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    arrivals = Arrivals() if options.arrivals else None
    if arrivals is not None:
        signal.signal(signal.SIGUSR1, lambda *_: setattr(arrivals, 'recording', True))
    selector = selectors.DefaultSelector()
    monitors = []
    for number in range(options.count):
        monitor = Monitor((host, int(port)), opening_messages, login_messages, start, options.device, number,
                          arrivals)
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
                    data, ancillary, _, _ = monitor.sock.recvmsg(65536, ANCILLARY_BYTES)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                if arrivals is not None:
                    monitor.received_at = receipt_time(ancillary)
                size = segment_size(ancillary)
                if 0 < size < len(data):
                    for offset in range(0, len(data), size):
                        monitor.take(data[offset:offset + size], now)
                else:
                    monitor.take(data, now)
        for monitor in monitors:
            monitor.pump(now)
        if now >= next_status:
            next_status = now + 0.5
            with open(options.status + '.part', 'w') as out:
                out.write('%d %s\n' % (sum(m.logged_in for m in monitors), ' '.join(str(m.packets) for m in monitors)))
            os.rename(options.status + '.part', options.status)
        first = monitors[0] if monitors else None
        if options.first_media and first is not None and first.media_at is not None:
            with open(options.first_media + '.part', 'w') as out:
                out.write('%.3f %.3f\n' % (first.logged_at or 0, first.media_at))
            os.rename(options.first_media + '.part', options.first_media)
            options.first_media = None
    if arrivals is not None:
        arrivals.write(options.arrivals)
    return 0


def segment_size(ancillary):
    """The size of each datagram of a coalesced run (the last may be shorter); 0 for one datagram."""
    for level, kind, data in ancillary:
        if level == SOL_UDP and kind == UDP_GRO and len(data) >= SEGMENT_SIZE.size:
            return SEGMENT_SIZE.unpack_from(data)[0]
    return 0


def receipt_time(ancillary):
    """The receipt time (nanoseconds, CLOCK_REALTIME) the system stamped a datagram with; 0 without one."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESPEC.size:
            seconds, nanoseconds = TIMESPEC.unpack_from(data)
            return seconds * 1000000000 + nanoseconds
    return 0


if __name__ == '__main__':
    sys.exit(main())
