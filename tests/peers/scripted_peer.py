#!/usr/bin/env python3
"""A scripted peer of the engine, written with the standard library only (socket, struct, zlib,
xml.etree) from the product's byte layouts, so that a fault of the engine cannot hide in it. It
plays the server on UDP (datagram messages in type 18 packets) or a device on TCP (framed packets
and messages), and runs one script per conversation.

  scripted_peer.py [options] SCRIPT

  --udp ADDR:PORT        listen for datagrams there (the server role); every new source address
                         and port is a conversation of its own that runs the script from the start
  --tcp-connect ADDR:PORT  connect there (the device role) and run the script once
  --tcp-nodelay          with --tcp-connect: send each write at once (TCP_NODELAY), as a live
                         device does, instead of holding small writes until earlier ones are
                         acknowledged
  --tcp-listen ADDR:PORT   accept conversations there and run the script on each
  --udp-connect ADDR:PORT  send datagrams there (the client role on UDP) and run the script once;
                         the first message sent carries the session start flag 0x01
  --stream-connect ADDR:PORT  open a reliable packet stream there (the client role: Client Start
                         until Server Start, numbered Data packets each acknowledged by number,
                         lost ones sent again) and run the script once over it as over TCP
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
  send-data HEX XML             as send, with the bytes of HEX attached behind the text and one
                                zero byte (how a record carries its DataSize bytes)
  packet TYPE [KEY=VALUE ...]   sends a binary packet built by tests/protocol/binary_packets.py
                                (payload=HEX sets the payload; ids, list32 and list64 take numbers
                                separated by commas, ids= an empty list)
  expect-packet TYPE [KEY=VALUE ...]  waits for a binary packet of the type with those fields
  expect-close                  UDP: a type 18 packet with flag 0x02; TCP: the engine closes
  raw HEX                       sends the bytes as they stand (one datagram on UDP)
  datagram ADDR:PORT TYPE [KEY=VALUE ...]  sends a binary packet as one datagram from a socket of
                                its own (on TCP too: a connection token's test packet); answers
                                to it are not read
  close                         TCP: closes this side of the conversation (its script then ends)
  stream FILE [KEY=VALUE ...]   sends an H.264 Annex-B file as media packets (type 1) paced by
                                frames: each NAL unit (with its start code) in pieces of at most
                                chunk bytes (default 1400), flags 1 on a frame's first and 2 on its
                                last piece, sequence numbers from 1, timestamps 40 ms apart from
                                timestamp=T (default 1000000). Keys: device, channel, chunk,
                                interval (ms between frames, default 40), loss (a share of packets
                                not sent, default 0), reorder (a share of packets sent after their
                                successor, default 0), seed (default 1); the first packet is never
                                lost nor sent late, the last never lost. Lost packets are sent when
                                the engine asks for them with type 41; the step ends when every
                                packet was sent once (prints "streamed N dropped D reordered R")
                                Two more keys make a live device of it (loss and reorder then do
                                not apply): audio=FILE sends an ADTS AAC file beside the video as
                                type 2 packets (one frame each, flags 3) on channel audiochannel
                                (default 0), paced by its sample rate; repeat=N plays the media N
                                times in a row with numbers and timestamps going on (0: until the
                                time-out); timesync=1 first sends the device's timestamp pair (a
                                "Device Timestamp Sync" monitor message: the stream's timestamp
                                now and this machine's clock in NTP form), so that a viewer whose
                                time server is this machine's clock knows each frame's age.
                                Packets are then built as they fall due and the newest
                                4096 video packets are kept for type 41 requests. With
                                stoppable=1 (a live stream) the step ends, as a camera stops, when
                                a "Stop Streaming" command for its video channel arrives (prints
                                "stopped by command"). progress=FILE (a live stream) keeps in FILE
                                how many video frames have left so far, rewritten whole after each
                                frame's last piece (so a test knows the newest frame sent).
                                sent=FILE (a live stream) appends "<sequence> <before> <after>
                                <last>" to FILE for every video packet: the clock (CLOCK_REALTIME,
                                nanoseconds) read just before the packet's send and again once the
                                send returned, and 1 when it is its frame's last piece (else 0),
                                written out after each round of sending (so a benchmark knows when
                                each packet left and how long the device itself took to send it).
                                mirror=HOST:PORT (a live stream) also sends each video packet, once
                                its own send returned, as one datagram to HOST:PORT: the same
                                device's packets on a trip without the peer it streams to, timed
                                from the same <before>.
                                keyflags=N (default 0) adds N to the flags of every piece of a
                                frame that holds an IDR slice (HEVC: an IRAP one), as a camera
                                marks its key frames (0x18: key frame and switch point).
                                Three more keys make a receiver-paced stream of it (loss and
                                reorder then do not apply): codec=hevc cuts HEVC frames (also in a
                                live stream),
                                sequence=N numbers from N, credit=FILE lets frame n (from 0 in this
                                step) leave only once FILE holds a number above n (the test writes
                                how many frames it takes, so a slow receiver never loses one).
                                FILE '-' (with audio=FILE) streams the audio alone;
                                audiocredit=FILE lets audio frame n (from 0) leave only once FILE
                                holds a number above n (the test says how far the receiver got).
  fetch FILE SIZE DROP XML      receives a stored file of SIZE bytes into FILE: sends XML (a request
                                record as in send, in which {offset} stands for the first byte still
                                missing), takes file blocks (14, or 15 with their id list), checks
                                each block's CRC-32 and acknowledges it (37, with the block's id
                                list and token, device 0); after each "blocks sent" (24 or 23), and
                                after a second without a block, it sends XML again from the first
                                gap. DROP > 0 loses every DROP-th block and, shifted, acknowledgement
                                the first time its block comes (0: no loss); a file transfer error
                                (22) fails the step. Prints "fetched B bytes in R requests, dropped
                                D" once the file is whole
  serve SECONDS                 keeps answering type 41 requests for that long, then goes on
  wait-file PATH                waits until the file exists (the test says when to go on); what
                                arrives meanwhile is taken as usual
  save-packets TYPE FILE [count=N] [frames=N] [KEY=VALUE ...]  waits for binary packets of the
                                type with those fields and appends their payloads to FILE, until N
                                packets came (count) or their payloads hold N whole ADTS frames
                                (frames); prints "saved sequence=S flags=F bytes=B" for each

In the words of send, packet and raw, ${NAME} stands for the last value of NAME (an attribute or
child element, by local name) in the XML messages received so far on the conversation.

Type 41 requests for packets of a stream step are answered with those packets (prints "resent
SEQUENCE"). Received type 18 messages are acknowledged at once (flags 0x08) and pings (type 25) answered with
pongs (type 26) carrying the same token; fragments (flag 0x20) are put together. A maintenance message
"Test Message" is answered with "Test Message Received" whatever the step, so an idle peer stays. Each line printed
is "<conversation> <event>"; a conversation ends with "pass" or "FAIL <reason>". The exit code is 0
only when the wanted number of conversations passed.
"""
import argparse
import os
import random
import re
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
LIST_FIELDS = ('ids', 'list32', 'list64')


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


