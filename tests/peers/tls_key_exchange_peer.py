#!/usr/bin/env python3
"""A TLS 1.0 client that runs a full RSA handshake (suite 0x002F) with a key exchange of its choosing,
written from RFC 2246's message layouts.

It sends a ClientHello, reads the server's first flight, encrypts the key-exchange block of the
scenario with the modulus and exponent given (raw RSA: pow), then sends the change cipher spec and a
Finished made from the 48-byte pre-master secret it meant, under the keys that secret gives. It then
reads until the other side closes (or a time-out) and prints everything that came after its
ServerHelloDone:
  AFTER <hex>

  tls_key_exchange_peer.py --connect HOST:PORT --modulus HEX --exponent N SCENARIO
Scenarios: good, wrong-secret, block-type, short-padding (seven padding bytes), no-separator,
secret-47, secret-49, version, short-cipher, long-length (a length field beyond the body).
"""
import argparse
import hashlib
import hmac
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "security"))
from tls_reference import prf  # noqa: E402

TIME_LIMIT = 20


def nonzero(n):
    return bytes((b % 255) + 1 for b in os.urandom(n))


def block(scenario, k, secret):
    """The k-byte block to encrypt for the scenario (the secret the peer keeps is always 48 bytes)."""
    if scenario == "block-type":
        return b"\x00\x01" + nonzero(k - 3 - 48) + b"\x00" + secret
    if scenario == "short-padding":
        body = secret + nonzero(k - 3 - 7 - 48)
        return b"\x00\x02" + nonzero(7) + b"\x00" + body
    if scenario == "no-separator":
        return b"\x00\x02" + nonzero(k - 2)
    if scenario == "secret-47":
        return b"\x00\x02" + nonzero(k - 3 - 47) + b"\x00" + secret[:47]
    if scenario == "secret-49":
        return b"\x00\x02" + nonzero(k - 3 - 49) + b"\x00" + secret + b"\x01"
    if scenario == "version":
        return b"\x00\x02" + nonzero(k - 3 - 48) + b"\x00" + b"\x03\x00" + secret[2:]
    return b"\x00\x02" + nonzero(k - 3 - 48) + b"\x00" + secret


def read_exact(connection, n):
    data = b""
    while len(data) < n:
        chunk = connection.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--modulus", required=True)
    parser.add_argument("--exponent", type=int, default=65537)
    parser.add_argument("scenario")
    args = parser.parse_args()
    host, port = args.connect.rsplit(":", 1)
    n = int(args.modulus, 16)
    k = (n.bit_length() + 7) // 8
    client_random = os.urandom(32)
    hello_body = b"\x03\x01" + client_random + b"\x00" + b"\x00\x02\x00\x2f" + b"\x01\x00"
    hello = b"\x01" + len(hello_body).to_bytes(3, "big") + hello_body
    messages = hello
    with socket.create_connection((host, int(port)), timeout=TIME_LIMIT) as connection:
        connection.sendall(b"\x16\x03\x01" + len(hello).to_bytes(2, "big") + hello)
        server_random = None
        while True:
            header = read_exact(connection, 5)
            body = read_exact(connection, int.from_bytes(header[3:5], "big"))
            if header[0] != 22:
                print("UNEXPECTED", (header + body).hex())
                return
            messages += body
            if body[0] == 2:
                server_random = body[6:38]
            if body[0] == 14:
                break
        secret = b"\x03\x01" + os.urandom(46)
        sent_secret = secret
        if args.scenario == "wrong-secret":
            sent_secret = b"\x03\x01" + os.urandom(46)
        cipher = pow(int.from_bytes(block(args.scenario, k, sent_secret), "big"), args.exponent, n).to_bytes(k, "big")
        if args.scenario == "short-cipher":
            cipher = cipher[1:]
        length = len(cipher) + (42 if args.scenario == "long-length" else 0)
        exchange_body = length.to_bytes(2, "big") + cipher
        exchange = b"\x10" + len(exchange_body).to_bytes(3, "big") + exchange_body
        messages += exchange
        master = prf(secret, b"master secret", client_random + server_random, 48)
        keys = prf(master, b"key expansion", server_random + client_random, 104)
        mac_secret, key, iv = keys[0:20], keys[40:56], keys[72:88]
        verify = prf(master, b"client finished", hashlib.md5(messages).digest() + hashlib.sha1(messages).digest(), 12)
        finished = b"\x14\x00\x00\x0c" + verify
        head = bytes(8) + b"\x16\x03\x01" + len(finished).to_bytes(2, "big")
        plain = finished + hmac.new(mac_secret, head + finished, hashlib.sha1).digest()
        padding = 15 - len(plain) % 16
        plain += bytes([padding]) * (padding + 1)
        sealed = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                                input=plain, capture_output=True, check=True, timeout=TIME_LIMIT).stdout
        connection.sendall(b"\x16\x03\x01" + len(exchange).to_bytes(2, "big") + exchange +
                           b"\x14\x03\x01\x00\x01\x01" +
                           b"\x16\x03\x01" + len(sealed).to_bytes(2, "big") + sealed)
        received = b""
        try:
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    print("AFTER", received.hex())


if __name__ == "__main__":
    main()
