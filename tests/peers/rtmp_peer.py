#!/usr/bin/env python3
"""A raw RTMP client of the engine's guest viewing, written with the standard library only: the
handshake, a chunk reader and writer and an AMF0 coder of its own; it plays the commands a player
sends, and the ones a misbehaving peer sends, and prints what it saw, one fact a line, so that the
test compares the whole report.

  rtmp_peer.py HOST:PORT SCENARIO

Scenarios:
  edges     the connect reply order; createStream; getStreamLength (no reply); a play of a name
            that names no device channel (nothing after the chunk size); an audio-only play (the
            metadata on chunk stream 5 without video properties); a play of both tracks (the
            sequence headers, video from a key frame, NAL units behind their lengths, times that
            never go back); pause, and a second pause that resumes; a play without a user
            (NetStream.Play.Failed, and the connection ends).
  misbehave a peer that closes at each step, sends a chunk size of 0, a chunk that continues
            nothing, and floods unknown commands; a player after it is still served.
Every wait is bounded.
"""
import os
import socket
import struct
import sys
import time

TIMEOUT = 20.0
BOTH = 'device_12_camera_1_mic_1?up=u,p'
AUDIO = 'device_12_mic_1?up=u,p'


def check_video_body(body):
    """A media video body: its NAL units each behind a 4-byte length, filling the body exactly."""
    if len(body) < 9 or body[1] != 1:
        return False
    position = 5
    while position < len(body):
        if position + 4 > len(body):
            return False
        size = struct.unpack('>I', body[position:position + 4])[0]
        if size == 0:
            return False
        position += 4 + size
    return position == len(body)


# ---- AMF0 ----

def amf_encode(value):
    if value is None:
        return b'\x05'
    if isinstance(value, bool):
        return b'\x01' + bytes([value])
    if isinstance(value, (int, float)):
        return b'\x00' + struct.pack('>d', value)
    if isinstance(value, str):
        raw = value.encode()
        return b'\x02' + struct.pack('>H', len(raw)) + raw
    if isinstance(value, dict):
        out = b'\x03'
        for key, item in value.items():
            raw = key.encode()
            out += struct.pack('>H', len(raw)) + raw + amf_encode(item)
        return out + b'\x00\x00\x09'
    raise ValueError(value)


def amf_decode(data, position=0, depth=0):
    kind = data[position]
    position += 1
    if kind == 0:
        return struct.unpack('>d', data[position:position + 8])[0], position + 8
    if kind == 1:
        return data[position] != 0, position + 1
    if kind == 2:
        size = struct.unpack('>H', data[position:position + 2])[0]
        return data[position + 2:position + 2 + size].decode(), position + 2 + size
    if kind in (3, 8):
        if kind == 8:
            position += 4
        result = {}
        while data[position:position + 3] != b'\x00\x00\x09':
            size = struct.unpack('>H', data[position:position + 2])[0]
            key = data[position + 2:position + 2 + size].decode()
            result[key], position = amf_decode(data, position + 2 + size, depth + 1)
        return result, position + 3
    if kind == 10:
        count = struct.unpack('>I', data[position:position + 4])[0]
        position += 4
        result = []
        for _ in range(count):
            item, position = amf_decode(data, position, depth + 1)
            result.append(item)
        return result, position
    if kind in (5, 6):
        return None, position
    raise ValueError('AMF0 type %d' % kind)


def amf_list(data):
    values = []
    position = 0
    while position < len(data):
        value, position = amf_decode(data, position)
        values.append(value)
    return values


# ---- Chunks ----