def h264_pieces(data, chunk, hevc=False, key_flags=0):
    """(payload, flags, frame number) of every piece of an Annex-B stream (H.264, or HEVC with
    hevc). A frame is an access unit: it ends before a unit that begins the next picture, that is a
    slice whose first macroblock (first segment flag in HEVC) says so, or a parameter set, SEI or
    delimiter, once a slice was seen. A picture cut into several slices is one frame. Every piece
    of a frame that holds an IDR slice (HEVC: an IRAP one) also carries key_flags."""
    starts, position = [], 0
    while True:
        found = data.find(b'\x00\x00\x01', position)
        if found < 0:
            break
        starts.append(found - 1 if found > 0 and data[found - 1] == 0 else found)
        position = found + 3
    units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    frames, current, has_slice, keys, key = [], [], False, [], False
    for unit in units:
        body = unit.find(b'\x00\x00\x01') + 3
        header = unit[body] if 0 < body < len(unit) else 0
        # The slice header's first bit: first_mb_in_slice 0 (an Exp-Golomb 1), or HEVC's
        # first_slice_segment_in_pic_flag after its two-byte unit header.
        first = body + (2 if hevc else 1)
        starts_picture = first < len(unit) and unit[first] & 0x80
        if hevc:
            kind = (header >> 1) & 0x3F
            is_slice, leader = kind < 32, kind in (32, 33, 34, 35, 39)
        else:
            kind = header & 0x1F
            is_slice, leader = kind in (1, 5), kind in (6, 7, 8, 9)
        if has_slice and ((is_slice and starts_picture) or leader):
            frames.append(b''.join(current))
            keys.append(key)
            current, has_slice, key = [], False, False
        current.append(unit)
        has_slice = has_slice or is_slice
        key = key or (16 <= kind <= 23 if hevc else kind == 5)
    if current:
        frames.append(b''.join(current))
        keys.append(key)
    pieces = []
    for number, frame in enumerate(frames):
        parts = [frame[i:i + chunk] for i in range(0, len(frame), chunk)] or [b'']
        for index, part in enumerate(parts):
            flags = (1 if index == 0 else 0) | (2 if index == len(parts) - 1 else 0)
            flags |= key_flags if keys[number] else 0
            pieces.append((part, flags, number))
    return pieces


