#!/usr/bin/env python3
"""Strangers of the server program for the strangers benchmark: peers that open a conversation and
never log in. Half of them are TCP connections, half plain UDP sessions, spread over source addresses
127.0.0.2 and up (a hundred peers each, so that no address meets the server's cap per address); each
sends one "Node Attributes" that asks for an hour before a disconnection and then reads whatever
comes without ever answering. Written from the byte layouts with the standard library only.

  strangers.py --server ADDR --tcp-port PORT --udp-port PORT --count N --status FILE [--timeout SECONDS]

Once every stranger has spoken, FILE gets "<TCP connections open> <UDP sessions begun>" (written
aside, then renamed). On SIGTERM, or at the time-out, every stranger leaves: TCP connections are
closed, UDP sockets closed without a word (their sessions end on the server's own bounds).
"""
import argparse
import os
import selectors
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'peers'))
from udp_monitor_session import FLAG_SERIAL, FLAG_START, MESSAGE_HEADER, MESSAGE_TYPE, NAMESPACE  # noqa: E402
from udp_monitor_session import maintenance  # noqa: E402

MAGIC = b'\x01\x2a\x53\xe8'
PEERS_PER_ADDRESS = 100
ATTRIBUTES = ('<tvx:ApplicationName>Stranger</tvx:ApplicationName><tvx:TransportProtocol>%s'
              '</tvx:TransportProtocol><tvx:DisconnectionTime>3600</tvx:DisconnectionTime>')


def source(index):
    return '127.0.0.%d' % (2 + index // PEERS_PER_ADDRESS)


def tcp_stranger(index, server):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source(index), 0))
    sock.settimeout(30)
    sock.connect(server)
    text = ('<tvx:Message xmlns:tvx="%s"><tvx:MaintenanceMessage tvx:Type="Node Attributes">%s'
            '</tvx:MaintenanceMessage></tvx:Message>' % (NAMESPACE, ATTRIBUTES % 'TCP')).encode()
    sock.sendall(MAGIC + struct.pack('<I', len(text)) + text)
    sock.setblocking(False)
    return sock


def udp_stranger(index, server):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source(index), 0))
    payload = maintenance('Node Attributes', ATTRIBUTES % 'UDP')
    sock.sendto(MESSAGE_HEADER.pack(b'TVX', MESSAGE_TYPE, 2, FLAG_SERIAL | FLAG_START, 1, 0, len(payload))
                + payload, server)
    sock.setblocking(False)
    return sock


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--server', required=True)
    parser.add_argument('--tcp-port', type=int, required=True)
    parser.add_argument('--udp-port', type=int, required=True)
    parser.add_argument('--count', type=int, required=True)
    parser.add_argument('--status', required=True)
    parser.add_argument('--timeout', type=float, default=300)
    options = parser.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    deadline = time.monotonic() + options.timeout
    selector = selectors.DefaultSelector()
    tcp, udp = [], []
    for index in range(options.count):
        if stopping or time.monotonic() > deadline:
            break
        try:
            if index % 2 == 0:
                tcp.append(tcp_stranger(index // 2, (options.server, options.tcp_port)))
                selector.register(tcp[-1], selectors.EVENT_READ)
            else:
                udp.append(udp_stranger(index // 2, (options.server, options.udp_port)))
                selector.register(udp[-1], selectors.EVENT_READ)
        except OSError as error:
            print('stranger %d: %s' % (index, error), file=sys.stderr)
    with open(options.status + '.part', 'w') as out:
        out.write('%d %d\n' % (len(tcp), len(udp)))
    os.rename(options.status + '.part', options.status)
    # Whatever comes is read and dropped; a connection the server closed is closed here too.
    while not stopping and time.monotonic() < deadline:
        for key, _ in selector.select(0.2):
            try:
                if not key.fileobj.recv(65536) and key.fileobj.type == socket.SOCK_STREAM:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
            except OSError:
                pass
    for sock in tcp + udp:
        sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
