#!/usr/bin/env python3
"""Prints "<width>x<height> <red> <green> <blue>" for an 8-bit RGB PNG file (colour type 2, no
interlace, as the container saves it): the mean colour of the picture's central quarter (the middle
half of its width and of its height), from the PNG layout with zlib and struct only."""
import struct
import sys
import zlib


def unfilter(rows, width):
    """The pixel rows of the decompressed data, with the five PNG filters undone."""
    stride, previous, out = width * 3, bytearray(width * 3), []
    for row in rows:
        kind, line = row[0], bytearray(row[1:])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        out.append(line)
        previous = line
    return out


def main():
    data = open(sys.argv[1], 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        sys.exit('not a PNG file')
    position, idat, header = 8, b'', None
    while position < len(data):
        length, kind = struct.unpack('>I4s', data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        position += 12 + length
    width, height = header[:2]
    if header[2:] != (8, 2, 0, 0, 0):
        sys.exit('not an 8-bit RGB picture')
    raw = zlib.decompress(idat)
    rows = unfilter([raw[y * (3 * width + 1):(y + 1) * (3 * width + 1)] for y in range(height)], width)
    sums, count = [0, 0, 0], 0
    for line in rows[height // 4:height - height // 4]:
        for x in range(width // 4, width - width // 4):
            for c in range(3):
                sums[c] += line[3 * x + c]
            count += 1
    print('%dx%d %d %d %d' % (width, height, *(round(s / max(count, 1)) for s in sums)))


if __name__ == '__main__':
    main()