class Peer:
    def __init__(self, address):
        host, port = address.rsplit(':', 1)
        self.sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        self.data = b''
        self.chunk_size = 128
        self.streams = {}
        self.transaction = 0

    def handshake(self):
        self.sock.sendall(b'\x03' + bytes(1536))
        self.need(1 + 1536 * 2)
        s1 = self.data[1:1537]
        self.data = self.data[1 + 1536 * 2:]
        self.sock.sendall(s1)

    def need(self, count, deadline=None):
        deadline = deadline or time.monotonic() + TIMEOUT
        while len(self.data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self.sock.settimeout(left)
            piece = self.sock.recv(1 << 20)
            if not piece:
                raise ConnectionError('closed')
            self.data += piece

    def take(self, count, deadline):
        self.need(count, deadline)
        out = self.data[:count]
        self.data = self.data[count:]
        return out

    def message(self, wait=TIMEOUT):
        """The next whole message: (chunk stream, type, stream id, timestamp, payload)."""
        deadline = time.monotonic() + wait
        while True:
            first = self.take(1, deadline)[0]
            fmt, csid = first >> 6, first & 0x3F
            if csid == 0:
                csid = 64 + self.take(1, deadline)[0]
            elif csid == 1:
                low, high = self.take(2, deadline)
                csid = 64 + low + high * 256
            state = self.streams.setdefault(csid, {'time': 0, 'length': 0, 'type': 0, 'stream': 0,
                                                   'delta': 0, 'partial': b'', 'extended': False})
            header = self.take([11, 7, 3, 0][fmt], deadline)
            if fmt <= 2:
                stamp = struct.unpack('>I', b'\x00' + header[:3])[0]
                state['extended'] = stamp == 0xFFFFFF
                if fmt <= 1:
                    state['length'] = struct.unpack('>I', b'\x00' + header[3:6])[0]
                    state['type'] = header[6]
                if fmt == 0:
                    state['stream'] = struct.unpack('<I', header[7:11])[0]
                if state['extended']:
                    stamp = struct.unpack('>I', self.take(4, deadline))[0]
                if fmt == 0:
                    state['time'] = stamp
                    state['delta'] = 0
                else:
                    state['delta'] = stamp
                    state['time'] += stamp
            else:
                if state['extended']:
                    self.take(4, deadline)
                if not state['partial']:
                    state['time'] += state['delta']
            piece = min(self.chunk_size, state['length'] - len(state['partial']))
            state['partial'] += self.take(piece, deadline)
            if len(state['partial']) < state['length']:
                continue
            payload = state['partial']
            state['partial'] = b''
            if state['type'] == 1:
                self.chunk_size = struct.unpack('>I', payload[:4])[0]
            return csid, state['type'], state['stream'], state['time'], payload

    def messages(self, seconds):
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                out.append(self.message(max(0.05, deadline - time.monotonic())))
            except (TimeoutError, socket.timeout, ConnectionError):
                break
        return out

    def send(self, csid, kind, stream, payload):
        header = bytes([csid]) + b'\x00\x00\x00' + struct.pack('>I', len(payload))[1:] + bytes([kind])
        header += struct.pack('<I', stream)
        out = header
        for position in range(0, len(payload), 128):
            if position:
                out += bytes([0xC0 | csid])
            out += payload[position:position + 128]
        self.sock.sendall(out)

    def command(self, name, *arguments, stream=0):
        self.transaction += 1
        payload = amf_encode(name) + amf_encode(self.transaction) + b''.join(amf_encode(a) for a in arguments)
        self.send(3, 20, stream, payload)

    def connect(self):
        self.handshake()
        self.command('connect', {'app': 'live', 'tcUrl': 'rtmp://127.0.0.1/live'})
        return self.messages_until(lambda m: m[1] == 20 and amf_list(m[4])[0] == '_result')

    def messages_until(self, test, wait=TIMEOUT):
        out = []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                out.append(self.message(max(0.05, deadline - time.monotonic())))
            except (TimeoutError, socket.timeout):
                break
            if test(out[-1]):
                break
        return out

    def close(self):
        self.sock.close()


def player(address, name):
    """A peer that connected, made its stream and asked to play the name."""
    peer = Peer(address)
    peer.connect()
    peer.command('createStream', None)
    peer.messages_until(lambda m: m[1] == 20)
    peer.command('play', None, name, stream=1)
    return peer


def describe(message):
    csid, kind, stream, stamp, payload = message
    if kind == 1:
        return 'chunk-size %d' % struct.unpack('>I', payload[:4])[0]
    if kind == 4:
        event, value = struct.unpack('>HI', payload[:6])
        return {0: 'stream-begin', 32: 'buffer-ready'}.get(event, 'event%d' % event) + ' %d' % value
    if kind == 5:
        return 'ack-size %d' % struct.unpack('>I', payload[:4])[0]
    if kind == 6:
        return 'peer-bw %d' % struct.unpack('>I', payload[:4])[0]
    if kind in (18, 20):
        values = amf_list(payload)
        name = values[0]
        if name == 'onStatus' and kind == 20:
            return 'onStatus ' + values[3]['code']
        return name
    return 'type%d' % kind


def media_facts(messages, facts):
    video = [m for m in messages if m[1] == 9]
    audio = [m for m in messages if m[1] == 8]
    facts.append('media on stream 1: %s' % all(m[2] == 1 for m in video + audio))
    facts.append('chunk streams: video %s audio %s' % (sorted({m[0] for m in video}), sorted({m[0] for m in audio})))
    if len(video) > 1:
        facts.append('video begins: sequence header %s, key frame %s' %
                     (video[0][4][:2] == b'\x17\x00', video[1][4][:2] == b'\x17\x01'))
        facts.append('video units behind their lengths: bad %d' %
                     sum(1 for m in video[1:] if not check_video_body(m[4])))
    if audio:
        facts.append('audio begins with its sequence header %s' % (audio[0][4][:2] == b'\xaf\x00'))
    times = [m[3] for m in messages if m[1] in (8, 9) and m[4][1:2] != b'\x00']
    facts.append('media %s, times ordered %s' % ('flows' if len(times) > 20 else 'scarce',
                                                 all(a <= b for a, b in zip(times, times[1:]))))


def edges(address):
    facts = []
    peer = Peer(address)
    facts.append('connect: ' + ', '.join(describe(m) for m in peer.connect()))
    peer.command('createStream', None)
    reply = peer.messages_until(lambda m: m[1] == 20)
    facts.append('createStream: %s' % (amf_list(reply[-1][4])[3] if reply else 'nothing'))
    peer.command('getStreamLength', None, 'device_12_camera_1', stream=1)
    facts.append('getStreamLength: %d replies' % len(peer.messages(1.0)))
    peer.command('play', None, 'device_12_camera_2?up=u,p', stream=1)
    facts.append('play of no device channel: ' + ', '.join(describe(m) for m in peer.messages(1.5)))
    peer.close()

    peer = player(address, AUDIO)
    got = peer.messages_until(lambda m: m[1] == 18 and amf_list(m[4])[0] == 'onMetaData')
    meta = [m for m in got if m[1] == 18 and amf_list(m[4])[0] == 'onMetaData']
    if meta:
        properties = amf_list(meta[0][4])[1]
        facts.append('audio-only metadata: chunk stream %d, title %s, video properties %s, audio %s' %
                     (meta[0][0], properties.get('title'),
                      any(k in properties for k in ('width', 'height', 'videocodecid', 'framerate')),
                      properties.get('audiocodecid')))
    else:
        facts.append('audio-only metadata: none')
    peer.close()

    peer = player(address, BOTH)
    got = peer.messages(5.0)
    facts.append('play: ' + ', '.join(describe(m) for m in got if m[1] not in (8, 9))[:400])
    meta = [m for m in got if m[1] == 18 and amf_list(m[4])[0] == 'onMetaData']
    if meta:
        properties = amf_list(meta[0][4])[1]
        video = [t for t in properties['trackinfo'] if t.get('type') == 'video']
        facts.append('metadata: chunk stream %d, %dx%d, %s %s, sprop %s' %
                     (meta[0][0], properties['width'], properties['height'], properties['videocodecid'],
                      properties['audiocodecid'], bool(video and video[0].get('sprop-parameter-sets'))))
    media_facts(got, facts)
    peer.command('pause', None, True, 0, stream=1)
    peer.messages(1.5)
    quiet = [m for m in peer.messages(1.5) if m[1] in (8, 9)]
    facts.append('first pause: media %s' % ('stops' if not quiet else 'goes on'))
    peer.command('pause', None, False, 0, stream=1)
    resumed = [m for m in peer.messages(4.0) if m[1] in (8, 9)]
    facts.append('second pause: media %s' % ('resumes' if resumed else 'stays away'))
    peer.close()

    peer = player(address, 'device_12_camera_1')
    got = peer.messages(3.0)
    closed = False
    try:
        peer.sock.settimeout(2.0)
        closed = peer.sock.recv(1) == b''
    except OSError:
        closed = True
    facts.append('no user: %s, closed %s' % (', '.join(describe(m) for m in got), closed))
    peer.close()
    print('\n'.join(facts))


def closes(address, steps):
    peer = Peer(address)
    if steps >= 1:
        peer.sock.sendall(b'\x03')
    if steps >= 2:
        peer.sock.sendall(bytes(700))
    if steps >= 3:
        peer.sock.sendall(bytes(836))
        peer.need(1 + 1536 * 2)
    if steps >= 4:
        peer.data = b''
        peer.sock.sendall(bytes(1536))
    if steps >= 5:
        peer.command('connect', {'app': 'live'})
    if steps >= 6:
        peer.command('play', None, BOTH, stream=1)
        time.sleep(0.5)
    peer.close()


def ends(peer):
    """Whether the engine ends the connection within a few seconds."""
    try:
        peer.messages(0.5)
        peer.sock.settimeout(5.0)
        while peer.sock.recv(65536):
            pass
        return True
    except (ConnectionError, OSError):
        return True
    except socket.timeout:
        return False


def misbehave(address):
    facts = []
    for steps in range(7):
        closes(address, steps)
    facts.append('closed at 7 steps')
    peer = Peer(address)
    peer.handshake()
    peer.send(2, 1, 0, struct.pack('>I', 0))
    facts.append('chunk size 0: connection ends %s' % ends(peer))
    peer.close()
    peer = Peer(address)
    peer.handshake()
    peer.sock.sendall(bytes([0xC0 | 9]) + os.urandom(64))
    facts.append('chunk that continues nothing: connection ends %s' % ends(peer))
    peer.close()
    peer = Peer(address)
    peer.connect()
    flood = b''
    for number in range(500):
        payload = amf_encode('noSuchCommand') + amf_encode(number + 10) + amf_encode(None)
        flood += bytes([3]) + b'\x00\x00\x00' + struct.pack('>I', len(payload))[1:] + b'\x14' + bytes(4) + payload
    peer.sock.sendall(flood)
    answers = peer.messages_until(lambda m: m[1] == 20 and amf_list(m[4])[1] == 509)
    facts.append('flood: %d answered' % sum(1 for m in answers if m[1] == 20))
    peer.close()
    peer = player(address, BOTH)
    served = [m for m in peer.messages(4.0) if m[1] in (8, 9)]
    facts.append('a player after them: %s' % ('served' if served else 'not served'))
    peer.close()
    print('\n'.join(facts))


if __name__ == '__main__':
    {'edges': edges, 'misbehave': misbehave}[sys.argv[2]](sys.argv[1])
