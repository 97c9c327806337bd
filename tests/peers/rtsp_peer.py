#!/usr/bin/env python3
"""A raw RTSP/1.0 client (RFC 2326) of the engine's guest viewing, written with the standard
library only, that plays the requests a player makes, and the ones a misbehaving peer makes, and
prints what it saw, one fact a line, so that the test compares the whole report.

  rtsp_peer.py HOST:PORT SCENARIO DEVICE [RESUME_FILE]

Scenarios:
  edges     OPTIONS; DESCRIBE of a ".html" path; DESCRIBE of an upper-case ".SDP" path; SETUP of
            the video track interleaved (0-1); SETUP of the audio track asking multicast, then
            interleaved (2-3); PLAY (the RTP-Info line); interleaved media, an OPTIONS answered
            between whole frames; TEARDOWN.
  misbehave a peer that skips steps (PLAY and SETUP before DESCRIBE), repeats DESCRIBE, floods
            OPTIONS in one write, and closes at each step of the exchange.
  stall     DESCRIBE, SETUP and PLAY interleaved, then stops reading while the engine goes on
            sending, until RESUME_FILE exists (at most STALL_SECONDS; the test meanwhile checks
            that the engine serves others); prints "stalled" and closes.
Every wait is bounded; a peer that gets no answer in time says so and goes on.
"""
import os
import socket
import sys
import time

TIMEOUT = 20.0
USER = 'username=u&password=p'
STALL_SECONDS = 90


class Conversation:
    def __init__(self, address):
        host, port = address.rsplit(':', 1)
        self.host = address
        self.sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        self.data = b''
        self.cseq = 0
        self.frames = {}
        self.bad_frames = 0

    def send(self, method, path, headers=()):
        self.cseq += 1
        text = '%s rtsp://%s%s RTSP/1.0\r\nCSeq: %d\r\n' % (method, self.host, path, self.cseq)
        for header in headers:
            text += header + '\r\n'
        self.sock.sendall((text + '\r\n').encode())
        return self.cseq

    def _fill(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError('closed')
        self.data += chunk

    def reply(self, wait=TIMEOUT):
        """The next RTSP reply: (status, headers dict, body); interleaved frames before it are counted."""
        deadline = time.monotonic() + wait
        while True:
            while self.data[:1] == b'$':
                if len(self.data) < 4:
                    break
                length = int.from_bytes(self.data[2:4], 'big')
                if len(self.data) < 4 + length:
                    break
                packet = self.data[4:4 + length]
                if length < 12 or packet[0] >> 6 != 2:
                    self.bad_frames += 1
                self.frames[self.data[1]] = self.frames.get(self.data[1], 0) + 1
                self.data = self.data[4 + length:]
            end = self.data.find(b'\r\n\r\n')
            if self.data[:1] != b'$' and end >= 0:
                head = self.data[:end].decode('latin-1').split('\r\n')
                headers = {}
                for line in head[1:]:
                    name, _, value = line.partition(':')
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get('content-length', '0'))
                while len(self.data) < end + 4 + length:
                    self._fill(deadline)
                body = self.data[end + 4:end + 4 + length].decode('latin-1')
                self.data = self.data[end + 4 + length:]
                return int(head[0].split()[1]), headers, body
            if self.data[:1] not in (b'', b'$') and not self.data.startswith(b'RTSP/'):
                raise ValueError('not RTSP: %r' % self.data[:20])
            self._fill(deadline)

    def media(self, count, wait=TIMEOUT):
        """Reads until count interleaved frames more arrived."""
        target = sum(self.frames.values()) + count
        deadline = time.monotonic() + wait
        while sum(self.frames.values()) < target:
            if self.data[:1] == b'$' and len(self.data) >= 4 and \
                    len(self.data) >= 4 + int.from_bytes(self.data[2:4], 'big'):
                length = int.from_bytes(self.data[2:4], 'big')
                packet = self.data[4:4 + length]
                if length < 12 or packet[0] >> 6 != 2:
                    self.bad_frames += 1
                self.frames[self.data[1]] = self.frames.get(self.data[1], 0) + 1
                self.data = self.data[4 + length:]
                continue
            self._fill(deadline)

    def close(self):
        self.sock.close()


def describe(conv, path):
    cseq = conv.send('DESCRIBE', path + '?' + USER, ['Accept: application/sdp'])
    return cseq, conv.reply()


def fact(text):
    print(text, flush=True)


