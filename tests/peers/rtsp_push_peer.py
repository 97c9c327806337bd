#!/usr/bin/env python3
"""An RTSP server that a stream is pushed to (ANNOUNCE, SETUP, RECORD), written with the standard
library only, which answers as its scenario says and prints every request it read, one line each,
so that a test compares them with the requests it expects.

  rtsp_push_peer.py PORT_FILE SCENARIO RELEASE_FILE

It listens on 127.0.0.1 on a port of the system's choosing, written into PORT_FILE once it listens.
Scenarios:
  accept           every request 200 (the SETUPs name Session "s1x;timeout=60")
  refuse-announce  ANNOUNCE gets 403
  refuse-audio     the SETUP of track 1 gets 461, the rest 200
A conversation ends after the refused ANNOUNCE, or once interleaved RTP came on every channel set
up and RELEASE_FILE exists (it prints "media" and the channels when they all came, and reads on
meanwhile): the peer closes its side and reads on until the engine closes (so a
request that the engine still sends is read). The engine then connects again: the peer refuses the
second conversation's ANNOUNCE, ends it likewise and stops (it listens no more from the second
conversation on). It gives up after 120 s. Lines:
"conversation N"; the request's method and URL with its Authorization, Session and Transport values
("-" when absent) and, for ANNOUNCE, its Content-Type and whether the SDP has an audio and a video
section; "media" and the interleave channels that RTP came on; "closed". OPTIONS requests
(keep-alives) are answered and not printed.
"""
import os
import socket
import sys
import time

DEADLINE = time.monotonic() + 120


class Conversation:
    def __init__(self, sock):
        self.sock = sock
        self.data = b''
        self.channels = set()

    def fill(self):
        if time.monotonic() > DEADLINE:
            raise TimeoutError('peer gave up')
        self.sock.settimeout(max(0.1, DEADLINE - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.data += chunk

    def take(self, count):
        while len(self.data) < count:
            self.fill()
        piece, self.data = self.data[:count], self.data[count:]
        return piece

    def next_request(self, channels_awaited=None):
        """The next request (method, url, headers, body); interleaved frames are counted. None once
        frames arrived on all the channels awaited."""
        while True:
            while not self.data:
                self.fill()
            if self.data[:1] == b'$':
                head = self.take(4)
                self.channels.add(head[1])
                self.take(int.from_bytes(head[2:4], 'big'))
                if channels_awaited is not None and channels_awaited <= self.channels:
                    return None
                continue
            while b'\r\n\r\n' not in self.data:
                self.fill()
            head, self.data = self.data.split(b'\r\n\r\n', 1)
            lines = head.decode('latin-1').split('\r\n')
            method, url, _ = lines[0].split(' ', 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(':')
                headers[name.strip().lower()] = value.strip()
            body = self.take(int(headers.get('content-length', '0')))
            if method == 'OPTIONS':
                self.reply(headers, 200, 'OK')
                continue
            return method, url, headers, body

    def reply(self, headers, code, reason, extra=''):
        self.sock.sendall(('RTSP/1.0 %d %s\r\nCSeq: %s\r\n%s\r\n' %
                           (code, reason, headers.get('cseq', '0'), extra)).encode())


def describe(method, url, headers, body):
    text = '%s %s auth=%s session=%s transport=%s' % (
        method, url, headers.get('authorization', '-'), headers.get('session', '-'),
        headers.get('transport', '-'))
    if method == 'ANNOUNCE':
        sdp = body.decode('latin-1')
        text += ' type=%s audio=%d video=%d' % (headers.get('content-type', '-'),
                                                'm=audio ' in sdp, 'm=video ' in sdp)
    return text


def finish(conversation):
    """Closes this side and reads on until the engine closes: a request it still sends is printed."""
    conversation.sock.shutdown(socket.SHUT_WR)
    conversation.channels = set()
    try:
        while True:
            print(describe(*conversation.next_request()))
    except (EOFError, ConnectionError):
        pass
    print('closed', flush=True)


def serve(conversation, scenario, number, release):
    """Answers one conversation as far as the scenario goes, then finishes it."""
    awaited = {4} if scenario == 'refuse-audio' else {2, 4}
    while True:
        method, url, headers, body = conversation.next_request()
        print(describe(method, url, headers, body), flush=True)
        if method == 'ANNOUNCE':
            if scenario == 'refuse-announce' or number == 2:
                conversation.reply(headers, 403, 'Forbidden')
                return finish(conversation)
            conversation.reply(headers, 200, 'OK')
        elif method == 'SETUP':
            if scenario == 'refuse-audio' and url.endswith('/trackID=1'):
                conversation.reply(headers, 461, 'Unsupported Transport')
            else:
                conversation.reply(headers, 200, 'OK', 'Session: s1x;timeout=60\r\nTransport: %s\r\n' %
                                   headers.get('transport', ''))
        elif method == 'RECORD':
            conversation.reply(headers, 200, 'OK', 'Session: s1x\r\n')
            # Media on the channels awaited; then on until released.
            while conversation.next_request(awaited) is not None:
                pass
            print('media ' + ','.join(str(c) for c in sorted(conversation.channels)), flush=True)
            while not os.path.exists(release):
                conversation.next_request(set())
            return finish(conversation)
        else:
            conversation.reply(headers, 405, 'Method Not Allowed')


def main():
    port_file, scenario, release = sys.argv[1], sys.argv[2], sys.argv[3]
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(4)
    with open(port_file + '.part', 'w') as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + '.part', port_file)
    number = 0
    while True:
        number += 1
        server.settimeout(max(0.1, DEADLINE - time.monotonic()))
        sock, _ = server.accept()
        print('conversation %d' % number, flush=True)
        if number == 2:
            server.close()
        serve(Conversation(sock), scenario, number, release)
        sock.close()
        if number == 2:
            break


if __name__ == '__main__':
    main()
