#!/usr/bin/env python3
"""A fake FCM XMPP connection server for the push client's tests: TLS 1.0 (Python's ssl module,
AES128-SHA at security level 0), the XMPP stream with SASL PLAIN and resource binding, then FCM's
data messages: every downstream message is acknowledged, and the message's "data" member "fake"
tells the fake what else to do (the test drives the fake through the client it tests):

  "receipt"            a delivery receipt follows the ack
  "nack:ERROR"         a nack with that error instead of the ack
  "upstream"           an upstream message with "category" and "data" {"query": "x"}, id "up-1"
  "upstream-bare"      an upstream message without "category"
  "draining"           a CONNECTION_DRAINING control message; the stream closes once LOG.close exists
  "close"              "</stream:stream>" and the connection closed
  "raw:TEXT"           TEXT sent as it stands (TEXT "BIG" is a stanza of more than 1 MiB)

With --pong a "Ping" data message is answered as the device would: an upstream message whose data is
{"response": "Pong", "device_id": the ping's}. With --stale-token TOKEN the pings to TOKEN are
answered too, but from another token ("old-" and TOKEN), as a device that registered again would.

  fcm_server_peer.py --cert PEM --key PEM --log FILE [--connections N] [--sender ID --key-text KEY]
                     [--success-empty] [--bind-error] [--pong] [--stale-token TOKEN] [--bench N]
                     [--timeout SECONDS]

--timeout bounds each wait for a connection or for the client's next bytes (60 s by default).
Prints "port <n>" once it listens on 127.0.0.1. Each event is one JSON line in the log file:
{"conn": n, "event": "auth"|"bound"|"message"|"stream-end"|"closed", ...}; "auth" says whether the
SASL identity and key were the expected ones (the key itself is not logged). A bind request without an
id, or any with --bind-error, is answered with an error, as XMPP servers do. With --bench N the
fake only counts data messages, prints "received <n>" after N of them, and closes the connection at
the client's "</stream:stream>".
"""
import argparse
import base64
import json
import os
import re
import socket
import ssl
import sys
import time
import warnings

SASL = 'urn:ietf:params:xml:ns:xmpp-sasl'
BIND = 'urn:ietf:params:xml:ns:xmpp-bind'
STREAM_HEADER = ("<?xml version='1.0'?><stream:stream from='{domain}' id='s{conn}' version='1.0' "
                 "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>")