def edges(address, device):
    conv = Conversation(address)
    cseq = conv.send('OPTIONS', '/')
    status, headers, _ = conv.reply()
    fact('OPTIONS %d cseq %s' % (status, 'echoed' if headers.get('cseq') == str(cseq) else headers.get('cseq')))
    cseq, (status, headers, _) = describe(conv, '/stream/device_%d_camera_1.html' % device)
    fact('html %d cseq %s' % (status, 'echoed' if headers.get('cseq') == str(cseq) else headers.get('cseq')))
    base = '/stream/Device_%d_Camera_1_Mic_1.SDP' % device
    cseq, (status, headers, body) = describe(conv, base)
    fact('upper-case SDP %d cseq %s type %s' % (status, 'echoed' if headers.get('cseq') == str(cseq) else '?',
                                                 headers.get('content-type')))
    fact('sdp tracks %s' % ' '.join(line for line in body.split('\r\n') if line.startswith('a=control:track')))
    fact('video clock %s' % ('90000' if '/90000' in body.split('m=video')[-1] else 'wrong'))
    url = 'rtsp://%s%s' % (address, base)
    cseq = conv.send('SETUP', base + '/trackID=2', ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1'])
    status, headers, _ = conv.reply()
    session = headers.get('session', '').split(';')[0]
    fact('setup video %d transport %s' % (status, headers.get('transport', '').split(';server_port')[0]))
    conv.send('SETUP', base + '/trackID=1', ['Transport: RTP/AVP;multicast;port=6000-6001', 'Session: ' + session])
    status, headers, _ = conv.reply()
    fact('setup multicast %d cseq %s session %s' % (status, 'echoed' if headers.get('cseq') == str(conv.cseq) else '?',
                                                    'kept' if headers.get('session', '').startswith(session) else 'no'))
    # A track number past 32 bits must not wrap round to track 1.
    conv.send('SETUP', base + '/trackID=4294967297', ['Transport: RTP/AVP/TCP;unicast;interleaved=2-3',
                                                      'Session: ' + session])
    status, headers, _ = conv.reply()
    fact('setup track 2^32+1 %d' % status)
    conv.send('SETUP', base + '/trackID=1', ['Transport: RTP/AVP/TCP;unicast;interleaved=2-3', 'Session: ' + session])
    status, headers, _ = conv.reply()
    fact('setup audio %d' % status)
    conv.send('PLAY', base, ['Session: ' + session, 'Range: npt=0.000-'])
    status, headers, _ = conv.reply()
    info = headers.get('rtp-info', '')
    parts = [part.split(';') for part in info.split(',')]
    names = [part[0].replace('url=' + url, '') for part in parts]
    fact('play %d rtp-info %s %s' % (status, ' '.join(names),
                                     'with seq and rtptime' if all(any(p.startswith('seq=') for p in part) and
                                                                   any(p.startswith('rtptime=') for p in part)
                                                                   for part in parts) else 'without values'))
    conv.media(100)
    conv.send('OPTIONS', base, ['Session: ' + session])
    status, headers, _ = conv.reply()
    fact('OPTIONS behind media %d' % status)
    conv.media(20)
    fact('media on channels %s, bad frames %d' % (' '.join(str(c) for c in sorted(conv.frames)), conv.bad_frames))
    cseq = conv.send('TEARDOWN', base, ['Session: ' + session])
    status, headers, _ = conv.reply()
    fact('teardown %d cseq %s session line %s' % (status, 'echoed' if headers.get('cseq') == str(cseq) else '?',
                                                  'present' if 'session' in headers else 'absent'))
    conv.close()


def misbehave(address, device):
    base = '/stream/device_%d_camera_1_mic_1.sdp' % device
    conv = Conversation(address)
    conv.send('PLAY', base)
    fact('play first %d' % conv.reply()[0])
    conv.send('SETUP', base + '/trackID=2', ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1'])
    fact('setup first %d' % conv.reply()[0])
    describe(conv, base)
    _, (status, _, _) = describe(conv, base)
    fact('describe twice %d' % status)
    flood = b''.join(b'OPTIONS rtsp://%s/ RTSP/1.0\r\nCSeq: %d\r\n\r\n' % (address.encode(), 100 + i) for i in range(200))
    conv.sock.sendall(flood)
    answered = 0
    try:
        for _ in range(200):
            if conv.reply()[0] == 200:
                answered += 1
    except (OSError, ValueError) as error:
        fact('flood stopped: %s' % error)
    fact('flood answered %d' % answered)
    conv.close()
    # Closing at each step: after a partial request, after DESCRIBE, after SETUP, after PLAY.
    steps = 0
    for stop in range(4):
        conv = Conversation(address)
        if stop == 0:
            conv.sock.sendall(b'DESCRIBE rtsp://%s%s RTSP/1.0\r\nCSe' % (address.encode(), base.encode()))
        else:
            describe(conv, base)
            if stop >= 2:
                conv.send('SETUP', base + '/trackID=2', ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1'])
                conv.reply()
            if stop >= 3:
                conv.send('PLAY', base)
                conv.reply()
        conv.close()
        steps += 1
    fact('closed at %d steps' % steps)


def stall(address, device, resume):
    base = '/stream/device_%d_camera_1_mic_1.sdp' % device
    conv = Conversation(address)
    conv.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    describe(conv, base)
    conv.send('SETUP', base + '/trackID=2', ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1'])
    conv.reply()
    conv.send('SETUP', base + '/trackID=1', ['Transport: RTP/AVP/TCP;unicast;interleaved=2-3'])
    conv.reply()
    conv.send('PLAY', base)
    fact('play %d' % conv.reply()[0])
    deadline = time.monotonic() + STALL_SECONDS
    while not os.path.exists(resume) and time.monotonic() < deadline:
        time.sleep(0.1)
    fact('stalled')
    conv.close()


if __name__ == '__main__':
    address, scenario, device = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        {'edges': edges, 'misbehave': misbehave, 'stall': stall}[scenario](address, device, *sys.argv[4:])
    except (OSError, ValueError) as error:
        fact('failed: %s' % error)
