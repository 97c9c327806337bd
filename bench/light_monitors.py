#!/usr/bin/env python3
"""Many light monitors of the product protocol in one process, for the monitors-per-core benchmark:
each opens a TCP conversation to the server, logs in, asks for a device's video and counts the
media packets (binary packets of type 1, or 6 with a route) that arrive, without decoding them. Written from the
framing and record layouts with the standard library only.

  light_monitors.py --server ADDR:PORT --count N --user NAME --password TEXT --device ID
                    --status FILE [--timeout SECONDS]

Every half second FILE is rewritten (aside, then renamed) with one line:
"<logged in> <packets of monitor 1> <packets of monitor 2> ...". A monitor counts as logged in
once the server sent it a monitor message "Set Monitor ID" (plain or compressed XML); when it then
learns the device's status it sends "Start Streaming" for the device's video channel 0. Ends on
SIGTERM or at the time-out.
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

MAGIC = b'\x01\x2a\x53\xe8'
NAMESPACE = 'urn:talvex:tvx'
# Video reaches a monitor as a media packet (type 1) or as one with a monitors route (type 6).
MEDIA_TYPES = (1, 6)


def frame(record):
    text = ('<tvx:Message xmlns:tvx="%s">%s</tvx:Message>' % (NAMESPACE, record)).encode()
    return MAGIC + struct.pack('<I', len(text)) + text


def escape(text):
    return text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')


class Monitor:
    def __init__(self, server, login, start, device):
        self.sock = socket.create_connection(server)
        self.sock.setblocking(False)
        self.buffer, self.out = b'', login
        self.start, self.logged_in, self.packets = start, False, 0
        self.device_status = b'tvx:DeviceID="%d"' % device

    def take(self, data):
        self.buffer += data
        while len(self.buffer) >= 8:
            if self.buffer[:4] != MAGIC:
                raise ValueError('bad frame')
            (length,) = struct.unpack_from('<I', self.buffer, 4)
            if len(self.buffer) < 8 + length:
                return
            payload = self.buffer[8:8 + length]
            self.buffer = self.buffer[8 + length:]
            if payload[:3] == b'TVX':
                if len(payload) > 3 and payload[3] in MEDIA_TYPES:
                    self.packets += 1
            else:
                text = payload if payload[:1] == b'<' else zlib.decompress(payload)
                if b'Set Monitor ID' in text:
                    self.logged_in = True
                elif self.logged_in and self.start and b'<tvx:CaptureDeviceStatus ' in text and \
                        self.device_status in text:
                    self.out += self.start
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
    login = frame('<tvx:MonitorIdentification><tvx:UserName>%s</tvx:UserName><tvx:Password>%s</tvx:Password>'
                  '</tvx:MonitorIdentification>' % (escape(options.user), escape(options.password)))
    # "Ready": the server may now tell the monitor about the devices it may see.
    login += frame('<tvx:MaintenanceMessage tvx:Type="Ready"/>')
    start = frame('<tvx:CaptureDeviceCommand tvx:Type="Start Streaming" tvx:DeviceID="%d"><tvx:MediaType>Video'
                  '</tvx:MediaType><tvx:Index>0</tvx:Index></tvx:CaptureDeviceCommand>' % options.device)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    selector = selectors.DefaultSelector()
    monitors = []
    for _ in range(options.count):
        monitor = Monitor((host, int(port)), login, start, options.device)
        monitors.append(monitor)
        selector.register(monitor.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, monitor)
    deadline, next_status = time.monotonic() + options.timeout, 0
    while not stopping and time.monotonic() < deadline:
        for key, events in selector.select(0.1):
            monitor = key.data
            if events & selectors.EVENT_READ:
                data = monitor.sock.recv(1 << 20)
                if not data:
                    print('the server closed a conversation', file=sys.stderr)
                    return 1
                monitor.take(data)
            if monitor.out:
                try:
                    sent = monitor.sock.send(monitor.out)
                    monitor.out = monitor.out[sent:]
                except BlockingIOError:
                    pass
            selector.modify(monitor.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if monitor.out else 0),
                            monitor)
        if time.monotonic() >= next_status:
            next_status = time.monotonic() + 0.5
            with open(options.status + '.part', 'w') as out:
                out.write('%d %s\n' % (sum(m.logged_in for m in monitors), ' '.join(str(m.packets) for m in monitors)))
            os.rename(options.status + '.part', options.status)
    return 0


if __name__ == '__main__':
    sys.exit(main())
