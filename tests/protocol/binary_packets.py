#!/usr/bin/env python3
"""Independent builder and decoder of the product's binary packets, written from the byte layouts
with struct, for the C++ tests to check our parser and builders against.

  binary_packets.py cases    prints one case a line: name, expected parse result, hex bytes and
                             the field values a parser must find (key=value)
  binary_packets.py decode   reads hex packets from stdin, one a line, and prints for each the
                             decoded fields (key=value ... payload=hex) or "error=<reason>"
"""
import struct
import sys

MEDIA = [('device', 'I'), ('channel', 'I'), ('sequence', 'I'), ('flags', 'I'), ('plen', 'I'), ('timestamp', 'Q')]
LOC = [('flags', 'I'), ('device', 'I'), ('lat', 'i'), ('lon', 'i'), ('alt', 'i')]
FILEBLOCK = [('transfer', 'I'), ('offset', 'Q'), ('crc', 'I'), ('plen', 'I')]

L = {}
for t in (1, 2, 21, 39, 42, 50, 52, 63, 64, 68):
    L[t] = MEDIA
L[4] = L[5] = [('value', 'I')]
for t in (6, 7, 38):
    L[t] = [('ids', 'IDS'), ('v3', 'I'), ('v1', 'I'), ('v2', 'I'), ('v4', 'I')] + MEDIA
L[8] = [('flags', 'I'), ('a', 'I'), ('b', 'I'), ('c', 'I'), ('d', 'Q'), ('e', 'Q'), ('f', 'Q')]
for t in (9, 11, 16, 17):
    L[t] = []
L[10] = [('token', 'I')]
L[13] = [('plen', 'H')]
L[14] = FILEBLOCK
L[15] = [('ids', 'IDS'), ('filesize', 'Q'), ('device', 'I')] + FILEBLOCK
L[18] = [('flags', 'I'), ('sequence', 'I'), ('ack', 'I'), ('plen', 'H')]
L[19] = LOC
L[20] = [('device', 'I'), ('signal', 'B')]
L[22] = L[23] = [('ids', 'IDS'), ('transfer', 'I'), ('device', 'I')]
L[24] = [('transfer', 'I')]
L[25] = L[26] = [('transfer', 'I'), ('plen', 'I')]
L[27] = [('device', 'I'), ('satellites', 'I')]
L[28] = [('device', 'I'), ('flags', 'I'), ('voltage', 'I'), ('charge', 'I'), ('minutes', 'I')]
L[29] = [('timestamp', 'Q'), ('satellites', 'I')] + LOC
L[31] = [('device', 'I'), ('value', 'I')]
L[32] = [('ids', 'IDS'), ('timestamp', 'Q')] + LOC + [('playback', 'I'), ('channel', 'I'), ('destination', 'B')]
L[33] = [('ids', 'IDS'), ('device', 'I'), ('transfer', 'I'), ('a64', 'Q'), ('b64', 'Q')]
L[34] = [('device', 'I'), ('channel', 'I'), ('paramset', 'I'), ('ratea', 'I'), ('rateb', 'I'), ('flags', 'I')]
L[35] = [('extra', 'I'), ('timestamp', 'Q'), ('satellites', 'I')] + LOC
L[36] = [('device', 'I'), ('flags', 'I'), ('value', 'I'), ('b0', 'B'), ('b2', 'B'), ('b1', 'B'), ('b3', 'B'),
         ('plen', 'B')]
L[37] = [('ids', 'IDS'), ('device', 'I'), ('transfer', 'I'), ('a64', 'Q')]
L[40] = [('device', 'I'), ('channel', 'B'), ('mediatype', 'B'), ('sequence', 'I'), ('timestamp', 'Q')]
L[41] = [('device', 'I'), ('channel', 'B'), ('mediatype', 'B'), ('sequence', 'I'), ('missing', 'I')]
L[43] = [('device', 'I')]
L[44] = [('session', 'B'), ('sequence', 'I'), ('plen', 'H')]
L[45] = [('session', 'B'), ('sequence', 'I')]
L[46] = L[49] = L[62] = [('session', 'B')]
L[47] = L[48] = [('session', 'B'), ('frames', 'H'), ('framesize', 'H')]
L[51] = [('device', 'I'), ('valuea', 'H'), ('valueb', 'H')]
L[53] = [('session', 'B'), ('list32', 'L32')]
L[54] = [('session', 'B'), ('flags', 'I')]
L[55] = [('ids', 'IDS'), ('device', 'I'), ('transfer', 'I'), ('list64', 'L64')]
L[65] = L[66] = [('ids', 'IDS'), ('device', 'I'), ('channel', 'H'), ('transfer', 'I'), ('plen', 'I')]

