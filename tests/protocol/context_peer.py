#!/usr/bin/env python3
"""A peer of the connection context tests, written with socket, struct and zlib only: it connects to
the engine's test server, speaks one scenario of the product's stream protocols and prints what
came back, one line per frame or message, then "closed" when the engine ended the conversation or
"open" when it did not within the time-out.

  context_peer.py PORT traffic   framed packets and messages (plain, compressed, byte by byte,
                                 several in one write, garbage before a frame, a split header),
                                 the replies, then a frame longer than the engine accepts
  context_peer.py PORT xmltext   XML messages as text without frames, and the text reply
  context_peer.py PORT garbage   a first byte no reader takes
"""
import os
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import binary_packets  # noqa: E402

MAGIC = b'\x01\x2a\x53\xe8'
NS = ' xmlns:tvx="urn:tvx-test"'
STATUS = ('<tvx:Message%s><tvx:CaptureDeviceStatusUpdate tvx:Type="3"/><tvx:SomethingNew/></tvx:Message>' % NS).encode()
IDENTIFY = ('<tvx:Message%s><tvx:MonitorIdentification tvx:Type="1">%s</tvx:MonitorIdentification>'
            '</tvx:Message>' % (NS, 'user ' * 200)).encode()
EVENT = ('<tvx:Message%s><tvx:CaptureDeviceEvent tvx:Type="2"/></tvx:Message>' % NS).encode()
END = b'</tvx:Message>'


def frame(payload):
    return MAGIC + struct.pack('<I', len(payload)) + payload


def recv_exact(sock, count):
    data = b''
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    header = recv_exact(sock, 8)
    if header is None:
        return None
    if header[:4] != MAGIC:
        raise ValueError('bad magic ' + header.hex())
    (length,) = struct.unpack('<I', header[4:])
    payload = recv_exact(sock, length)
    if len(payload) >= 5 and payload[:3] == b'TVX':
        return 'frame packet ' + binary_packets.decode(payload)
    if payload[:5] == b'<tvx:':
        return 'frame xml ' + payload.decode()
    return 'frame zxml ' + zlib.decompress(payload).decode()


def wait_closed(sock):
    try:
        while True:
            if not sock.recv(65536):
                return 'closed'
    except socket.timeout:
        return 'open'
    except ConnectionResetError:
        return 'closed'


def traffic(sock):
    packet, _, _ = binary_packets.build(27, {'device': 5, 'satellites': 9})
    sock.sendall(frame(packet))
    for byte in frame(STATUS):
        sock.sendall(bytes([byte]))
        time.sleep(0.0005)
    sock.sendall(b'xyz' + frame(zlib.compress(IDENTIFY, 1)) + frame(binary_packets.build(20)[0]))
    split = frame(EVENT)
    for part in (split[:5], split[5:8], split[8:]):
        sock.sendall(part)
        time.sleep(0.05)
    for _ in range(2):
        print(read_frame(sock))
    sock.sendall(MAGIC + struct.pack('<I', 0xFFFFFFF0) + b'z' * 64)
    print(wait_closed(sock))


def xmltext(sock):
    text = EVENT + b'\r\n' + STATUS
    for part in (text[:10], text[10:70], text[70:]):
        sock.sendall(part)
        time.sleep(0.02)
    data = b''
    while END not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    print('text ' + data.decode())
    sock.shutdown(socket.SHUT_WR)
    print(wait_closed(sock))


def garbage(sock):
    sock.sendall(b'\x7fhello')
    print(wait_closed(sock))


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(('127.0.0.1', port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    {'traffic': traffic, 'xmltext': xmltext, 'garbage': garbage}[scenario](sock)
    sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
