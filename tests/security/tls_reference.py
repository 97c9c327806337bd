#!/usr/bin/env python3
"""Reference computations of TLS 1.0 (RFC 2246) and SSL 3.0 (RFC 6101), written from the RFCs with
the standard library, for the secure session's tests. Every argument and answer is hex.

  prf SECRET LABEL SEED N            TLS 1.0 PRF
  ssl3-prf SECRET FIRST SECOND N     SSL 3.0 derivation (the randoms in the order given)
  ssl3-mac SECRET SEQ TYPE DATA      SSL 3.0 record MAC
  ssl3-finished MESSAGES MASTER SENDER   SSL 3.0 Finished (36 bytes); SENDER is CLNT or SRVR
  tls-finished MESSAGES MASTER LABEL     TLS 1.0 Finished (12 bytes)
"""
import hashlib
import hmac
import sys


def p_hash(name, secret, seed, n):
    out = b""
    a = hmac.new(secret, seed, name).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, name).digest()
        a = hmac.new(secret, a, name).digest()
    return out[:n]


def prf(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    s1, s2 = secret[:half], secret[len(secret) - half:]
    md5 = p_hash("md5", s1, label + seed, n)
    sha = p_hash("sha1", s2, label + seed, n)
    return bytes(x ^ y for x, y in zip(md5, sha))


def ssl3_prf(secret, first, second, n):
    out = b""
    i = 1
    while len(out) < n:
        salt = bytes([0x40 + i]) * i
        inner = hashlib.sha1(salt + secret + first + second).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:n]


def ssl3_mac(secret, seq, content_type, data):
    head = seq.to_bytes(8, "big") + bytes([content_type]) + len(data).to_bytes(2, "big")
    inner = hashlib.sha1(secret + b"\x36" * 40 + head + data).digest()
    return hashlib.sha1(secret + b"\x5c" * 40 + inner).digest()


def ssl3_finished(messages, master, sender):
    md5_inner = hashlib.md5(messages + sender + master + b"\x36" * 48).digest()
    sha_inner = hashlib.sha1(messages + sender + master + b"\x36" * 40).digest()
    return (hashlib.md5(master + b"\x5c" * 48 + md5_inner).digest() +
            hashlib.sha1(master + b"\x5c" * 40 + sha_inner).digest())


def tls_finished(messages, master, label):
    digest = hashlib.md5(messages).digest() + hashlib.sha1(messages).digest()
    return prf(master, label, digest, 12)


def main(argv):
    h = bytes.fromhex
    command = argv[1]
    if command == "prf":
        out = prf(h(argv[2]), argv[3].encode(), h(argv[4]), int(argv[5]))
    elif command == "ssl3-prf":
        out = ssl3_prf(h(argv[2]), h(argv[3]), h(argv[4]), int(argv[5]))
    elif command == "ssl3-mac":
        out = ssl3_mac(h(argv[2]), int(argv[3]), int(argv[4]), h(argv[5]))
    elif command == "ssl3-finished":
        out = ssl3_finished(h(argv[2]), h(argv[3]), argv[4].encode())
    elif command == "tls-finished":
        out = tls_finished(h(argv[2]), h(argv[3]), argv[4].encode())
    else:
        sys.exit("unknown command " + command)
    print(out.hex())


if __name__ == "__main__":
    main(sys.argv)