class Streamer:
    """The packets of one stream step, their sending times, and what was held back."""
    # Whether the loss and reorder keys apply (a receiver-paced stream sends every packet in order).
    HOLDS_BACK = True

    def __init__(self, words):
        values = split_pairs(words[1:])
        with open(words[0], 'rb') as media:
            data = media.read()
        self.device = int(values.get('device', '1'), 0)
        self.channel = int(values.get('channel', '0'), 0)
        interval = int(values.get('interval', '40'), 0) / 1000.0
        start = int(values.get('timestamp', '1000000'), 0)
        first = int(values.get('sequence', '1'), 0)
        pieces = h264_pieces(data, int(values.get('chunk', '1400'), 0), values.get('codec') == 'hevc',
                             int(values.get('keyflags', '0'), 0))
        rng = random.Random(int(values.get('seed', '1'), 0))
        loss, reorder = float(values.get('loss', '0')), float(values.get('reorder', '0'))
        if not self.HOLDS_BACK:
            loss = reorder = 0
        self.packets, schedule = {}, []
        now = time.monotonic()
        for sequence, (payload, flags, frame) in enumerate(pieces, first):
            fields = {'device': self.device, 'channel': self.channel, 'sequence': sequence, 'flags': flags,
                      'timestamp': start + frame * int(interval * 1000000)}
            self.packets[sequence] = binary_packets.build(1, fields, payload)[0]
            schedule.append((now + frame * interval, frame, sequence))
        # The first packet leaves first and the last is always sent: a receiver cannot notice a
        # loss before its first packet or after its last one.
        self.dropped = {sequence for _, _, sequence in schedule[1:-1] if rng.random() < loss}
        # A reordered packet leaves after its successor.
        self.reordered = 0
        for i in range(1, len(schedule) - 1):
            if rng.random() < reorder and schedule[i][2] not in self.dropped:
                (ta, fa, a), (tb, fb, b) = schedule[i], schedule[i + 1]
                schedule[i], schedule[i + 1] = (ta, fb, b), (tb, fa, a)
                self.reordered += 1
        self.schedule = schedule
        self.position = 0

    def due(self):
        """The packets whose time has come (the held-back ones left out)."""
        out, now = [], time.monotonic()
        while self.position < len(self.schedule) and self.schedule[self.position][0] <= now:
            sequence = self.schedule[self.position][2]
            if sequence not in self.dropped:
                out.append(self.packets[sequence])
            self.position += 1
        return out

    def finished(self):
        return self.position >= len(self.schedule)


def adts_frames(data):
    """The ADTS frames of an AAC file and their sample rate (each frame holds 1024 samples)."""
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    frames, position, rate = [], 0, 0
    while position + 7 <= len(data):
        if data[position] != 0xFF or data[position + 1] & 0xF6 != 0xF0:
            raise ValueError('no ADTS frame at byte %d' % position)
        length = ((data[position + 3] & 0x03) << 11) | (data[position + 4] << 3) | (data[position + 5] >> 5)
        index = (data[position + 2] >> 2) & 0x0F
        if length < 7 or index >= len(rates):
            raise ValueError('bad ADTS header at byte %d' % position)
        rate = rate or rates[index]
        frames.append(data[position:position + length])
        position += length
    return frames, rate


