#!/usr/bin/env python3
"""Answers with Python's int what the decimal integer and decimal RSA code must compute, one request
a line on stdin, one answer a line on stdout:

  arith A B         A+B A-B A*B and, when B is not 0, the quotient truncated toward zero and the
                    remainder with A's sign (A = q*B + r)
  encode HEX        the number of the bytes: "1" then, from the last byte to the first, each
                    byte's ones, tens and hundreds digits
  encrypt N E HEX   the RSA text of the bytes: chunks of (digits of N - 2) // 3 bytes, each value
                    pow(number, E, N) in decimal followed by one blank
  decrypt N D TEXT  the bytes (hex) of an RSA text: every piece followed by a blank is a chunk
  pair N E D        "ok" when pow(pow(v, E, N), D, N) == v for a few values and E is 65537
  keystream S X M   the S key bytes (hex): s = X; byte i = ((s := s*s % M) % 1000) % 256
"""
import random
import sys


def tdiv(a, b):
    q = abs(a) // abs(b)
    q = -q if (a < 0) != (b < 0) else q
    return q, a - q * b


def encode(data):
    return int('1' + ''.join('%d%d%d' % (b % 10, b // 10 % 10, b // 100) for b in reversed(data)))


def decode(value):
    d = str(value)[::-1]
    return bytes((100 * int(d[3 * i]) + 10 * int(d[3 * i + 1]) + int(d[3 * i + 2])) & 0xFF
                 for i in range(len(d) // 3))


def main():
    for line in sys.stdin:
        words = line.rstrip('\n').split(' ')
        op = words[0]
        if op == 'arith':
            a, b = int(words[1]), int(words[2])
            out = [a + b, a - b, a * b]
            if b != 0:
                out += list(tdiv(a, b))
            print(' '.join(str(v) for v in out))
        elif op == 'encode':
            print(encode(bytes.fromhex(words[1]) if len(words) > 1 else b''))
        elif op == 'encrypt':
            n, e = int(words[1]), int(words[2])
            data = bytes.fromhex(words[3]) if len(words) > 3 else b''
            size = (len(str(n)) - 2) // 3
            print(''.join(str(pow(encode(data[i:i + size]), e, n)) + ' ' for i in range(0, len(data), size)))
        elif op == 'decrypt':
            n, d = int(words[1]), int(words[2])
            text = ' '.join(words[3:])
            print(b''.join(decode(pow(int(p), d, n)) for p in text.split(' ')[:-1]).hex())
        elif op == 'pair':
            n, e, d = int(words[1]), int(words[2]), int(words[3])
            rng = random.Random(7)
            ok = e == 65537 and all(pow(pow(v, e, n), d, n) == v for v in (rng.randrange(2, n) for _ in range(5)))
            print('ok' if ok else 'bad')
        elif op == 'keystream':
            size, s, m = int(words[1]), int(words[2]), int(words[3])
            key = bytearray()
            for _ in range(size):
                s = s * s % m
                key.append(s % 1000 % 256)
            print(key.hex())
        sys.stdout.flush()


if __name__ == '__main__':
    main()
