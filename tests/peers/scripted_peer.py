#!/usr/bin/env python3
"""A scripted peer of the engine, written with the standard library only (socket, struct, zlib,
xml.etree) from the product's byte layouts, so that a fault of the engine cannot hide in it. It
plays the server on UDP (datagram messages in type 18 packets) or a device on TCP (framed packets
and messages), and runs one script per conversation.

  scripted_peer.py [options] SCRIPT

  --udp ADDR:PORT        listen for datagrams there (the server role); every new source address
                         and port is a conversation of its own that runs the script from the start
  --tcp-connect ADDR:PORT  connect there (the device role) and run the script once
  --tcp-listen ADDR:PORT   accept conversations there and run the script on each
  --conversations N      end once N conversations passed the script (default 1)
  --timeout SECONDS      give up (and fail) after this long (default 20)
  --save DIR             write every XML message received to DIR/<n>.xml (n counts from 1)
  --ready FILE           once the socket is bound or connected, write its local port (a port of 0
                         in --udp or --tcp-listen lets the system choose one) into FILE

SCRIPT is a file ('-' for stdin), one step a line; '#' starts a comment. Words are split as a shell
would (quotes keep spaces). Steps:

  expect NAME [KEY=VALUE ...]   the next XML message must have a child named NAME (local name) whose
                                attributes or child elements (local names) hold the values; on UDP
                                the keys flags=0x.. and serial=N check the carrying packet
  await NAME [KEY=VALUE ...]    the same, skipping other XML messages until one matches
  send XML                      sends one message: XML is the record element, which is put inside
                                <tvx:Message xmlns:tvx="urn:talvex:tvx">; on UDP it goes reliably
                                (type 18, flags 0x04 and 0x08 with the last serial received)
  packet TYPE [KEY=VALUE ...]   sends a binary packet built by tests/protocol/binary_packets.py
                                (payload=HEX sets the payload)
  expect-packet TYPE [KEY=VALUE ...]  waits for a binary packet of the type with those fields
  expect-close                  UDP: a type 18 packet with flag 0x02; TCP: the engine closes
  wait-file PATH                waits until the file exists (the test says when to go on); what
                                arrives meanwhile is taken as usual

Received type 18 messages are acknowledged at once (flags 0x08) and pings (type 25) answered with
pongs (type 26) carrying the same token; fragments (flag 0x20) are put together. Each line printed
is "<conversation> <event>"; a conversation ends with "pass" or "FAIL <reason>". The exit code is 0
only when the wanted number of conversations passed.
"""
import argparse
import os
import select
import shlex
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'protocol'))
import binary_packets  # noqa: E402

MAGIC = b'\x01\x2a\x53\xe8'
NAMESPACE = 'urn:talvex:tvx'
FLAG_START, FLAG_END, FLAG_SERIAL, FLAG_ACK, FLAG_MORE = 0x01, 0x02, 0x04, 0x08, 0x20
MESSAGE_HEADER = struct.Struct('<3sBBIIIH')


def local_name(tag):
    return tag.rsplit('}', 1)[-1].split(':')[-1]