class LiveStreamer:
    """A stream step with audio or repeats: video and audio packets built as they fall due, with
    numbers and timestamps going on from one round of the media to the next."""
    KEEP = 4096

    def __init__(self, words):
        values = split_pairs(words[1:])
        data = b''
        if words[0] != '-':
            with open(words[0], 'rb') as media:
                data = media.read()
        self.device = int(values.get('device', '1'), 0)
        self.channel = int(values.get('channel', '0'), 0)
        self.audio_channel = int(values.get('audiochannel', '0'), 0)
        self.interval = int(values.get('interval', '40'), 0) / 1000.0
        self.start = int(values.get('timestamp', '1000000'), 0)
        self.repeat = int(values.get('repeat', '1'), 0)
        self.pieces = h264_pieces(data, int(values.get('chunk', '1400'), 0), values.get('codec') == 'hevc',
                                  int(values.get('keyflags', '0'), 0))
        self.round = (self.pieces[-1][2] + 1) * self.interval if self.pieces else 0
        self.audio, self.audio_step, self.audio_credit = [], 0, values.get('audiocredit')
        if 'audio' in values:
            with open(values['audio'], 'rb') as media:
                frames, rate = adts_frames(media.read())
            self.audio_step = 1024.0 / rate if rate else 0
            # One round of audio is as long as one of video (without video, as the audio file).
            self.round = self.round or len(frames) * self.audio_step
            self.audio = [frame for index, frame in enumerate(frames) if index * self.audio_step < self.round]
        self.packets, self.dropped, self.reordered = {}, set(), 0
        self.video_position = self.audio_position = 0
        self.stoppable, self.stopped = values.get('stoppable') == '1', False
        self.timesync = values.get('timesync') == '1'
        self.progress, self.frames_sent, self.frames_written = values.get('progress'), 0, 0
        self.sent_log = open(values['sent'], 'w') if 'sent' in values else None
        self.mirror, self.mirror_socket = None, None
        if 'mirror' in values:
            host, _, port = values['mirror'].rpartition(':')
            self.mirror = (host, int(port))
            self.mirror_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.began = time.monotonic()

    def timesync_message(self):
        """The device's timestamp pair for now: the stream's timestamp and the NTP time (32.32, as
        the signed 64-bit value the record carries)."""
        timestamp = self.start + int((time.monotonic() - self.began) * 1000000)
        ntp = int((time.time() + 2208988800) * 2 ** 32) % 2 ** 64
        ntp = ntp - 2 ** 64 if ntp >= 2 ** 63 else ntp
        return ('<tvx:MonitorCommand tvx:Type="Device Timestamp Sync" tvx:NTPTime="%d" tvx:Timestamp="%d">'
                '<tvx:DeviceID>%d</tvx:DeviceID></tvx:MonitorCommand>' % (ntp, timestamp, self.device))

    def write_progress(self):
        """Rewrites the progress file whole (a reader never sees it half written) once more frames
        have left."""
        if self.frames_sent == self.frames_written:
            return
        with open(self.progress + '.new', 'w') as out:
            out.write('%d\n' % self.frames_sent)
        os.replace(self.progress + '.new', self.progress)
        self.frames_written = self.frames_sent

    def send_noting(self, packet, send):
        """Sends the packet; for a video packet, notes the times around its send (when the step keeps
        a sent= file) and sends its copy to the mirror (when the step has one)."""
        before = time.clock_gettime_ns(time.CLOCK_REALTIME)
        send(packet)
        if packet[3] != 1:
            return
        after = time.clock_gettime_ns(time.CLOCK_REALTIME)
        if self.mirror is not None:
            try:
                self.mirror_socket.sendto(packet, self.mirror)
            except OSError:
                pass
        if self.sent_log is not None:
            sequence, flags = struct.unpack_from('<II', packet, 13)
            self.sent_log.write('%d %d %d %d\n' % (sequence, before, after, 1 if flags & 2 else 0))

    def flush_sending(self):
        if self.sent_log is not None:
            self.sent_log.flush()

    def _rounds_left(self, position, count):
        return count and (self.repeat == 0 or position < self.repeat * count)

    def due(self):
        out, now = [], time.monotonic() - self.began
        while self._rounds_left(self.video_position, len(self.pieces)):
            number, index = divmod(self.video_position, len(self.pieces))
            payload, flags, frame = self.pieces[index]
            at = number * self.round + frame * self.interval
            if at > now:
                break
            self.video_position += 1
            sequence = self.video_position
            fields = {'device': self.device, 'channel': self.channel, 'sequence': sequence, 'flags': flags,
                      'timestamp': self.start + int(at * 1000000)}
            self.packets[sequence] = binary_packets.build(1, fields, payload)[0]
            self.packets.pop(sequence - self.KEEP, None)
            out.append(self.packets[sequence])
            if self.progress and flags & 2:
                self.frames_sent = number * (self.pieces[-1][2] + 1) + frame + 1
        allowed = read_credit(self.audio_credit)
        while self._rounds_left(self.audio_position, len(self.audio)):
            number, index = divmod(self.audio_position, len(self.audio))
            at = number * self.round + index * self.audio_step
            if at > now or self.audio_position >= allowed:
                break
            self.audio_position += 1
            fields = {'device': self.device, 'channel': self.audio_channel, 'sequence': self.audio_position,
                      'flags': 3, 'timestamp': self.start + int(at * 1000000)}
            out.append(binary_packets.build(2, fields, self.audio[index])[0])
        return out

    def finished(self):
        return self.stopped or (not self._rounds_left(self.video_position, len(self.pieces)) and
                                not self._rounds_left(self.audio_position, len(self.audio)))

    def stop_by(self, record):
        """Stops a stoppable stream when the record is "Stop Streaming" for its video channel."""
        wanted = {'Type': 'Stop Streaming', 'MediaType': 'Video', 'DeviceID': str(self.device),
                  'Index': str(self.channel)}
        self.stopped = self.stopped or (self.stoppable and record is not None and
                                        local_name(record.tag) == 'CaptureDeviceCommand' and matches(record, wanted))
        return self.stopped


def make_streamer(words):
    keys = split_pairs(words[1:])
    live = 'audio' in keys or 'repeat' in keys or 'stoppable' in keys
    if 'credit' in keys or 'sequence' in keys or ('codec' in keys and not live):
        return CreditStreamer(words)
    return LiveStreamer(words) if live else Streamer(words)


