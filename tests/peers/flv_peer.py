#!/usr/bin/env python3
"""A raw HTTP client of the engine's HTTP-FLV streams, written with the standard library only: it
reads a stream for a while and checks its framing and its tags, and prints what it saw, one fact a
line, so that the test compares the whole report.

  flv_peer.py HOST:PORT SCENARIO PATH

Scenarios:
  stream  GET PATH, read for READ_SECONDS: the response header, the 13-byte FLV file header, chunks
          that each begin with CR LF and hold one tag, the sequence headers before the media,
          video that starts at a key frame, NAL units each behind their own length, and tag times
          that never go back (audio and video interleaved by time).
  head    HEAD PATH: the response header and nothing after it.
  stall   GET PATH through a 4 KiB receive buffer, read a little, then stop reading until the file
          RESUME exists (the engine could not keep up with it), then read on until the stream has
          gone on for a while after its gap: the stream is still whole tags, video lost in the gap
          resumes at a key frame, and audio comes after the gap.
Every wait is bounded.
"""
import os
import socket
import struct
import sys
import time

from rtmp_peer import check_video_body

TIMEOUT = 20.0
READ_SECONDS = 4.0
STALL_SECONDS = 120.0
# Video tags come 40 ms apart: a longer step means frames were lost.
GAP_MS = 100
AFTER_GAP_MS = 2000
READ_ON_SECONDS = 30.0
HEADER = (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n'
          b'Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n'
          b'Pragma: no-cache\r\n\r\nD\r\n')


def read_for(sock, seconds):
    data = b''
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data


def request(address, method, path):
    host, port = address.rsplit(':', 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    sock.sendall(('%s %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (method, path, address)).encode())
    return sock


def check_tags(tags, facts):
    """tags: (type, time, body) in stream order."""
    video = [t for t in tags if t[0] == 9]
    audio = [t for t in tags if t[0] == 8]
    facts.append('video tags %s, audio tags %s' % ('yes' if len(video) > 10 else 'few',
                                                   'yes' if len(audio) > 10 else 'few'))
    if video:
        first = video[0][2]
        second = video[1][2] if len(video) > 1 else b''
        facts.append('video begins: sequence header %s, key frame %s' %
                     (first[:2] == b'\x17\x00', second[:2] == b'\x17\x01'))
        bad = sum(1 for t in video[1:] if not check_video_body(t[2]))
        facts.append('video units behind their lengths: bad %d' % bad)
    if audio:
        facts.append('audio begins with its sequence header %s' % (audio[0][2][:2] == b'\xaf\x00'))
    times = [t[1] for t in tags if t[2][1:2] != b'\x00']
    facts.append('times ordered %s' % all(a <= b for a, b in zip(times, times[1:])))


def parse(data, facts):
    """The tags of a stream read from its start: (type, time, body); notes whether it is framed."""
    facts.append('header exact %s' % data.startswith(HEADER))
    data = data[len(HEADER):]
    facts.append('file header ' + data[:13].hex())
    position = 13
    tags = []
    framed = True
    while position < len(data):
        end = data.find(b'\r\n', position + 2)
        if data[position:position + 2] != b'\r\n' or end < 0:
            framed = framed and end >= 0
            break
        size = int(data[position + 2:end], 16)
        chunk = data[end + 2:end + 2 + size]
        if len(chunk) < size:
            break
        kind = chunk[0]
        length = struct.unpack('>I', b'\x00' + chunk[1:4])[0]
        stamp = struct.unpack('>I', chunk[7:8] + chunk[4:7])[0]
        previous = struct.unpack('>I', chunk[-4:])[0]
        if length + 15 != size or previous != length + 11:
            framed = False
            break
        tags.append((kind, stamp, chunk[11:11 + length]))
        position = end + 2 + size
    facts.append('chunks each one tag %s' % framed)
    return tags


def stream(address, path):
    sock = request(address, 'GET', path)
    data = read_for(sock, READ_SECONDS)
    sock.close()
    facts = []
    check_tags(parse(data, facts), facts)
    print('\n'.join(facts))


def video_gaps(tags):
    """The media tags (sequence headers left out), their video tags, and the indexes of the video
    tags that follow a gap in time."""
    media = [t for t in tags if t[2][1:2] != b'\x00']
    video = [t for t in media if t[0] == 9]
    return media, video, [i for i in range(1, len(video)) if video[i][1] - video[i - 1][1] > GAP_MS]


def stall(address, path, resume):
    host, port = address.rsplit(':', 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before the connection so that the window it announces stays small.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(TIMEOUT)
    sock.connect((host, int(port)))
    sock.sendall(('GET %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (path, address)).encode())
    data = read_for(sock, 1.0)
    print('reading %s' % bool(data), flush=True)
    deadline = time.monotonic() + STALL_SECONDS
    while not os.path.exists(resume) and time.monotonic() < deadline:
        time.sleep(0.1)
    print('stalled', flush=True)
    deadline = time.monotonic() + READ_ON_SECONDS
    while time.monotonic() < deadline:
        piece = read_for(sock, 1.0)
        if not piece:
            break
        data += piece
        _, video, gaps = video_gaps(parse(data, []))
        if gaps and video[-1][1] >= video[gaps[-1]][1] + AFTER_GAP_MS:
            break
    sock.close()
    facts = []
    media, video, gaps = video_gaps(parse(data, facts))
    facts.append('video gap %s' % ('yes' if gaps else 'no'))
    facts.append('video resumes at a key frame %s' % all(video[i][2][:1] == b'\x17' for i in gaps))
    facts.append('video units behind their lengths: bad %d' %
                 sum(1 for t in video if not check_video_body(t[2])))
    facts.append('audio after the gap %s' %
                 bool(gaps and any(t[0] == 8 and t[1] >= video[gaps[-1]][1] for t in media)))
    times = [t[1] for t in media]
    facts.append('times ordered %s' % all(a <= b for a, b in zip(times, times[1:])))
    facts.append('closed')
    print('\n'.join(facts))


def head(address, path):
    sock = request(address, 'HEAD', path)
    data = read_for(sock, 2.0)
    sock.close()
    print('head: header exact %s, nothing after %s' % (data.startswith(HEADER), len(data) == len(HEADER)))


if __name__ == '__main__':
    if sys.argv[2] == 'stall':
        stall(sys.argv[1], sys.argv[3], sys.argv[4])
    else:
        {'stream': stream, 'head': head}[sys.argv[2]](sys.argv[1], sys.argv[3])
