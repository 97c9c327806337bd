#!/usr/bin/env python3
"""Independent verifier of recording-file signatures (".sig" files).

The signature is a Nyberg-Rueppel pair (r, s) over the SHA-1 digest of a media file, on the curve
y^2 + x y = x^3 + b over GF(2^255), built as polynomials in t of degree below 17 over GF(2^15),
reduced by t^17 + t^3 + 1, GF(2^15) being GF(2)[x] / (x^15 + x + 1). The signer computes
Q = k G, r = (pack(Q.x) + h) mod n and s = (k - d r) mod n, so s G + r (d G) = k G and
h = (r - pack((s G + r P).x)) mod n for the public point P = d G.

h is made of the digest words H0..H4 as nine 16-bit digits, least significant first: H0 low,
H0 high, H1 low, ..., H4 low. pack(e) folds the 17 coefficients of e from the highest down,
r := r * 2^15 + c.

Usage:
  verify_media_signature.py verify MEDIA SIG PUB [--xor-key KEY]   exit 0 when the signature holds
  verify_media_signature.py public KEYTEXT                          prints the public point of a key
  verify_media_signature.py digest-number FILE                      prints h in hexadecimal
"""
import hashlib
import sys

# Curve constants (chosen once with PARI/GP; G has prime order N and the curve has 4 N points).
B = [0x5523, 0x6fca, 0x2395, 0x31a1, 0x65ad, 0x4d87, 0x315e, 0x6974, 0x427c,
     0x6bf8, 0x2579, 0x64d0, 0x345e, 0x0037, 0x46b3, 0x1d9d, 0x09cd]
GX = [0x42b8, 0x670d, 0x4e58, 0x2b08, 0x3306, 0x2132, 0x4e01, 0x07f1, 0x0b4a,
      0x5266, 0x36a5, 0x3538, 0x5878, 0x5567, 0x61af, 0x3a1e, 0x4ef1]
GY = [0x14b1, 0x7470, 0x596a, 0x0321, 0x1143, 0x5834, 0x0212, 0x661b, 0x6d47,
      0x7111, 0x01b2, 0x4b9c, 0x61cf, 0x2210, 0x750e, 0x0fe4, 0x06f9]
N_DIGITS = [0x0a5d, 0x86f8, 0x90e8, 0x16e2, 0xdc9c, 0x1c31, 0x977a, 0xb593,
            0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x1fff]
N = sum(d << (16 * i) for i, d in enumerate(N_DIGITS))

