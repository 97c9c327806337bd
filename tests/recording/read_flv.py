#!/usr/bin/env python3
"""Reads an FLV file with struct from the FLV byte layout. Prints "flags F" (the header's flags
byte), then one line per tag: "offset type timestamp body_size head_hex" where head_hex is the
first (up to) 10 body bytes; a tag whose trailing size field is not body + 11 prints "badsize"."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
if data[:3] != b'FLV':
    raise SystemExit('not FLV')
print('flags', data[4])
(header_size,) = struct.unpack_from('>I', data, 5)
pos = header_size + 4
while pos + 11 <= len(data):
    kind = data[pos]
    body = int.from_bytes(data[pos + 1:pos + 4], 'big')
    stamp = int.from_bytes(data[pos + 4:pos + 7], 'big') | (data[pos + 7] << 24)
    end = pos + 11 + body
    if end + 4 > len(data):
        print('truncated', pos)
        break
    (previous,) = struct.unpack_from('>I', data, end)
    print(pos, kind, stamp, body, data[pos + 11:pos + 11 + min(body, 10)].hex())
    if previous != body + 11:
        print('badsize', pos)
    pos = end + 4
