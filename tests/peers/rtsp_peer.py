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
            that the engine serves others); prints "stalled", then reads again and checks every
            interleaved frame that follows until STALL_CHECK_FRAMES whole frames arrived or the
            check's time ran out with at least STALL_MIN_FRAMES (the socket's small receive buffer
            keeps the engine dropping packets for it, so how many arrive in time depends on the
            machine's pace; that they are whole does not); prints "closed" last.
  requests  OPTIONS, SETUP (no session yet), OPTIONS and OPTIONS on one conversation, then OPTIONS
            on another; the status of each answer.
  multicast SETUP of both tracks for multicast (the video one naming a destination and ports of its
            own, which the engine must ignore), joins the groups and ports the answers name,
            PLAY, and counts the RTP packets each group port receives; then a stream name that
            refuses multicast gets 461. Run where 224.0.0.0/4 is routed to loopback.
Every wait is bounded; a peer that gets no answer in time says so and goes on.
"""
import os
import socket
import sys
import time

TIMEOUT = 20.0
USER = 'username=u&password=p'
STALL_SECONDS = 90
STALL_CHECK_FRAMES = 1500
STALL_MIN_FRAMES = 200
GROUP_PACKETS = 20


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
    # Once it reads again, whatever the engine kept or sends next must be whole interleaved frames:
    # '$', a channel the SETUPs named, a length, and that many bytes of an RTP packet.
    whole = 0
    broken = ''
    deadline = time.monotonic() + 3 * TIMEOUT
    try:
        while whole < STALL_CHECK_FRAMES and not broken:
            if len(conv.data) < 4 or len(conv.data) < 4 + int.from_bytes(conv.data[2:4], 'big'):
                conv._fill(deadline)
                continue
            length = int.from_bytes(conv.data[2:4], 'big')
            packet = conv.data[4:4 + length]
            if conv.data[:1] != b'$' or conv.data[1] not in (0, 2) or length < 12 or packet[0] >> 6 != 2:
                broken = 'frame %d broken: %r' % (whole, conv.data[:16])
            whole += 1
            conv.data = conv.data[4 + length:]
    except socket.timeout as error:
        if whole < STALL_MIN_FRAMES:
            broken = 'after %d frames: %s' % (whole, error)
    except (OSError, ValueError) as error:
        broken = 'after %d frames: %s' % (whole, error)
    fact('frames after reading again whole' if not broken else broken)
    conv.close()
    fact('closed')


def requests(address, device):
    path = '/stream/device_%d_camera_1.sdp' % device
    for methods in (['OPTIONS', 'SETUP', 'OPTIONS', 'OPTIONS'], ['OPTIONS']):
        conv = Conversation(address)
        for method in methods:
            conv.send(method, path)
            fact('%s %d' % (method, conv.reply()[0]))
        conv.close()


def group_port(headers):
    """The (group, port) a multicast SETUP answer names, or None."""
    values = dict(part.split('=', 1) for part in headers.get('transport', '').split(';') if '=' in part)
    if 'destination' not in values or 'port' not in values:
        return None
    return values['destination'], int(values['port'].split('-')[0])


def join(group, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((group, port))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(group) + socket.inet_aton('127.0.0.1'))
    return sock


def multicast(address, device):
    base = '/stream/device_%d_camera_1_mic_1.sdp' % device
    conv = Conversation(address)
    # A port of the client's own choosing, on its own address: nothing may go there.
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind(('127.0.0.1', 0))
    foreign_port = foreign.getsockname()[1]
    describe(conv, base)
    conv.send('SETUP', base + '/trackID=2', ['Transport: RTP/AVP;multicast;destination=127.0.0.1;port=%d-%d'
                                             % (foreign_port, foreign_port + 1)])
    status, headers, _ = conv.reply()
    session = headers.get('session', '').split(';')[0]
    fact('setup video %d %s' % (status, headers.get('transport')))
    video = group_port(headers)
    conv.send('SETUP', base + '/trackID=1', ['Transport: RTP/AVP;multicast', 'Session: ' + session])
    status, headers, _ = conv.reply()
    fact('setup audio %d %s' % (status, headers.get('transport')))
    audio = group_port(headers)
    if video is None or audio is None:
        fact('no group named')
        return
    sockets = {'video': join(*video), 'audio': join(*audio)}
    conv.send('PLAY', base, ['Session: ' + session])
    fact('play %d' % conv.reply()[0])
    counts = {'video': 0, 'audio': 0}
    deadline = time.monotonic() + TIMEOUT
    while min(counts.values()) < GROUP_PACKETS and time.monotonic() < deadline:
        for name, sock in sockets.items():
            sock.settimeout(0.05)
            try:
                packet = sock.recv(65536)
            except socket.timeout:
                continue
            if len(packet) >= 12 and packet[0] >> 6 == 2:
                counts[name] += 1
    fact('group packets: video %s, audio %s' % tuple('enough' if counts[name] >= GROUP_PACKETS else counts[name]
                                                     for name in ('video', 'audio')))
    foreign.setblocking(False)
    try:
        foreign.recv(65536)
        fact('the named port got media')
    except BlockingIOError:
        fact('the named port got nothing')
    conv.send('TEARDOWN', base, ['Session: ' + session])
    fact('teardown %d' % conv.reply()[0])
    conv.close()
    refused = '/stream/device_%d_camera_1_mic_1_no_multicast.sdp' % device
    conv = Conversation(address)
    describe(conv, refused)
    conv.send('SETUP', refused + '/trackID=2', ['Transport: RTP/AVP;multicast'])
    fact('no_multicast setup %d' % conv.reply()[0])
    conv.close()


if __name__ == '__main__':
    address, scenario, device = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        {'edges': edges, 'misbehave': misbehave, 'stall': stall, 'multicast': multicast,
         'requests': requests}[scenario](address, device, *sys.argv[4:])
    except (OSError, ValueError) as error:
        fact('failed: %s' % error)