# GF(2^15) by carry-less multiplication, independent of the signer's log tables.
def mul15(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x8000:
            a ^= 0x8003
    return r

EXP = [0] * 65534
LOG = [0] * 32768
v = 1
for i in range(32767):
    EXP[i] = EXP[i + 32767] = v
    LOG[v] = i
    v = mul15(v, 2)
assert v == 1 and all(EXP[LOG[a]] == a for a in (1, 2, 12345))

def fmul(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]

def finv(a):
    return EXP[(32767 - LOG[a]) % 32767]

ZERO = (0,) * 17

def reduce(w):
    w = list(w) + [0] * (34 - len(w))
    for m in range(33, 16, -1):
        c = w[m]
        if c:
            w[m - 17] ^= c
            w[m - 14] ^= c
            w[m] = 0
    return tuple(w[:17])

def add(a, b):
    return tuple(x ^ y for x, y in zip(a, b))

def mul(a, b):
    w = [0] * 34
    for i, x in enumerate(a):
        if x:
            lx = LOG[x]
            for j, y in enumerate(b):
                if y:
                    w[i + j] ^= EXP[lx + LOG[y]]
    return reduce(w)

def deg(p):
    for i in range(len(p) - 1, -1, -1):
        if p[i]:
            return i
    return -1

def inv(a):
    """Extended Euclid in GF(2^15)[t] against t^17 + t^3 + 1."""
    r0, r1 = list(a) + [0], [1, 0, 0, 1] + [0] * 13 + [1]
    u0, u1 = [1] + [0] * 17, [0] * 18
    d0, d1 = deg(r0), 17
    if d0 < 0:
        raise ZeroDivisionError
    while d0 > 0:
        if d0 < d1:
            r0, r1, u0, u1, d0, d1 = r1, r0, u1, u0, d1, d0
        shift = d0 - d1
        f = fmul(r0[d0], finv(r1[d1]))
        for i in range(18 - shift):
            r0[i + shift] ^= fmul(f, r1[i])
            u0[i + shift] ^= fmul(f, u1[i])
        d0 = deg(r0)
    c = finv(r0[0])
    out = tuple(fmul(c, u0[i]) for i in range(17))
    assert mul(out, a) == (1,) + (0,) * 16
    return out

INF = None

def on_curve(p):
    if p is INF:
        return True
    x, y = p
    return add(mul(y, y), mul(x, y)) == add(mul(mul(x, x), x), tuple(B))

def padd(p, q):
    if p is INF:
        return q
    if q is INF:
        return p
    (x1, y1), (x2, y2) = p, q
    if x1 == x2:
        if y1 != y2 or x1 == ZERO:
            return INF
        lam = add(x1, mul(y1, inv(x1)))
        x3 = add(mul(lam, lam), lam)
        y3 = add(add(mul(x1, x1), mul(lam, x3)), x3)
        return (x3, y3)
    lam = mul(add(y1, y2), inv(add(x1, x2)))
    x3 = add(add(add(mul(lam, lam), lam), x1), x2)
    y3 = add(add(mul(lam, add(x1, x3)), x3), y1)
    return (x3, y3)

def pmul(k, p):
    r = INF
    for bit in bin(k)[2:]:
        r = padd(r, r)
        if bit == '1':
            r = padd(r, p)
    return r

def pack(e):
    r = 0
    for c in reversed(e):
        r = (r << 15) | c
    return r

def unpack(v):
    return tuple((v >> (15 * j)) & 0x7fff for j in range(17))

G = (tuple(GX), tuple(GY))

def hexnum(text):
    if len(text) % 4 or any(c not in '0123456789abcdef' for c in text):
        raise ValueError('not a signature number: %r' % text)
    return int(text, 16) if text else 0

def key_number(text):
    d = 0
    for ch in text.encode('latin-1'):
        sb = ch - 256 if ch >= 128 else ch
        if 48 <= ch <= 57:
            v = ch - 48
        elif 97 <= ch <= 122:
            v = ch - 97 + 10
        elif 65 <= ch <= 90:
            v = ch - 65 + 10
        elif sb <= 32:
            continue
        else:
            break
        d = d * 16 + v
    return d

def digest_number(data):
    dg = hashlib.sha1(data).digest()
    words = [int.from_bytes(dg[4 * i:4 * i + 4], 'big') for i in range(5)]
    digits = []
    for w in words:
        digits += [w & 0xffff, w >> 16]
    return sum(d << (16 * i) for i, d in enumerate(digits[:9]))

def hex16(v):
    if v == 0:
        return ''
    n = (v.bit_length() + 15) // 16
    return '%0*x' % (4 * n, v)

def verify(data, sig_text, pub_text):
    r_text, s_text = sig_text.split(':')
    r, s = hexnum(r_text), hexnum(s_text)
    px_text, py_text = pub_text.strip().split(':')
    pub = (unpack(hexnum(px_text)), unpack(hexnum(py_text)))
    if not on_curve(pub) or not (0 < r < N) or not (0 <= s < N):
        return False
    p = padd(pmul(s, G), pmul(r, pub))
    if p is INF:
        return False
    return (r - pack(p[0])) % N == digest_number(data)

def main(argv):
    assert on_curve(G)
    if len(argv) >= 2 and argv[1] == 'public':
        d = key_number(argv[2])
        q = pmul(d, G)
        print('%s:%s' % (hex16(pack(q[0])), hex16(pack(q[1]))))
        return 0
    if len(argv) >= 2 and argv[1] == 'digest-number':
        print(hex16(digest_number(open(argv[2], 'rb').read())))
        return 0
    if len(argv) >= 5 and argv[1] == 'verify':
        data = open(argv[2], 'rb').read()
        if len(argv) >= 7 and argv[5] == '--xor-key':
            key = argv[6].encode('utf-8')
            data = bytes(b ^ key[i % len(key)] for i, b in enumerate(data))
        sig_text = open(argv[3], 'rb').read().decode('ascii')
        pub_text = open(argv[4]).read()
        ok = verify(data, sig_text, pub_text)
        print('valid' if ok else 'invalid')
        return 0 if ok else 1
    print(__doc__)
    return 2

if __name__ == '__main__':
    sys.exit(main(sys.argv))