class Connection:
    def __init__(self, sock, number, options, log):
        self.sock = sock
        self.number = number
        self.options = options
        self.log = log
        self.buffer = b''
        self.position = 0
        self.domain = 'fcm.test'

    def record(self, event, **fields):
        fields.update(conn=self.number, event=event)
        self.log.write(json.dumps(fields) + '\n')
        self.log.flush()

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def read_until(self, pattern):
        """The first match of the pattern in what the client sent, consumed; None when it closed."""
        expression = re.compile(pattern, re.S)
        while True:
            match = expression.search(self.buffer, self.position)
            if match:
                self.position = match.end()
                if self.position > 1 << 20:
                    self.buffer = self.buffer[self.position:]
                    self.position = 0
                return match
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def stream_header(self):
        match = self.read_until(rb'<stream:stream[^>]*>')
        if match is None:
            return False
        to = re.search(rb'to="([^"]*)"', match.group(0))
        self.domain = to.group(1).decode() if to else ''
        self.send(STREAM_HEADER.format(domain=self.domain, conn=self.number))
        return True

    def gcm(self, body):
        return "<message id=''><gcm xmlns='google:mobile:data'>%s</gcm></message>" % (
            json.dumps(body).replace('&', '&amp;').replace('<', '&lt;'))

    def run(self):
        if not self.stream_header():
            return
        self.send("<stream:features><mechanisms xmlns='%s'><mechanism>X-OAUTH2</mechanism>"
                  "<mechanism>PLAIN</mechanism></mechanisms></stream:features>" % SASL)
        auth = self.read_until(rb'<auth[^>]*>([^<]*)</auth>')
        if auth is None:
            return
        plain = base64.b64decode(auth.group(1))
        parts = plain.split(b'\0')
        identity = parts[1].decode() if len(parts) == 3 else ''
        expected = '%s@%s' % (self.options.sender, self.domain)
        good = len(parts) == 3 and parts[0] == b'' and identity == expected and \
            parts[2].decode() == self.options.key_text
        self.record('auth', identity=identity, good=good)
        if not good:
            self.send("<failure xmlns='%s'><not-authorized/></failure>" % SASL)
            self.read_until(rb'</stream:stream>')
            return
        self.send("<success xmlns='%s'/>" % SASL if self.options.success_empty
                  else "<success xmlns='%s'></success>" % SASL)
        if not self.stream_header():
            return
        self.send("<stream:features><bind xmlns='%s'/></stream:features>" % BIND)
        bind = self.read_until(rb'<iq[^>]*>.*?</iq>')
        if bind is None:
            return
        if self.options.bind_error or b' id=' not in bind.group(0):
            self.send("<iq type='error'><bind xmlns='%s'/><error type='modify'><bad-request "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % BIND)
            self.read_until(rb'</stream:stream>')
            self.record('stream-end')
            return
        self.send("<iq type='result'><bind xmlns='%s'><jid>%s@%s/r%d</jid></bind></iq>" % (
            BIND, self.options.sender, self.domain, self.number))
        self.record('bound')
        received = 0
        while True:
            match = self.read_until(rb'<message[^>]*><gcm[^>]*>(.*?)</gcm></message>|</stream:stream>')
            if match is None:
                self.record('closed')
                return
            if match.group(0) == b'</stream:stream>':
                self.record('stream-end')
                if self.options.bench:
                    return
                continue
            text = match.group(1).decode().replace('&lt;', '<').replace('&gt;', '>') \
                .replace('&quot;', '"').replace('&apos;', "'").replace('&amp;', '&')
            message = json.loads(text)
            if self.options.bench:
                received += 1
                if received == self.options.bench:
                    print('received %d' % received, flush=True)
                continue
            self.record('message', json=message)
            if message.get('message_type') == 'ack':
                continue
            self.react(message)

    def react(self, message):
        token = message.get('to', '')
        message_id = message.get('message_id', '')
        data = message.get('data') or {}
        stale = token == self.options.stale_token
        if (self.options.pong or stale) and isinstance(data, dict) and data.get('query') == 'Ping':
            # The device's answer comes upstream as its own message.
            self.send(self.gcm({'from': token, 'message_id': message_id, 'message_type': 'ack'}))
            sender = 'old-' + token if stale else token
            self.send(self.gcm({'from': sender, 'message_id': 'pong-' + message_id, 'category': 'com.example',
                                'data': {'response': 'Pong', 'device_id': data.get('device_id', '')}}))
            return
        command = data.get('fake', '') if isinstance(data, dict) else ''
        if command.startswith('nack:'):
            self.send(self.gcm({'from': token, 'message_id': message_id, 'message_type': 'nack',
                                'error': command[5:], 'error_description': 'by the fake'}))
            return
        self.send(self.gcm({'from': token, 'message_id': message_id, 'message_type': 'ack'}))
        if command == 'receipt':
            self.send(self.gcm({'from': 'gcm.googleapis.com', 'message_id': 'dr2:' + message_id,
                                'message_type': 'receipt', 'category': 'com.example',
                                'data': {'message_status': 'MESSAGE_SENT_TO_DEVICE'}}))
        elif command == 'upstream':
            self.send(self.gcm({'from': token, 'message_id': 'up-1', 'category': 'com.example',
                                'data': {'query': 'x'}}))
        elif command == 'upstream-bare':
            self.send(self.gcm({'from': token, 'message_id': 'up-2', 'data': {'query': 'y'}}))
        elif command == 'draining':
            self.send(self.gcm({'message_type': 'control', 'control_type': 'CONNECTION_DRAINING',
                                'from': 'gcm.googleapis.com'}))
            # The stream closes once the test says so (it creates LOG.close), as FCM's does later on.
            for _ in range(int(self.options.timeout * 20)):
                if os.path.exists(self.options.log + '.close'):
                    break
                time.sleep(0.05)
            self.send('</stream:stream>')
            self.sock.shutdown(socket.SHUT_RDWR)
            raise ConnectionResetError('closed by the fake after draining')
        elif command == 'close':
            self.send('</stream:stream>')
            self.sock.shutdown(socket.SHUT_RDWR)
            raise ConnectionResetError('closed by the fake')
        elif command == 'raw:BIG':
            self.send("<message><gcm xmlns='google:mobile:data'>" + 'x' * (1024 * 1024 + 16) +
                      '</gcm></message>')
        elif command.startswith('raw:'):
            self.send(command[4:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--cert', required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--log', required=True)
    parser.add_argument('--connections', type=int, default=1)
    parser.add_argument('--sender', default='1234567')
    parser.add_argument('--key-text', default='test-server-key')
    parser.add_argument('--success-empty', action='store_true')
    parser.add_argument('--bind-error', action='store_true')
    parser.add_argument('--pong', action='store_true')
    parser.add_argument('--stale-token', default=None)
    parser.add_argument('--bench', type=int, default=0)
    parser.add_argument('--timeout', type=float, default=60)
    options = parser.parse_args()
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', DeprecationWarning)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
    context.set_ciphers('AES128-SHA:@SECLEVEL=0')
    context.load_cert_chain(options.cert, options.key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(4)
    listener.settimeout(options.timeout)
    print('port %d' % listener.getsockname()[1], flush=True)
    with open(options.log, 'a') as log:
        for number in range(1, options.connections + 1):
            try:
                raw, _ = listener.accept()
            except socket.timeout:
                return 1
            raw.settimeout(options.timeout)
            try:
                with context.wrap_socket(raw, server_side=True) as sock:
                    Connection(sock, number, options, log).run()
            except (OSError, ssl.SSLError, ValueError) as error:
                log.write(json.dumps({'conn': number, 'event': 'closed', 'why': str(error)}) + '\n')
                log.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