WIDTH = {'B': 1, 'H': 2, 'I': 4, 'i': 4, 'Q': 8}


def default_value(ptype, index, fmt):
    """A distinct, deterministic value per type and field that fills the field's width."""
    if fmt == 'B':
        return (ptype * 7 + index * 13 + 1) & 0xFF
    if fmt == 'H':
        return (ptype * 257 + index * 31 + 0x1001) & 0xFFFF
    if fmt == 'I':
        return (ptype * 0x01010101 + index * 0x00100F01 + 0x80000000) & 0xFFFFFFFF
    if fmt == 'i':
        return [-1073741823, 1073741823, -12345][index % 3]
    return (ptype << 40) + (index << 20) + 0x123456789


def build(ptype, values=None, payload=None, version=2, magic=b'TVX'):
    """Builds a packet from its layout; fields not in values get default values."""
    values = dict(values or {})
    if payload is None:
        payload = bytes((ptype + i) & 0xFF for i in range(ptype % 7 + 3)) if has_payload(ptype) else b''
    out = bytearray(magic + struct.pack('<BB', ptype, version))
    fields = {}
    for index, (name, fmt) in enumerate(L.get(ptype, [])):
        if fmt == 'IDS':
            ids = values.get(name, [11, 22, 33])
            out += struct.pack('<I', len(ids)) + b''.join(struct.pack('<I', i) for i in ids)
            fields[name] = ','.join(str(i) for i in ids)
        elif fmt in ('L32', 'L64'):
            items = values.get(name, [101, 0xFFFFFFF0] if fmt == 'L32' else [1 << 40, 7])
            item = 'I' if fmt == 'L32' else 'Q'
            out += struct.pack('<H', len(items)) + b''.join(struct.pack('<' + item, i) for i in items)
            fields[name] = ','.join(str(i) for i in items)
        else:
            value = values.get(name, len(payload) if name == 'plen' else default_value(ptype, index, fmt))
            out += struct.pack('<' + fmt, value)
            fields[name] = value
    return bytes(out) + payload, fields, payload


def has_payload(ptype):
    return any(name == 'plen' for name, _ in L.get(ptype, []))


def expectations(ptype, fields, payload):
    """The values a parser must report, in the units of the engine's members."""
    out = {'type': ptype}
    for name, value in fields.items():
        if name == 'lat':
            out[name] = repr(value / 2147483647 * 90)
        elif name == 'lon':
            out[name] = repr(value / 2147483647 * 180)
        elif name == 'alt':
            out[name] = repr(value / 10)
        elif name == 'voltage':
            out[name] = repr(value / 100)
        elif name == 'charge':
            out[name] = repr(value / 10000)
        elif name == 'flags' and ptype == 19:
            out[name] = value | 0x08
        else:
            out[name] = value
    out['payload'] = payload.hex() if payload else '-'
    return out


def line(name, result, packet, expected=None):
    text = '%s %d %s' % (name, result, packet.hex() if packet else '-')
    if expected:
        text += ' ' + ' '.join('%s=%s' % item for item in expected.items())
    return text


