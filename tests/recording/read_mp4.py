#!/usr/bin/env python3
"""Reads an MP4 file with struct from the ISO base media box layout.
Usage: read_mp4.py fields FILE   prints "key value" lines of the boxes the recording tests check
       read_mp4.py payload FILE TYPE   prints the hex payload of the first box of that type
Track values are prefixed by the track's handler ("vide." or "soun.")."""
import mmap
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'dinf'}


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack_from('>I4s', data, pos)
        header = 8
        if size == 1:
            (size,) = struct.unpack_from('>Q', data, pos + 8)
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise SystemExit('bad box %r at %d' % (kind, pos))
        yield kind, pos, header, size
        pos += size


def find_all(data, start, end, path=()):
    for kind, pos, header, size in boxes(data, start, end):
        yield path + (kind,), pos, header, size
        if kind in CONTAINERS:
            yield from find_all(data, pos + header, pos + size, path + (kind,))


def descriptor(data, pos):
    tag = data[pos]
    pos += 1
    size = 0
    count = 0
    while True:
        b = data[pos]
        pos += 1
        count += 1
        size = (size << 7) | (b & 0x7F)
        if not b & 0x80:
            break
    return tag, size, count, pos


def fields(data):
    out = []
    top = list(boxes(data, 0, len(data)))
    out.append(('top', ','.join(k.decode() for k, _, _, _ in top)))
    for kind, pos, header, size in top:
        if kind == b'ftyp':
            out.append(('ftyp.major', data[pos + 8:pos + 12].decode()))
            out.append(('ftyp.minor', struct.unpack_from('>I', data, pos + 12)[0]))
            brands = [data[p:p + 4].decode() for p in range(pos + 16, pos + size, 4)]
            out.append(('ftyp.compatible', ','.join(brands)))
        if kind == b'mdat':
            out.append(('mdat.header', header))
            out.append(('mdat.size', size))
            out.append(('mdat.start', pos + header))
    moov = [t for t in top if t[0] == b'moov'][0]
    handler = ''
    for path, pos, header, size in find_all(data, moov[1] + moov[2], moov[1] + moov[3]):
        kind = path[-1]
        body = pos + header
        if kind == b'mvhd':
            version = data[body]
            if version == 1:
                scale, duration = struct.unpack_from('>IQ', data, body + 20)
            else:
                scale, duration = struct.unpack_from('>II', data, body + 12)
            out.append(('mvhd.version', version))
            out.append(('mvhd.timescale', scale))
            out.append(('mvhd.duration', duration))
            out.append(('mvhd.next_track', struct.unpack_from('>I', data, pos + size - 4)[0]))
        elif kind == b'trak':
            handler = ''
            for p2, q, h2, s2 in find_all(data, body, pos + size):
                if p2[-1] == b'hdlr':
                    handler = data[q + h2 + 8:q + h2 + 12].decode()
            out.append(('track', handler))
        elif kind == b'tkhd':
            version = data[body]
            off = body + (20 if version == 1 else 12)
            out.append((handler + '.tkhd.id', struct.unpack_from('>I', data, off)[0]))
            out.append((handler + '.tkhd.volume', struct.unpack_from('>H', data, pos + size - 48)[0]))
            out.append((handler + '.tkhd.width', struct.unpack_from('>I', data, pos + size - 8)[0] >> 16))
            out.append((handler + '.tkhd.height', struct.unpack_from('>I', data, pos + size - 4)[0] >> 16))
        elif kind == b'mdhd':
            version = data[body]
            if version == 1:
                scale, duration = struct.unpack_from('>IQ', data, body + 20)
            else:
                scale, duration = struct.unpack_from('>II', data, body + 12)
            out.append((handler + '.mdhd.timescale', scale))
            out.append((handler + '.mdhd.duration', duration))
        elif kind == b'stsd':
            entry = body + 8
            esize, etype = struct.unpack_from('>I4s', data, entry)
            out.append((handler + '.stsd.entry', etype.decode()))
            if etype == b'mp4a':
                esds = entry + 36
                esds_size, esds_type = struct.unpack_from('>I4s', data, esds)
                p = esds + 12
                tag, s3, _, p = descriptor(data, p)
                out.append((handler + '.esds.tag%d' % tag, s3))
                out.append((handler + '.esds.es_id', struct.unpack_from('>H', data, p)[0]))
                p += 3
                tag, s4, _, p = descriptor(data, p)
                out.append((handler + '.esds.tag%d' % tag, s4))
                p += 13
                tag, s5, _, p = descriptor(data, p)
                out.append((handler + '.esds.tag%d' % tag, s5))
                if tag == 5:
                    out.append((handler + '.esds.config', data[p:p + s5].hex()))
        elif kind == b'stts':
            (n,) = struct.unpack_from('>I', data, body + 4)
            entries = [struct.unpack_from('>II', data, body + 8 + 8 * i) for i in range(n)]
            out.append((handler + '.stts', ' '.join('%dx%d' % e for e in entries)))
        elif kind == b'stss':
            (n,) = struct.unpack_from('>I', data, body + 4)
            out.append((handler + '.stss', ' '.join(str(struct.unpack_from('>I', data, body + 8 + 4 * i)[0])
                                                     for i in range(n))))
        elif kind == b'stsz':
            (n,) = struct.unpack_from('>I', data, body + 8)
            sizes = [struct.unpack_from('>I', data, body + 12 + 4 * i)[0] for i in range(n)]
            out.append((handler + '.stsz', ' '.join(map(str, sizes))))
        elif kind in (b'stco', b'co64'):
            (n,) = struct.unpack_from('>I', data, body + 4)
            fmt, width = ('>Q', 8) if kind == b'co64' else ('>I', 4)
            offsets = [struct.unpack_from(fmt, data, body + 8 + width * i)[0] for i in range(n)]
            out.append((handler + '.' + kind.decode(), ' '.join(map(str, offsets))))
    for key, value in out:
        print(key, value)


def payload(data, kind):
    kind = kind.encode()
    pos = data.find(kind)
    while pos >= 4:
        (size,) = struct.unpack_from('>I', data, pos - 4)
        if 8 <= size <= len(data) - pos + 4:
            print(data[pos + 4:pos - 4 + size].hex())
            return
        pos = data.find(kind, pos + 1)
    raise SystemExit('no %r box' % kind)


source = open(sys.argv[2], 'rb')
data = mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ)
if sys.argv[1] == 'fields':
    fields(data)
else:
    payload(data, sys.argv[3])
