#!/usr/bin/env python3
"""A small SNTP server on loopback, written with the standard library only: it answers every client
request with this machine's clock, so that engines on this machine that ask it and a device that
stamps its frames with the same clock share one time.

  sntp_peer.py [--port N] [--ready FILE] [--timeout SECONDS]

  --port N           UDP port on 127.0.0.1 (default 0: the system chooses one)
  --ready FILE       once bound, write the port into FILE
  --timeout SECONDS  end after this long (default 3600); SIGTERM and SIGINT end it at once

Each answer is 48 bytes: leap indicator 0, version 4, mode 4 (server), stratum 1, the request's
transmit time as the originate time, and the receive and transmit times from this machine's clock
(NTP 32.32 form). Requests shorter than 48 bytes or not in client mode (3) are ignored.
"""
import argparse
import signal
import socket
import struct
import sys
import time

NTP_TO_UNIX = 2208988800


def ntp_now():
    return int((time.time() + NTP_TO_UNIX) * 2 ** 32) % 2 ** 64


def answer(request):
    if len(request) < 48 or request[0] & 7 != 3:
        return None
    received = ntp_now()
    originate = request[40:48]
    head = struct.pack('!BBbb', (0 << 6) | (4 << 3) | 4, 1, 6, -20)
    # Root delay and dispersion 0, reference id "LOCL", reference time: now.
    return (head + struct.pack('!II', 0, 0) + b'LOCL' + struct.pack('!Q', received) + originate +
            struct.pack('!QQ', received, ntp_now()))


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--ready')
    parser.add_argument('--timeout', type=float, default=3600)
    options = parser.parse_args()
    stopping = []
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.append(True))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(('127.0.0.1', options.port))
    server.settimeout(0.2)
    if options.ready:
        with open(options.ready, 'w') as ready:
            ready.write('%d\n' % server.getsockname()[1])
    deadline = time.monotonic() + options.timeout
    while not stopping and time.monotonic() < deadline:
        try:
            request, sender = server.recvfrom(512)
        except (socket.timeout, InterruptedError):
            continue
        reply = answer(request)
        if reply is not None:
            server.sendto(reply, sender)
    server.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