class Conversation:
    """One peer of the engine: the script's position and the datagram message state."""

    def __init__(self, name, steps, emit, transmit, udp, save, closer=None, first_flags=0):
        self.name, self.steps, self.emit, self.transmit, self.udp, self.save = name, steps, emit, transmit, udp, save
        self.position, self.serial, self.last_received, self.fragments = 0, 0, 0, b''
        self.result = None
        # Values of the received messages, for ${NAME}; the flags the next message adds once.
        self.values, self.first_flags, self.closer = {}, first_flags, closer
        self.streamer, self.stream_step, self.serve_until = None, None, None
        self.fetch = None
        self.acks = []
        self.advance()

    def say(self, text):
        self.emit('%s %s' % (self.name, text))

    def finish(self, result):
        if self.result is None:
            self.result = result
            self.say(result)

    def send_packet(self, packet):
        self.transmit(packet if self.udp else MAGIC + struct.pack('<I', len(packet)) + packet)

    def send_message(self, record_xml, attachment=None):
        text = ('<tvx:Message xmlns:tvx="%s">%s</tvx:Message>' % (NAMESPACE, record_xml)).encode()
        if attachment is not None:
            text += b'\0' + attachment
        if not self.udp:
            self.send_packet(text)
            return
        self.serial += 1
        flags = FLAG_SERIAL | (FLAG_ACK if self.last_received else 0) | self.first_flags
        self.first_flags = 0
        payload = zlib.compress(text)
        self.transmit(MESSAGE_HEADER.pack(b'TVX', 18, 2, flags, self.serial, self.last_received, len(payload))
                      + payload)

    def advance(self):
        """Runs the sending steps up to the next step that waits for the engine."""
        while self.result is None and self.position < len(self.steps):
            verb, rest = self.steps[self.position]
            rest = self.substitute(rest)
            if verb == 'send':
                self.send_message(rest)
            elif verb == 'send-data':
                data, record_xml = rest.split(None, 1)
                self.send_message(record_xml, bytes.fromhex(data))
            elif verb == 'packet':
                words = shlex.split(rest)
                values = split_pairs(words[1:])
                payload = bytes.fromhex(values.pop('payload')) if 'payload' in values else None
                # 32-bit fields: a signed value from a message goes as its two's complement.
                # Lists (ids, list32, list64) are numbers separated by commas, empty for none.
                fields = {key: [int(item, 0) for item in value.split(',') if item] if key in LIST_FIELDS
                          else int(value, 0) & 0xFFFFFFFF if int(value, 0) < 0 else int(value, 0)
                          for key, value in values.items()}
                self.send_packet(binary_packets.build(int(words[0]), fields, payload)[0])
            elif verb == 'datagram':
                words = shlex.split(rest)
                fields = {key: int(value, 0) & 0xFFFFFFFF for key, value in split_pairs(words[2:]).items()}
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as side:
                    side.sendto(binary_packets.build(int(words[1]), fields)[0], address(words[0]))
            elif verb == 'raw':
                self.transmit(bytes.fromhex(rest.replace(' ', '')))
            elif verb == 'close':
                if self.closer:
                    self.closer()
                self.say('step %d close' % (self.position + 1))
                self.finish('pass')
                return
            elif verb == 'stream':
                if self.stream_step != self.position:
                    self.stream_step, self.streamer = self.position, make_streamer(shlex.split(rest))
                    if getattr(self.streamer, 'timesync', False):
                        self.send_message(self.streamer.timesync_message())
                    self.say('streaming %d packets' % len(self.streamer.packets))
                    return
                if not self.streamer.finished():
                    return
                self.say('streamed %d dropped %d reordered %d' % (
                    len(self.streamer.packets), len(self.streamer.dropped), self.streamer.reordered))
            elif verb == 'serve':
                if self.serve_until is None:
                    self.serve_until = time.monotonic() + float(rest)
                    return
                if time.monotonic() < self.serve_until:
                    return
                self.serve_until = None
            elif verb == 'fetch':
                # Started here; its end moves the script on (fetch_complete).
                if self.fetch is None:
                    self.start_fetch(rest)
                return
            elif verb == 'wait-file':
                if not os.path.exists(shlex.split(rest)[0]):
                    return
            elif verb in ('expect', 'await', 'expect-packet', 'expect-close', 'save-packets'):
                return
            else:
                self.finish('FAIL unknown step ' + verb)
                return
            self.say('step %d %s' % (self.position + 1, verb))
            self.position += 1
        if self.result is None:
            self.finish('pass')

    def substitute(self, text):
        for key, value in self.values.items():
            text = text.replace('${%s}' % key, value)
        return text

    def busy(self):
        """Whether a stream, serve or fetch step runs (the main loop then wakes often)."""
        step = self.waiting()
        return step is not None and step[0] in ('stream', 'serve', 'fetch')

    # ---- The fetch step: a stored file received in acknowledged blocks ----

    def start_fetch(self, rest):
        out, size, drop, xml = rest.split(None, 3)
        token = re.search(r'ReceiveToken>\s*(\d+)\s*<', xml)
        self.fetch = {'token': int(token.group(1)) if token else None, 'out': out, 'size': int(size), 'drop': int(drop), 'xml': xml, 'blocks': {}, 'seen': 0,
                      'dropped': set(), 'requests': 0, 'last': time.monotonic(), 'done': False, 'empty': False}
        self.request_gap()

    def first_gap(self):
        # Blocks are only ever added, so the gap only moves on: the search starts where it ended.
        end = self.fetch.get('gap', 0)
        blocks = self.fetch['blocks']
        while end in blocks and blocks[end]:
            end += len(blocks[end])
        self.fetch['gap'] = end
        return end

    def flush_acks(self):
        """Sends the acknowledgements of the blocks taken since the last call: on a stream in one
        write, as a receiver that reads many blocks at once answers them."""
        acks, self.acks = self.acks, []
        if acks and self.udp:
            for ack in acks:
                self.send_packet(ack)
        elif acks:
            self.transmit(b''.join(MAGIC + struct.pack('<I', len(ack)) + ack for ack in acks))

    def request_gap(self):
        self.flush_acks()
        self.fetch['requests'] += 1
        self.fetch['last'] = time.monotonic()
        self.send_message(self.fetch['xml'].replace('{offset}', str(self.first_gap())))

    def fetch_complete(self):
        fetch = self.fetch
        if self.first_gap() < fetch['size'] or (fetch['size'] == 0 and not fetch['empty']):
            return False
        self.flush_acks()
        with open(fetch['out'], 'wb') as out:
            for offset in sorted(fetch['blocks']):
                out.write(fetch['blocks'][offset])
        self.say('fetched %d bytes in %d requests, dropped %d' % (
            self.first_gap(), fetch['requests'], len(fetch['dropped'])))
        fetch['done'] = True
        self.fetch = None
        self.say('step %d fetch' % (self.position + 1))
        self.position += 1
        self.advance()
        return True

    def take_file_packet(self, ptype, packet):
        """A packet of the running fetch step; false when it is none of its kinds."""
        fetch = self.fetch
        if ptype not in (14, 15, 22, 23, 24) or len(packet) < 9:
            return False
        pos = 5
        if ptype in (15, 22, 23):
            (count,) = struct.unpack_from('<I', packet, pos)
            pos += 4 + 4 * count + (12 if ptype == 15 else 0)
        if fetch['token'] is not None and struct.unpack_from('<I', packet, pos)[0] != fetch['token']:
            # A late packet of an earlier transfer.
            return True
        if ptype == 22:
            self.finish('FAIL file transfer error')
            return True
        if ptype in (23, 24):
            if not self.fetch_complete():
                self.request_gap()
            return True
        pos, ids = 5, []
        if ptype == 15:
            (count,) = struct.unpack_from('<I', packet, pos)
            ids = list(struct.unpack_from('<%dI' % count, packet, pos + 4))
            pos += 4 + 4 * count + 12
        token, offset, crc, length = struct.unpack_from('<IQII', packet, pos)
        data = packet[pos + 20:pos + 20 + length]
        if len(data) != length or zlib.crc32(data) != crc:
            self.finish('FAIL bad file block at %d' % offset)
            return True
        fetch['last'] = time.monotonic()
        if length == 0:
            fetch['empty'] = True
            self.fetch_complete()
            return True
        fetch['seen'] += 1
        first = offset not in fetch['dropped']
        lose = fetch['drop'] > 0 and first
        if lose and fetch['seen'] % fetch['drop'] == 0:
            fetch['dropped'].add(offset)
            return True
        fetch['blocks'][offset] = data
        if lose and fetch['seen'] % fetch['drop'] == 3:
            fetch['dropped'].add(offset)
        else:
            # As the engine's own receiver does: device id 0, the uploader is found by its token.
            self.acks.append(binary_packets.build(37, {'ids': ids, 'device': 0, 'transfer': token,
                                                       'a64': offset})[0])
        self.fetch_complete()
        return True

    def tick(self):
        step = self.waiting()
        if step is None:
            return
        if step[0] == 'stream' and self.streamer is not None:
            noting = getattr(self.streamer, 'send_noting', None)
            for packet in self.streamer.due():
                if noting:
                    noting(packet, self.send_packet)
                else:
                    self.send_packet(packet)
            if noting:
                self.streamer.flush_sending()
            if getattr(self.streamer, 'progress', None):
                self.streamer.write_progress()
            if self.streamer.finished():
                self.advance()
        elif step[0] in ('serve', 'wait-file'):
            self.advance()
        elif step[0] == 'fetch' and self.fetch is not None and time.monotonic() - self.fetch['last'] > 1.0:
            self.request_gap()

    def answer_resend_request(self, packet):
        """Sends the stream packets a type 41 request names, when they belong to the stream step."""
        if self.streamer is None or len(packet) < 19:
            return
        device, channel, mediatype, first, count = struct.unpack_from('<IBBII', packet, 5)
        if device != self.streamer.device or channel != self.streamer.channel or mediatype != 1:
            return
        for sequence in range(first, first + min(count, 1000)):
            if sequence in self.streamer.packets:
                self.send_packet(self.streamer.packets[sequence])
                self.say('resent %d' % sequence)

    def waiting(self):
        return self.steps[self.position] if self.result is None and self.position < len(self.steps) else None

    def take_message(self, text, carrier):
        if self.save:
            self.save(text)
        record = parse_message(text)
        if record is not None:
            self.values.update({local_name(key): value for key, value in record.attrib.items()})
            self.values.update({local_name(child.tag): (child.text or '').strip() for child in record})
        name = local_name(record.tag) if record is not None else '?'
        kind = record.attrib.get('{%s}Type' % NAMESPACE, '') if record is not None else ''
        device = None
        if record is not None:
            child = record.find('{%s}DeviceID' % NAMESPACE)
            device = record.attrib.get('{%s}DeviceID' % NAMESPACE, child.text if child is not None else None)
        self.say('got %s %s %s%s' % (name, kind, ' '.join('%s=%s' % item for item in carrier.items()),
                                     '' if device is None else ' device=%s' % device))
        if name == 'MaintenanceMessage' and kind == 'Test Message':
            # As a real node does: the engine's question whether a silent peer still lives.
            self.send_message('<tvx:MaintenanceMessage tvx:Type="Test Message Received"/>')
        step = self.waiting()
        if step is not None and step[0] == 'stream' and isinstance(self.streamer, LiveStreamer) and \
                self.streamer.stop_by(record):
            self.say('stopped by command')
            self.advance()
            return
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
        if ptype == 41:
            self.answer_resend_request(packet)
        if self.fetch is not None and not self.fetch['done'] and self.take_file_packet(ptype, packet):
            return
        fields = binary_packets.decode(packet)
        self.say('got packet ' + fields)
        step = self.waiting()
        if step is not None and step[0] == 'save-packets':
            save_packet_payload(self, step, fields)
        if step is not None and step[0] == 'expect-packet':
            words = shlex.split(self.substitute(step[1]))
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