def cases():
    out = []
    for ptype in sorted(L):
        packet, fields, payload = build(ptype)
        out.append(line('valid_%d' % ptype, 0, packet, expectations(ptype, fields, payload)))
        header = len(packet) - len(payload)
        # One byte short of the header: 1 for the fixed minimum of list types, else 4 or 8.
        short = packet[:header - 1]
        if ptype == 53:
            expected = 1 if len(short) < 12 else 4
        elif ptype == 55:
            expected = 1 if len(short) < 27 else 8
        elif any(fmt == 'IDS' for _, fmt in L[ptype]):
            expected = 1 if len(short) < 9 else (5 if len(short) < 9 + 4 * 3 else 8)
        else:
            expected = 1 if len(short) < 5 else 4
        if header > 5:
            out.append(line('short_header_%d' % ptype, expected, short))
        # A byte behind the packet: payload types see a length mismatch, the others too.
        out.append(line('oversized_%d' % ptype, 7, packet + b'\x00'))
        if has_payload(ptype) and payload:
            out.append(line('truncated_payload_%d' % ptype, 7, packet[:-1]))
    # Fixed part, magic and version.
    out.append(line('four_bytes', 1, b'TVX\x01'))
    out.append(line('empty', 1, b''))
    out.append(line('wrong_magic', 2, build(1, magic=b'TVY')[0]))
    out.append(line('lower_case_magic', 2, build(9, magic=b'tvx')[0]))
    out.append(line('version_1', 3, build(1, version=1)[0]))
    out.append(line('version_3', 3, build(9, version=3)[0]))
    for ptype in (0, 3, 12, 30, 56, 57, 58, 59, 60, 61, 67, 69, 255):
        out.append(line('unknown_type_%d' % ptype, 6, b'TVX' + bytes([ptype, 2])))
    # Media packets with declared and real payload lengths that differ.
    out.append(line('media_empty_payload', 0, build(1, payload=b'')[0]))
    out.append(line('media_declares_10_has_5', 7, build(1, {'plen': 10}, payload=b'12345')[0]))
    out.append(line('media_declares_huge', 7, build(2, {'plen': 0xFFFFFFFF}, payload=b'ab')[0]))
    out.append(line('media_declares_int_max', 7, build(2, {'plen': 0x7FFFFFFF}, payload=b'ab')[0]))
    out.append(line('raw_message_declares_more', 7, build(13, {'plen': 0xFFFF}, payload=b'xyz')[0]))
    # Identifier lists.
    out.append(line('ids_51', 5, build(6, {'ids': list(range(51))}, payload=b'')[0]))
    out.append(line('ids_50', 0, build(6, {'ids': list(range(50))}, payload=b'p')[0]))
    out.append(line('ids_huge_count', 5, b'TVX\x06\x02' + struct.pack('<I', 0xFFFFFFFF) + bytes(64)))
    out.append(line('ids_2_in_12_bytes', 5, build(6, {'ids': [1, 2]})[0][:12]))
    out.append(line('ids_2_in_40_bytes', 8, build(6, {'ids': [1, 2]})[0][:40]))
    out.append(line('ids_type22_8_bytes', 1, build(22)[0][:8]))
    out.append(line('ids_empty_list', 0, build(22, {'ids': []})[0]))
    # Number lists.
    out.append(line('multi_ack_11_bytes', 1, build(53, {'list32': [5]})[0][:11]))
    packet, fields, payload = build(53, {'list32': [5]})
    out.append(line('multi_ack_one', 0, packet, expectations(53, fields, payload)))
    out.append(line('multi_ack_count_past_end', 4, build(53, {'list32': [5, 6, 7]})[0][:16]))
    out.append(line('multi_ack_count_max', 4, b'TVX\x35\x02\x01' + struct.pack('<H', 0xFFFF) + bytes(8)))
    out.append(line('type55_short', 1, build(55, {'ids': [], 'list64': []})[0]))
    out.append(line('type55_list_past_end', 8, build(55, {'ids': [1, 2], 'list64': [1, 2, 3]})[0][:40]))
    return out


def decode(packet):
    if len(packet) < 5:
        return 'error=short'
    if packet[:3] != b'TVX':
        return 'error=magic'
    ptype, version = packet[3], packet[4]
    if version != 2:
        return 'error=version'
    if ptype not in L:
        return 'error=type'
    pos = 5
    fields = {'type': ptype}
    declared = 0
    try:
        for name, fmt in L[ptype]:
            if fmt == 'IDS':
                (count,) = struct.unpack_from('<I', packet, pos)
                if count > 50:
                    return 'error=ids'
                ids = struct.unpack_from('<%dI' % count, packet, pos + 4)
                pos += 4 + 4 * count
                fields[name] = ','.join(str(i) for i in ids)
            elif fmt in ('L32', 'L64'):
                (count,) = struct.unpack_from('<H', packet, pos)
                item = 'I' if fmt == 'L32' else 'Q'
                items = struct.unpack_from('<%d%s' % (count, item), packet, pos + 2)
                pos += 2 + count * struct.calcsize(item)
                fields[name] = ','.join(str(i) for i in items)
            else:
                (value,) = struct.unpack_from('<' + fmt, packet, pos)
                pos += WIDTH[fmt]
                fields[name] = value
                if name == 'plen':
                    declared = value
    except struct.error:
        return 'error=header'
    payload = packet[pos:]
    if len(payload) != declared:
        return 'error=payload_length'
    fields['payload'] = payload.hex() if payload else '-'
    return ' '.join('%s=%s' % item for item in fields.items())


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ('cases', 'decode'):
        print(__doc__, file=sys.stderr)
        return 2
    if sys.argv[1] == 'cases':
        print('\n'.join(cases()))
    else:
        for text in sys.stdin:
            text = text.strip()
            if text:
                print(decode(bytes.fromhex(text)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
