#!/usr/bin/env python3
"""Reads a RIFF AVI file with struct from the AVI 1.0 layout and prints "key value" lines:
riff_size, file_size, avih fields, per stream "strhN.*" and "strfN.*", movi (position of the
"movi" list type), and one "idx1 ID FLAGS OFFSET SIZE" line per index entry."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
out = []
riff, riff_size, form = struct.unpack_from('<4sI4s', data, 0)
if riff != b'RIFF' or form != b'AVI ':
    raise SystemExit('not AVI')
out.append(('riff_size', riff_size))
out.append(('file_size', len(data)))
streams = []


def walk(start, end):
    pos = start
    while pos + 8 <= end:
        cid, size = struct.unpack_from('<4sI', data, pos)
        body = pos + 8
        if cid == b'LIST':
            kind = data[body:body + 4]
            if kind == b'movi':
                out.append(('movi', body))
                out.append(('movi_end', body + size))
            else:
                walk(body + 4, body + size)
        elif cid == b'avih':
            names = ('us_per_frame', 'max_bytes', 'padding', 'flags', 'total_frames', 'initial', 'streams',
                     'buffer', 'width', 'height')
            for name, value in zip(names, struct.unpack_from('<10I', data, body)):
                out.append(('avih.' + name, value))
        elif cid == b'strh':
            n = len(streams)
            streams.append(data[body:body + 4])
            kind, handler = data[body:body + 4], data[body + 4:body + 8]
            scale, rate, start_, length, buffer_, quality, sample = struct.unpack_from('<7I', data, body + 20)
            out.append(('strh%d.type' % n, kind.decode()))
            out.append(('strh%d.handler' % n, handler.decode().replace(' ', '_')))
            for name, value in (('scale', scale), ('rate', rate), ('length', length), ('sample_size', sample)):
                out.append(('strh%d.%s' % (n, name), value))
        elif cid == b'strf':
            n = len(streams) - 1
            if streams[n] == b'auds':
                tag, channels, rate, avg, align, bits, extra = struct.unpack_from('<HHIIHHH', data, body)
                for name, value in (('tag', tag), ('channels', channels), ('rate', rate), ('avg', avg),
                                    ('align', align), ('bits', bits), ('extra', extra)):
                    out.append(('strf%d.%s' % (n, name), value))
            else:
                out.append(('strf%d.compression' % n, data[body + 16:body + 20].decode()))
        elif cid == b'idx1':
            for p in range(body, body + size, 16):
                eid, flags, offset, length = struct.unpack_from('<4sIII', data, p)
                out.append(('idx1', '%s %d %d %d' % (eid.decode(), flags, offset, length)))
        pos = body + size + (size & 1)


walk(12, min(len(data), 8 + riff_size))
for key, value in out:
    print(key, value)