class PacketStreamClient:
    """The client side of the engine's reliable packet stream on one UDP socket: Client Start
    (type 47) every second until Server Start (48), then the byte stream cut into Data packets
    (44) of at most the standard frame, numbered from 0 and sent again until acknowledged (45 or
    53); received Data packets are acknowledged one by one and handed on in number order."""

    FRAME = 1100
    RESEND_AFTER = 0.5

    def __init__(self, sock, target, session=1):
        self.sock, self.target, self.session = sock, target, session
        self.started, self.last_start, self.queued = False, 0.0, []
        self.next_number, self.unacknowledged = 0, {}
        self.expected, self.received = 0, {}

    def send(self, data):
        for start in range(0, len(data), self.FRAME):
            piece = data[start:start + self.FRAME]
            if self.started:
                self.send_data(piece)
            else:
                self.queued.append(piece)

    def send_data(self, piece):
        packet = binary_packets.build(44, {'session': self.session, 'sequence': self.next_number}, payload=piece)[0]
        self.unacknowledged[self.next_number] = [packet, time.monotonic()]
        self.next_number += 1
        self.sock.sendto(packet, self.target)

    def tick(self):
        now = time.monotonic()
        if not self.started:
            if now - self.last_start > 1.0:
                self.last_start = now
                self.sock.sendto(binary_packets.build(47, {'session': self.session, 'frames': 0,
                                                           'framesize': 0})[0], self.target)
            return
        for entry in self.unacknowledged.values():
            if now - entry[1] > self.RESEND_AFTER:
                entry[1] = now
                self.sock.sendto(entry[0], self.target)

    def take(self, packet):
        """The stream bytes a datagram brings in order (b'' for none); None when the engine ended
        or reset the stream."""
        if len(packet) < 6 or packet[:3] != b'TVX' or packet[5] != self.session:
            return b''
        ptype = packet[3]
        if ptype == 48 and not self.started:
            self.started = True
            queued, self.queued = self.queued, []
            for piece in queued:
                self.send_data(piece)
        elif ptype == 45 and len(packet) >= 10:
            self.unacknowledged.pop(struct.unpack_from('<I', packet, 6)[0], None)
        elif ptype == 53 and len(packet) >= 8:
            (count,) = struct.unpack_from('<H', packet, 6)
            for number in struct.unpack_from('<%dI' % count, packet, 8):
                self.unacknowledged.pop(number, None)
        elif ptype == 44 and len(packet) >= 12:
            number, length = struct.unpack_from('<IH', packet, 6)
            self.sock.sendto(binary_packets.build(45, {'session': self.session, 'sequence': number})[0],
                             self.target)
            if number >= self.expected:
                self.received[number] = packet[12:12 + length]
            ordered = []
            while self.expected in self.received:
                ordered.append(self.received.pop(self.expected))
                self.expected += 1
            return b''.join(ordered)
        elif ptype in (46, 49):
            return None
        return b''


