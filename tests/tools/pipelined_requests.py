#!/usr/bin/env python3
"""Peers that pipeline requests on one keep-alive connection, against the server program on loopback.

  pipelined_requests.py PORT FOLDER BIG_SIZE

FOLDER is the URL folder (ending in "/") holding big.bin (BIG_SIZE bytes, a few MiB) and small.bin
(1,000 bytes), whose bytes are offset % 251, and no file named missing.bin. Each peer writes its
requests at once and reads the responses as a client must, by their status lines and lengths,
checking that each answers its own request in the order asked:
- "mixed": GET big, GET small, GET missing (404), HEAD big, then, once those are read, one more
  GET small on the same connection;
- "closing": GET small, GET big with "Connection: close", GET small: two answers, then the end;
- "leaving": GET big and GET small, closes after big's head; a new connection then gets small;
- "many": 200 requests (GET small, GET missing, HEAD big, now and then GET big), read in small
  pieces with pauses.
Prints one line per peer: "<name> ok" or what went wrong. Every socket operation has a time-out,
so the run ends by itself.
"""
import socket
import sys
import time

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
PATTERN = bytes(i % 251 for i in range(251)) * (8 * 1024 * 1024 // 251 + 1)


class Peer:
    def __init__(self, receive_buffer=None):
        self.socket = socket.socket()
        self.socket.settimeout(60)
        if receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.connect(('127.0.0.1', PORT))
        self.data = b''
        self.piece = 65536
        self.pause = 0

    def send(self, requests):
        text = ''
        for method, name, extra in requests:
            text += '%s %s%s HTTP/1.1\r\nHost: test\r\n%s\r\n' % (method, FOLDER, name, extra)
        self.socket.sendall(text.encode())

    def more(self):
        if self.pause:
            time.sleep(self.pause)
        piece = self.socket.recv(self.piece)
        if not piece:
            raise RuntimeError('the connection ended')
        self.data += piece

    def head(self):
        while b'\r\n\r\n' not in self.data:
            self.more()
        head, self.data = self.data.split(b'\r\n\r\n', 1)
        lines = head.decode('latin-1').split('\r\n')
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(':')
            fields[name.strip().lower()] = value.strip()
        return lines[0], fields

    def body(self, length):
        while len(self.data) < length:
            self.more()
        body, self.data = self.data[:length], self.data[length:]
        return body

    def ended(self):
        """True when the peer's end comes before any more bytes."""
        self.socket.settimeout(30)
        try:
            return not self.data and not self.socket.recv(1)
        except ConnectionResetError:
            return not self.data

    def close(self):
        self.socket.close()


# What each name must answer: status line, body (None: no body is compared) and length.
EXPECTED = {
    'big.bin': ('HTTP/1.1 200 OK', None),
    'small.bin': ('HTTP/1.1 200 OK', PATTERN[:1000]),
    'missing.bin': ('HTTP/1.1 404 Not Found', None),
}
BIG_SIZE = [0]


def read_answer(peer, method, name, index):
    """Reads one response; returns an error text or None."""
    status, fields = peer.head()
    expected_status, expected_body = EXPECTED[name]
    where = 'answer %d (%s %s)' % (index, method, name)
    if status != expected_status:
        return '%s: status %r' % (where, status)
    if 'content-length' not in fields:
        return '%s: no Content-Length' % where
    length = int(fields['content-length'])
    if name == 'big.bin' and length != BIG_SIZE[0]:
        return '%s: length %d' % (where, length)
    if name == 'small.bin' and length != 1000:
        return '%s: length %d' % (where, length)
    if method == 'HEAD':
        return None
    body = peer.body(length)
    if name in ('big.bin', 'small.bin') and body != PATTERN[:length]:
        first = next(i for i in range(length) if body[i] != PATTERN[i])
        return '%s: body differs at %d' % (where, first)
    return None


def read_answers(peer, requests):
    for index, (method, name, _) in enumerate(requests):
        error = read_answer(peer, method, name, index)
        if error:
            return error
    return None


def mixed():
    peer = Peer()
    requests = [('GET', 'big.bin', ''), ('GET', 'small.bin', ''), ('GET', 'missing.bin', ''),
                ('HEAD', 'big.bin', '')]
    peer.send(requests)
    error = read_answers(peer, requests)
    if not error:
        # The connection reads on once the pipelined answers are out.
        peer.send([('GET', 'small.bin', '')])
        error = read_answer(peer, 'GET', 'small.bin', len(requests))
    peer.close()
    return error


def closing():
    peer = Peer()
    requests = [('GET', 'small.bin', ''), ('GET', 'big.bin', 'Connection: close\r\n'),
                ('GET', 'small.bin', '')]
    peer.send(requests)
    error = read_answers(peer, requests[:2])
    if not error and not peer.ended():
        error = 'the connection went on after the closing answer'
    peer.close()
    return error


def leaving():
    peer = Peer(4096)
    peer.send([('GET', 'big.bin', ''), ('GET', 'small.bin', '')])
    status, _ = peer.head()
    peer.close()
    if status != 'HTTP/1.1 200 OK':
        return 'status %r' % status
    after = Peer()
    requests = [('GET', 'small.bin', '')]
    after.send(requests)
    error = read_answers(after, requests)
    after.close()
    return error


def many():
    peer = Peer(8192)
    requests = []
    for index in range(200):
        if index % 50 == 10:
            requests.append(('GET', 'big.bin', ''))
        else:
            requests.append((('GET', 'small.bin', ''), ('GET', 'missing.bin', ''),
                             ('HEAD', 'big.bin', ''))[index % 3])
    peer.send(requests)
    # A slow reader for the answers before the first big one, then a plain one.
    for index, (method, name, _) in enumerate(requests):
        peer.pause, peer.piece = (0.01, 512) if index < 10 else (0, 65536)
        error = read_answer(peer, method, name, index)
        if error:
            peer.close()
            return error
    peer.close()
    return None


def main():
    BIG_SIZE[0] = int(sys.argv[3])
    for name, run in (('mixed', mixed), ('closing', closing), ('leaving', leaving), ('many', many)):
        try:
            error = run()
        except (OSError, RuntimeError, ValueError) as failure:
            error = repr(failure)
        print('%s %s' % (name, error if error else 'ok'))


main()
