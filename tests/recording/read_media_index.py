#!/usr/bin/env python3
"""Prints a frame index (".mif") as text, read with struct from its byte layout:
a 4-byte little-endian kind, then for kind 2 records of 25 bytes: time (u64), offset (u64),
size (u32), flags (u32), type (u8). Output: "kind K" then one line "time offset size flags type"
per record; a trailing partial record is reported as "partial N"."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
(kind,) = struct.unpack_from('<I', data, 0)
print('kind', kind)
pos = 4
while pos + 25 <= len(data):
    print('%d %d %d %d %d' % struct.unpack_from('<QQIIB', data, pos))
    pos += 25
if pos != len(data):
    print('partial', len(data) - pos)