def address(text):
    host, _, port = text.rpartition(':')
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--udp', type=address)
    mode.add_argument('--tcp-connect', type=address)
    mode.add_argument('--tcp-listen', type=address)
    mode.add_argument('--udp-connect', type=address)
    mode.add_argument('--stream-connect', type=address)
    parser.add_argument('--tcp-nodelay', action='store_true')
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
    packet_stream = None
    if options.udp:
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(options.udp)
    elif options.tcp_listen:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(options.tcp_listen)
        server.listen(8)
    elif options.udp_connect:
        server = None
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind((options.udp_connect[0], 0))
    elif options.stream_connect:
        server = None
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # A window of the engine's Data packets must fit, or most of them are sent twice.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        client.bind((options.stream_connect[0], 0))
        packet_stream = PacketStreamClient(client, options.stream_connect)
        streams[client] = b''
    else:
        server = None
        client = socket.create_connection(options.tcp_connect, timeout=options.timeout)
        if options.tcp_nodelay:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        streams[client] = b''
    if options.ready:
        with open(options.ready + '.part', 'w') as out:
            out.write('%d\n' % (server or client).getsockname()[1])
        os.rename(options.ready + '.part', options.ready)

    def open_stream(sock, name):
        streams[sock] = b''

        def closer():
            streams.pop(sock, None)
            sock.close()

        conversations[sock] = Conversation(name, steps, emit, sock.sendall, False, save, closer)

    if packet_stream is not None:
        conversations[client] = Conversation('%s:%d' % options.stream_connect, steps, emit, packet_stream.send,
                                             False, save)
    elif options.udp_connect:
        target = options.udp_connect
        conversations[client] = Conversation('%s:%d' % target, steps, emit, lambda d: client.sendto(d, target),
                                             True, save, first_flags=FLAG_START)
    elif server is None:
        open_stream(client, '%s:%d' % client.getpeername())
    deadline = time.monotonic() + options.timeout
    while time.monotonic() < deadline:
        passed = sum(1 for c in conversations.values() if c.result == 'pass')
        if passed >= options.conversations:
            break
        if any(c.result and c.result != 'pass' for c in conversations.values()):
            break
        pace = 0.005 if any(c.busy() for c in conversations.values()) else 0.2
        datagram_client = [client] if options.udp_connect else []
        readable, _, _ = select.select(([server] if server else []) + datagram_client + list(streams), [], [], pace)
        for conversation in list(conversations.values()):
            conversation.tick()
        if packet_stream is not None:
            packet_stream.tick()
        for sock in readable:
            if packet_stream is not None and sock is client:
                data = packet_stream.take(client.recvfrom(65536)[0])
                if data is None:
                    del streams[sock]
                    conversations[sock].take_close()
                    continue
            elif datagram_client and sock is client:
                data, source = client.recvfrom(65536)
                # Only the server's port speaks to this client: on a busy machine another program's
                # sender may still send to a port this client now reuses.
                if source[1] == options.udp_connect[1]:
                    conversations[client].take_packet(data)
            elif sock not in streams and sock is not server:
                continue
            elif sock is server and options.udp:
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
            if sock in streams:
                buffered, pos = streams[sock] + data, 0
                streams[sock] = buffered
                while sock in streams and len(buffered) - pos >= 8:
                    if buffered[pos:pos + 4] != MAGIC:
                        conversations[sock].finish('FAIL bad frame ' + buffered[pos:pos + 8].hex())
                        break
                    (length,) = struct.unpack_from('<I', buffered, pos + 4)
                    if len(buffered) < pos + 8 + length:
                        break
                    pos += 8 + length
                    conversations[sock].take_frame(buffered[pos - length:pos])
                if sock in streams:
                    streams[sock] = buffered[pos:]
        for conversation in list(conversations.values()):
            if conversation.fetch is not None:
                conversation.flush_acks()
    for conversation in conversations.values():
        if conversation.result is None:
            conversation.finish('FAIL timed out at step %d' % (conversation.position + 1))
    passed = sum(1 for c in conversations.values() if c.result == 'pass')
    emit('passed %d of %d' % (passed, options.conversations))
    return 0 if passed >= options.conversations else 1