def parse_message(text):
    """The record element of a "tvx:Message" text, or None."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return None
    children = list(root)
    return children[0] if local_name(root.tag) == 'Message' and len(children) == 1 else None


def matches(record, wanted):
    values = {local_name(key): value for key, value in record.attrib.items()}
    for child in record:
        values.setdefault(local_name(child.tag), (child.text or '').strip())
    return all(values.get(key) == value for key, value in wanted.items())


def split_pairs(words):
    return dict(word.split('=', 1) for word in words)


def load_script(path):
    text = sys.stdin.read() if path == '-' else open(path, encoding='utf-8').read()
    steps = []
    for line in text.splitlines():
        line = line.split('#', 1)[0].strip() if not line.lstrip().startswith('send ') else line.strip()
        if line:
            verb, _, rest = line.partition(' ')
            steps.append((verb, rest.strip()))
    return steps


class Conversation:
    """One peer of the engine: the script's position and the datagram message state."""

    def __init__(self, name, steps, emit, transmit, udp, save):
        self.name, self.steps, self.emit, self.transmit, self.udp, self.save = name, steps, emit, transmit, udp, save
        self.position, self.serial, self.last_received, self.fragments = 0, 0, 0, b''
        self.result = None
        self.advance()

    def say(self, text):
        self.emit('%s %s' % (self.name, text))

    def finish(self, result):
        if self.result is None:
            self.result = result
            self.say(result)

    def send_packet(self, packet):
        self.transmit(packet if self.udp else MAGIC + struct.pack('<I', len(packet)) + packet)

    def send_message(self, record_xml):
        text = ('<tvx:Message xmlns:tvx="%s">%s</tvx:Message>' % (NAMESPACE, record_xml)).encode()
        if not self.udp:
            self.send_packet(text)
            return
        self.serial += 1
        flags = FLAG_SERIAL | (FLAG_ACK if self.last_received else 0)
        payload = zlib.compress(text)
        self.transmit(MESSAGE_HEADER.pack(b'TVX', 18, 2, flags, self.serial, self.last_received, len(payload))
                      + payload)

    def advance(self):
        """Runs the sending steps up to the next step that waits for the engine."""
        while self.result is None and self.position < len(self.steps):
            verb, rest = self.steps[self.position]
            if verb == 'send':
                self.send_message(rest)
            elif verb == 'packet':
                words = shlex.split(rest)
                values = split_pairs(words[1:])
                payload = bytes.fromhex(values.pop('payload')) if 'payload' in values else None
                fields = {key: int(value, 0) for key, value in values.items()}
                self.send_packet(binary_packets.build(int(words[0]), fields, payload)[0])
            elif verb == 'wait-file':
                if not os.path.exists(shlex.split(rest)[0]):
                    return
            elif verb in ('expect', 'await', 'expect-packet', 'expect-close'):
                return
            else:
                self.finish('FAIL unknown step ' + verb)
                return
            self.say('step %d %s' % (self.position + 1, verb))
            self.position += 1
        if self.result is None:
            self.finish('pass')

    def waiting(self):
        return self.steps[self.position] if self.result is None and self.position < len(self.steps) else None

    def take_message(self, text, carrier):
        if self.save:
            self.save(text)
        record = parse_message(text)
        name = local_name(record.tag) if record is not None else '?'
        kind = record.attrib.get('{%s}Type' % NAMESPACE, '') if record is not None else ''
        self.say('got %s %s %s' % (name, kind, ' '.join('%s=%s' % item for item in carrier.items())))
        step = self.waiting()
        if step is None or step[0] not in ('expect', 'await'):
            return
        words = shlex.split(step[1])
        wanted = split_pairs(words[1:])
        checks = {key: wanted.pop(key) for key in ('flags', 'serial') if key in wanted}
        ok = (record is not None and local_name(record.tag) == words[0] and matches(record, wanted)
              and all(int(value, 0) == carrier.get(key) for key, value in checks.items()))
        if ok:
            self.say('step %d %s' % (self.position + 1, step[0]))
            self.position += 1
            self.advance()
        elif step[0] == 'expect':
            self.finish('FAIL step %d wanted %s, got %s' % (self.position + 1, step[1], text.decode(errors='replace')))

    def take_packet(self, packet):
        """A binary packet from the engine (a datagram, or a frame's payload that is no XML text)."""
        ptype = packet[3] if len(packet) > 4 else -1
        if self.udp and ptype == 18 and len(packet) >= MESSAGE_HEADER.size:
            _, _, _, flags, serial, _, length = MESSAGE_HEADER.unpack_from(packet)
            payload = packet[MESSAGE_HEADER.size:MESSAGE_HEADER.size + length]
            if flags & FLAG_END:
                self.say('got end')
                step = self.waiting()
                if step is not None and step[0] == 'expect-close':
                    self.say('step %d expect-close' % (self.position + 1))
                    self.position += 1
                    self.advance()
                return
            if flags & FLAG_SERIAL:
                repeat = serial == self.last_received
                self.last_received = serial
                self.transmit(MESSAGE_HEADER.pack(b'TVX', 18, 2, FLAG_ACK, self.serial + 1, serial, 0))
                if repeat:
                    return
            if not payload:
                return
            self.fragments += payload
            if flags & FLAG_MORE:
                return
            collected, self.fragments = self.fragments, b''
            self.take_message(zlib.decompress(collected), {'flags': flags, 'serial': serial})
            return
        if ptype == 13 and len(packet) >= 7:
            (length,) = struct.unpack_from('<H', packet, 5)
            self.take_message(zlib.decompress(packet[7:7 + length]), {'flags': 0})
            return
        if ptype == 25:
            self.send_packet(packet[:3] + bytes([26]) + packet[4:])
        fields = binary_packets.decode(packet)
        self.say('got packet ' + fields)
        step = self.waiting()
        if step is not None and step[0] == 'expect-packet':
            words = shlex.split(step[1])
            have = split_pairs(fields.split())
            if have.get('type') == words[0] and all(have.get(k) == v for k, v in split_pairs(words[1:]).items()):
                self.say('step %d expect-packet' % (self.position + 1))
                self.position += 1
                self.advance()

    def take_frame(self, payload):
        if payload[:3] == b'TVX':
            self.take_packet(payload)
        elif payload[:1] == b'<':
            self.take_message(payload, {})
        else:
            self.take_message(zlib.decompress(payload), {})

    def take_close(self):
        step = self.waiting()
        if step is not None and step[0] == 'expect-close':
            self.say('step %d expect-close' % (self.position + 1))
            self.position += 1
            self.advance()
        else:
            self.finish('FAIL closed by the engine')


