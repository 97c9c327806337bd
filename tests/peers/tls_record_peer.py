#!/usr/bin/env python3
"""A TLS 1.0 client-side peer that sends hostile records, written from RFC 2246's record layout.

It connects, sends a change cipher spec and then, under the AES-128-CBC key, IV and HMAC-SHA1
secret given (the client's), the records of one scenario followed by a good application record
"after"; then it reads until the other side closes (or a time-out) and prints what it received:
  RECEIVED <hex>
Encryption runs through "openssl enc -nopad"; the MAC is Python's hmac.

  tls_record_peer.py --connect HOST:PORT --mac-secret HEX --key HEX --iv HEX SCENARIO
"""
import argparse
import hashlib
import hmac
import socket
import subprocess
import sys

TIME_LIMIT = 20


class Sealer:
    def __init__(self, mac_secret, key, iv):
        self.mac_secret, self.key, self.iv = mac_secret, key, iv
        self.sequence = 0

    def body(self, content_type, data, padding=None):
        head = self.sequence.to_bytes(8, "big") + bytes([content_type, 3, 1]) + len(data).to_bytes(2, "big")
        mac = hmac.new(self.mac_secret, head + data, hashlib.sha1).digest()
        if padding is None:
            padding = 15 - (len(data) + 20) % 16
        return bytearray(data + mac + bytes([padding]) * (padding + 1))

    def seal(self, content_type, body, declared=None):
        """Encrypts the whole blocks of body (a trailing part of a block goes as it is)."""
        whole = len(body) // 16 * 16
        encrypted = b""
        if whole:
            encrypted = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", self.key.hex(), "-iv",
                                        self.iv.hex()], input=bytes(body[:whole]), capture_output=True,
                                       check=True, timeout=TIME_LIMIT).stdout
            self.iv = encrypted[-16:]
        self.sequence += 1
        payload = encrypted + bytes(body[whole:])
        length = len(payload) if declared is None else declared
        return bytes([content_type, 3, 1]) + length.to_bytes(2, "big") + payload

    def data(self, content_type, data):
        return self.seal(content_type, self.body(content_type, data))


def scenario(name, s):
    if name == "over-long":
        return bytes([23, 3, 1]) + (16384 + 2048 + 16).to_bytes(2, "big") + bytes(16384 + 2048 + 16)
    if name == "not-whole-blocks":
        return s.seal(23, bytearray(40))
    if name == "padding-beyond-body":
        return s.seal(23, bytearray([200]) * 64)
    if name == "bad-padding-byte":
        body = s.body(23, b"hello", 6)
        body[-3] ^= 1
        return s.seal(23, body)
    if name == "bad-mac":
        body = s.body(23, b"hello")
        body[7] ^= 0x80
        return s.seal(23, body)
    if name == "truncated-alert":
        return s.data(21, b"\x02")
    if name == "truncated-handshake":
        return s.data(22, b"\x14\x00\x00\x0c\x01\x02")
    if name == "unknown-type":
        return s.data(24, b"what")
    if name == "empty-records":
        return s.data(23, b"") + s.data(23, b"") + s.data(23, b"before ")
    sys.exit("unknown scenario " + name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--mac-secret", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--iv", required=True)
    parser.add_argument("scenario")
    args = parser.parse_args()
    host, port = args.connect.rsplit(":", 1)
    s = Sealer(bytes.fromhex(args.mac_secret), bytes.fromhex(args.key), bytes.fromhex(args.iv))
    records = bytes([20, 3, 1, 0, 1, 1]) + scenario(args.scenario, s) + s.data(23, b"after")
    with socket.create_connection((host, int(port)), timeout=TIME_LIMIT) as connection:
        connection.sendall(records)
        received = b""
        try:
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    print("RECEIVED", received.hex())


if __name__ == "__main__":
    main()
