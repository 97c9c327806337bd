#!/usr/bin/env python3
"""Readers of one HTTP download that misbehave, against the server program on loopback.

  download_readers.py PORT PATH SIZE [FILE]

The body's bytes must be offset % 251. Three connections ask for PATH (SIZE bytes):
- a stalled reader with a small receive buffer reads the head and a little of the body, then stops
  reading for a while, so the server's queue for it fills;
- a leaving reader reads part of the body and resets the connection in the middle of it;
- meanwhile a third reader fetches the whole body;
then the stalled reader reads the rest. With FILE, the served file on the disk, a slow reader instead
sees the file cut to half its size ("halved"), then to nothing ("emptied"), in the middle of the
body: the body must end short with the connection, not stall. Prints one line per reader:
"<name> ok" or what went wrong.
Every socket operation has a time-out, so the run ends by itself.
"""
import os
import socket
import struct
import sys
import time

PORT, PATH, SIZE = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
PATTERN = bytes(i % 251 for i in range(251)) * (SIZE // 251 + 1)


def start(receive_buffer=None):
    s = socket.socket()
    s.settimeout(60)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(('127.0.0.1', PORT))
    s.sendall(('GET %s HTTP/1.1\r\nHost: test\r\n\r\n' % PATH).encode())
    return s


def read_head(s):
    data = b''
    while b'\r\n\r\n' not in data:
        piece = s.recv(4096)
        if not piece:
            raise RuntimeError('the connection ended in the head')
        data += piece
    head, body = data.split(b'\r\n\r\n', 1)
    if not head.startswith(b'HTTP/1.1 200 ') or (b'Content-Length: %d\r\n' % SIZE) not in head + b'\r\n':
        raise RuntimeError('unexpected head %r' % head)
    return body


def read_body(s, body, count):
    while len(body) < count:
        piece = s.recv(min(65536, count - len(body)))
        if not piece:
            raise RuntimeError('the connection ended after %d body bytes' % len(body))
        body += piece
    return body


def check(name, body, offset=0):
    if body != PATTERN[offset:offset + len(body)]:
        first = next(i for i in range(len(body)) if body[i] != PATTERN[offset + i])
        print('%s differs at %d' % (name, offset + first))
    else:
        print('%s ok' % name)


def read_to_end(s, body):
    while True:
        piece = s.recv(65536)
        if not piece:
            return body
        body += piece


def shrinking(path):
    for name, size in (('halved', SIZE // 2), ('emptied', 0)):
        with open(path, 'wb') as f:
            f.write(PATTERN[:SIZE])
        s = start(4096)
        early = read_body(s, read_head(s), 20000)
        # Cut in place, as a writer on the server's side would.
        os.truncate(path, size)
        s.settimeout(30)
        body = read_to_end(s, early)
        s.close()
        if len(body) >= SIZE:
            print('%s: the whole body came' % name)
        else:
            check(name, body)


def misbehaving():
    stalled = start(4096)
    early = read_body(stalled, read_head(stalled), 20000)

    leaving = start()
    read_body(leaving, read_head(leaving), 300000)
    leaving.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    leaving.close()
    print('leaving ok')

    whole = start()
    check('whole', read_body(whole, read_head(whole), SIZE))
    whole.close()

    # Long enough for the server to find the stalled reader's queue full and wait for it.
    time.sleep(1)
    check('stalled', read_body(stalled, early, SIZE))
    stalled.close()


try:
    if len(sys.argv) > 4:
        shrinking(sys.argv[4])
    else:
        misbehaving()
except (OSError, RuntimeError) as error:
    print('failed: %s' % error)