# ---- Receiver-paced streams (stream keys codec, sequence, credit) ----

class CreditStreamer(Streamer):
    """A stream step whose frames leave at their time and only as far as the receiver's credit
    file allows; every packet is kept for type 41 requests."""
    HOLDS_BACK = False

    def __init__(self, words):
        super().__init__(words)
        self.credit = split_pairs(words[1:]).get('credit')

    def due(self):
        out, now, allowed = [], time.monotonic(), read_credit(self.credit)
        while self.position < len(self.schedule):
            at, frame, sequence = self.schedule[self.position]
            if at > now or frame >= allowed:
                break
            out.append(self.packets[sequence])
            self.position += 1
        return out


# ---- audiocredit and save-packets: the pace of a stream's audio set by the test, and the payloads of a device's binary packets kept in a file (talk-back audio) ----

def read_credit(path):
    """The number of frames the test's credit file allows (all without a file)."""
    if path is None:
        return float('inf')
    try:
        with open(path) as granted:
            return int(granted.read().strip() or '0')
    except (OSError, ValueError):
        return 0


def save_packet_payload(conversation, step, fields):
    """Appends the packet's payload to the step's file when its type and fields match, and goes on
    once the step's count of packets or of whole ADTS frames is reached."""
    words = shlex.split(conversation.substitute(step[1]))
    wanted = split_pairs(words[2:])
    count, frames = int(wanted.pop('count', '0'), 0), int(wanted.pop('frames', '0'), 0)
    have = split_pairs(fields.split())
    if have.get('type') != words[0] or any(have.get(k) != v for k, v in wanted.items()):
        return
    payload = bytes.fromhex(have['payload']) if have.get('payload', '-') != '-' else b''
    with open(words[1], 'ab') as out:
        out.write(payload)
    conversation.say('saved sequence=%s flags=%s bytes=%d' % (have.get('sequence'), have.get('flags'),
                                                              len(payload)))
    conversation.saved_packets = getattr(conversation, 'saved_packets', 0) + 1
    if count and conversation.saved_packets < count:
        return
    if frames:
        with open(words[1], 'rb') as saved:
            data = saved.read()
        try:
            if len(adts_frames(data)[0]) < frames:
                return
        except ValueError:
            return
    conversation.saved_packets = 0
    conversation.say('step %d save-packets' % (conversation.position + 1))
    conversation.position += 1
    conversation.advance()


if __name__ == '__main__':
    sys.exit(main())
