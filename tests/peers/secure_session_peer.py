#!/usr/bin/env python3
"""A peer of the product's secure packet session, written with the standard library only from the
session's byte layouts, so that a fault of the engine cannot hide in it.

Packets: CE ED, version 1, total length (u32 BE, payload + 17), checksum (u16 BE, sum of the plain
payload bytes mod 65536 in data packets, else 0), flags (u16 BE, bit 0: the sender's key position
was 0), three zero bytes, content type (u16 BE), payload, one trailing byte. Types: 1 connection
request, 2 connection confirmation, 3 key request ("<modulus> <exponent>" and a zero byte),
4 key confirmation (RSA text of "<size> <x> <m>" and a zero byte), 129 data XOR-ed with the stream.

RSA text: a byte string of n bytes is the number "1" followed, for the bytes from the last to the
first, by each byte's ones, tens and hundreds digits; chunks of (digits of the modulus - 2) // 3
bytes, each encrypted value in decimal followed by one blank. Key stream: s = x; key byte i is
((s := s * s % m) % 1000) % 256.

  secure_session_peer.py --connect HOST:PORT --role initiator|responder [steps]

  --role initiator     send the connection request, then the key confirmation (x, m drawn here)
  --role responder     answer the connection request with a key request of a 512-bit key
  --send-hex HEX       after the handshake, one data packet of these bytes (repeatable, in order)
  --expect-hex HEX     after the handshake, wait until the plain bytes received equal these
  --send-xml XML       after the handshake, a product message framed for TCP (01 2A 53 E8, u32 LE
                       length, the text) inside one data packet
  --expect-xml TEXT    wait for a framed message whose text (inflated when it is not plain XML)
                       holds TEXT
  --timeout SECONDS    give up (and fail) after this long (default 20)

It prints "flags F..." (bit 0 of each data packet received, as 0/1) and "pass" or "FAIL reason",
and exits 0 on pass.
"""
import argparse
import random
import socket
import struct
import sys
import time
import zlib

MAGIC = b'\xce\xed'
HEADER = struct.Struct('>2sBIHH3sH')
TCP_MAGIC = b'\x01\x2a\x53\xe8'
REQUEST, CONFIRM, KEY_REQUEST, KEY_CONFIRM, DATA = 1, 2, 3, 4, 129


def packet(ptype, payload=b'', checksum=0, flags=0):
    return HEADER.pack(MAGIC, 1, len(payload) + 17, checksum, flags, b'\0\0\0', ptype) + payload + b'\0'