def address(text):
    host, _, port = text.rpartition(':')
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--udp', type=address)
    mode.add_argument('--tcp-connect', type=address)
    mode.add_argument('--tcp-listen', type=address)
    parser.add_argument('--conversations', type=int, default=1)
    parser.add_argument('--timeout', type=float, default=20)
    parser.add_argument('--save')
    parser.add_argument('--ready')
    parser.add_argument('script')
    options = parser.parse_args()
    steps = load_script(options.script)
    emit = lambda text: print(text, flush=True)  # noqa: E731
    saved = [0]

    def save(text):
        if options.save:
            saved[0] += 1
            with open(os.path.join(options.save, '%d.xml' % saved[0]), 'wb') as out:
                out.write(text)

    conversations, streams = {}, {}
    if options.udp:
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(options.udp)
    elif options.tcp_listen:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(options.tcp_listen)
        server.listen(8)
    else:
        server = None
        client = socket.create_connection(options.tcp_connect, timeout=options.timeout)
        streams[client] = b''
    if options.ready:
        with open(options.ready + '.part', 'w') as out:
            out.write('%d\n' % (server or client).getsockname()[1])
        os.rename(options.ready + '.part', options.ready)

    def open_stream(sock, name):
        streams[sock] = b''
        conversations[sock] = Conversation(name, steps, emit, sock.sendall, False, save)

    if server is None:
        open_stream(client, '%s:%d' % client.getpeername())
    deadline = time.monotonic() + options.timeout
    while time.monotonic() < deadline:
        passed = sum(1 for c in conversations.values() if c.result == 'pass')
        if passed >= options.conversations:
            break
        if any(c.result and c.result != 'pass' for c in conversations.values()):
            break
        for conversation in list(conversations.values()):
            step = conversation.waiting()
            if step is not None and step[0] == 'wait-file':
                conversation.advance()
        readable, _, _ = select.select(([server] if server else []) + list(streams), [], [], 0.2)
        for sock in readable:
            if sock is server and options.udp:
                data, source = server.recvfrom(65536)
                if source not in conversations:
                    conversations[source] = Conversation(
                        '%s:%d' % source, steps, emit, lambda d, s=source: server.sendto(d, s), True, save)
                conversations[source].take_packet(data)
            elif sock is server:
                accepted, source = server.accept()
                open_stream(accepted, '%s:%d' % source)
            else:
                data = sock.recv(65536)
                if not data:
                    del streams[sock]
                    conversations[sock].take_close()
                    continue
                streams[sock] += data
                while len(streams[sock]) >= 8:
                    buffered = streams[sock]
                    if buffered[:4] != MAGIC:
                        conversations[sock].finish('FAIL bad frame ' + buffered[:8].hex())
                        break
                    (length,) = struct.unpack_from('<I', buffered, 4)
                    if len(buffered) < 8 + length:
                        break
                    streams[sock] = buffered[8 + length:]
                    conversations[sock].take_frame(buffered[8:8 + length])
    for conversation in conversations.values():
        if conversation.result is None:
            conversation.finish('FAIL timed out at step %d' % (conversation.position + 1))
    passed = sum(1 for c in conversations.values() if c.result == 'pass')
    emit('passed %d of %d' % (passed, options.conversations))
    return 0 if passed >= options.conversations else 1


if __name__ == '__main__':
    sys.exit(main())
