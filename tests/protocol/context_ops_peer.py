#!/usr/bin/env python3
"""A peer of the tests of the connection context's per-conversation operations, written with socket,
struct, zlib and xml.etree only. It connects to the engine's test server, speaks one scenario in
framed messages and prints what came back.

  context_ops_peer.py PORT names     tells its local addresses (one twice), then prints the
                                     addresses and index of the "Start New Connections" reply
  context_ops_peer.py PORT buffered  sends an event, then prints the raw bytes that come back up
                                     to and with the marker "REPLY;"
"""
import os
import struct
import socket
import sys
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from context_peer import EVENT, MAGIC, NS, frame, recv_exact  # noqa: E402

ADDRESSES = [('10.0.0.9', 12655), ('10.0.0.10', 12655), ('10.0.0.9', 12655), ('10.0.0.9', 1)]


def local_name(tag):
    return tag.rsplit('}', 1)[-1].split(':')[-1]


def read_message(sock):
    header = recv_exact(sock, 8)
    if header is None or header[:4] != MAGIC:
        return None
    (length,) = struct.unpack('<I', header[4:])
    payload = recv_exact(sock, length)
    return payload if payload[:5] == b'<tvx:' else zlib.decompress(payload)


def names(sock):
    items = ''.join('<tvx:NetworkAppAddress tvx:Address="%s" tvx:PortNumber="%d"/>' % entry
                    for entry in ADDRESSES)
    text = ('<tvx:Message%s><tvx:MaintenanceMessage tvx:Type="Node Local Addresses">'
            '<tvx:NetworkAppAddresses>%s</tvx:NetworkAppAddresses></tvx:MaintenanceMessage>'
            '</tvx:Message>' % (NS, items))
    sock.sendall(frame(text.encode()))
    reply = read_message(sock)
    if reply is None:
        print('no reply')
        return
    root = ET.fromstring(reply)
    for message in root:
        kind = [v for k, v in message.attrib.items() if local_name(k) == 'Type']
        found = []
        index = '-'
        for child in message.iter():
            if local_name(child.tag) == 'NetworkAppAddress':
                attributes = {local_name(k): v for k, v in child.attrib.items()}
                found.append('%s:%s' % (attributes.get('Address'), attributes.get('PortNumber')))
            elif local_name(child.tag) == 'Index':
                index = child.text
        print('%s %s index %s' % (kind[0] if kind else '?', ' '.join(found), index))


def buffered(sock):
    sock.sendall(frame(EVENT))
    data = b''
    while b'REPLY;' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    print('raw ' + data.decode(errors='replace'))


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(('127.0.0.1', port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    {'names': names, 'buffered': buffered}[scenario](sock)
    sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