def bytes_to_int(data):
    text = '1'
    for b in reversed(data):
        text += '%d%d%d' % (b % 10, b // 10 % 10, b // 100)
    return int(text)


def int_to_bytes(value):
    digits = str(value)[::-1]
    return bytes((100 * int(digits[3 * i]) + 10 * int(digits[3 * i + 1]) + int(digits[3 * i + 2])) & 0xFF
                 for i in range(len(digits) // 3))


def rsa_encrypt_text(data, n, e):
    size = (len(str(n)) - 2) // 3
    return ''.join(str(pow(bytes_to_int(data[i:i + size]), e, n)) + ' ' for i in range(0, len(data), size))


def rsa_decrypt_text(text, n, d):
    return b''.join(int_to_bytes(pow(int(piece), d, n)) for piece in text.split(' ')[:-1])


def key_stream(size, x, m):
    key, s = [], x
    for _ in range(size):
        s = s * s % m
        key.append(s % 1000 % 256)
    return key


def is_probable_prime(n, rng):
    if n < 4:
        return n in (2, 3)
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    for _ in range(24):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def rsa_key(bits):
    rng = random.SystemRandom()
    e = 65537
    while True:
        p, q = [0, 0]
        for i in range(2):
            while True:
                c = rng.getrandbits(bits // 2) | (3 << (bits // 2 - 2)) | 1
                if is_probable_prime(c, rng):
                    break
            if i == 0:
                p = c
            else:
                q = c
        phi = (p - 1) * (q - 1)
        if p != q and phi % e != 0:
            return p * q, e, pow(e, -1, phi)


class Session:
    def __init__(self, sock, role, deadline):
        self.sock, self.role, self.deadline = sock, role, deadline
        self.buffer = b''
        self.key = []
        self.encode_position = self.decode_position = 0
        self.counter = 0
        self.flags = []
        self.plain = b''
        self.frames = []

    def read_packet(self):
        while True:
            if len(self.buffer) >= 7:
                (total,) = struct.unpack_from('>I', self.buffer, 3)
                if total < 17:
                    raise RuntimeError('short packet ' + self.buffer[:8].hex())
                if len(self.buffer) >= total:
                    data, self.buffer = self.buffer[:total], self.buffer[total:]
                    magic, version, _, checksum, flags, _, ptype = HEADER.unpack_from(data)
                    if magic != MAGIC or version != 1:
                        raise RuntimeError('bad packet ' + data[:16].hex())
                    return ptype, data[16:total - 1], checksum, flags
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError('timed out')
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError('closed by the engine')
            self.buffer += chunk

    def expect(self, ptype):
        got, payload, checksum, flags = self.read_packet()
        if got != ptype:
            raise RuntimeError('expected type %d, got %d' % (ptype, got))
        return payload, checksum, flags

    def handshake(self):
        if self.role == 'initiator':
            self.sock.sendall(packet(REQUEST))
            payload, _, _ = self.expect(KEY_REQUEST)
            text = payload.split(b'\0')[0].decode()
            n, e = (int(v) for v in text.split(' '))
            rng = random.SystemRandom()
            x, m = rng.randrange(0x1000, 0x1800), rng.randrange(0x20000, 0x21000)
            cipher = rsa_encrypt_text(('1024 %d %d' % (x, m)).encode(), n, e)
            self.sock.sendall(packet(KEY_CONFIRM, cipher.encode() + b'\0'))
            self.expect(CONFIRM)
        else:
            self.expect(REQUEST)
            n, e, d = rsa_key(512)
            self.sock.sendall(packet(KEY_REQUEST, ('%d %d' % (n, e)).encode() + b'\0'))
            payload, _, _ = self.expect(KEY_CONFIRM)
            plain = rsa_decrypt_text(payload.split(b'\0')[0].decode(), n, d).decode()
            size, x, m = (int(v) for v in plain.split(' ', 2))
            if not 1 <= size <= 1024:
                raise RuntimeError('key size %d' % size)
            self.key = key_stream(size, x, m)
            self.sock.sendall(packet(CONFIRM))
            return
        self.key = key_stream(1024, x, m)

    def send_data(self, data):
        flags = 1 if self.encode_position == 0 else 0
        out = bytearray()
        for b in data:
            out.append(b ^ self.key[self.encode_position])
            self.encode_position = (self.encode_position + 1) % len(self.key)
        if self.counter % 8 == 0:
            self.encode_position = 0
        self.counter = (self.counter + 1) % 256
        self.sock.sendall(packet(DATA, bytes(out), sum(data) % 65536, flags))

    def receive_data(self):
        payload, checksum, flags = self.expect(DATA)
        if flags & 1:
            self.decode_position = 0
        self.flags.append(flags & 1)
        plain = bytearray()
        for b in payload:
            plain.append(b ^ self.key[self.decode_position])
            self.decode_position = (self.decode_position + 1) % len(self.key)
        if checksum != 0 and checksum != sum(plain) % 65536:
            raise RuntimeError('checksum %04x for %s' % (checksum, bytes(plain).hex()))
        self.plain += bytes(plain)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--connect', required=True)
    parser.add_argument('--role', choices=('initiator', 'responder'), required=True)
    parser.add_argument('--send-hex', action='append', default=[])
    parser.add_argument('--expect-hex', default='')
    parser.add_argument('--send-xml', action='append', default=[])
    parser.add_argument('--expect-xml', default='')
    parser.add_argument('--timeout', type=float, default=20)
    options = parser.parse_args()
    host, port = options.connect.rsplit(':', 1)
    deadline = time.monotonic() + options.timeout
    session = None
    try:
        sock = socket.create_connection((host, int(port)), timeout=options.timeout)
        session = Session(sock, options.role, deadline)
        session.handshake()
        for text in options.send_hex:
            session.send_data(bytes.fromhex(text))
        for xml in options.send_xml:
            body = xml.encode()
            session.send_data(TCP_MAGIC + struct.pack('<I', len(body)) + body)
        wanted = bytes.fromhex(options.expect_hex)
        while len(session.plain) < len(wanted):
            session.receive_data()
        if session.plain[:len(wanted)] != wanted:
            raise RuntimeError('received %s' % session.plain.hex())
        if options.expect_xml:
            session.plain = session.plain[len(wanted):]
            found = False
            while not found:
                while len(session.plain) >= 8:
                    if session.plain[:4] != TCP_MAGIC:
                        raise RuntimeError('bad frame ' + session.plain[:8].hex())
                    (length,) = struct.unpack_from('<I', session.plain, 4)
                    if len(session.plain) < 8 + length:
                        break
                    text, session.plain = session.plain[8:8 + length], session.plain[8 + length:]
                    if text[:1] != b'<' and text[:3] != b'TVX':
                        text = zlib.decompress(text)
                    session.frames.append(text[:160])
                    if options.expect_xml.encode() in text:
                        found = True
                        break
                if not found:
                    session.receive_data()
        print('flags ' + ''.join(str(f) for f in session.flags))
        print('pass')
        sys.stdout.flush()
        sock.close()
        return 0
    except (OSError, RuntimeError, ValueError, zlib.error) as error:
        if session is not None:
            print('flags ' + ''.join(str(f) for f in session.flags))
            for frame in session.frames:
                print('frame %r' % frame)
        print('FAIL %s' % error)
        return 1


if __name__ == '__main__':
    sys.exit(main())
