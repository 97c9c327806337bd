#!/usr/bin/env python3
"""A monitor of the product protocol that plays one stored recording of the server back, written
from the byte layouts with the standard library only. It speaks to the server as the control does in
its default transport: a traditional packet session over UDP (messages in type 18 datagrams,
zlib-compressed, each one acknowledged; the first carries the session start flag), logs in, sends
"Initialize Playback" for the recording, and once the server answers "Playback Initialization"
sends "Start Playback" for the playback index it was given. The playback packets (binary packets of
types 6 video, 7 audio and 38 end, each with its id list, playback values and media header) are put
back together into frames by their flags (1 first piece, 2 last piece).

  playback_monitor.py --server ADDR:UDPPORT --user NAME --password TEXT --directory DIR --name NAME
                      --out FILE [--timeout SECONDS] [--linger SECONDS]
                      [--section-time "YYYY/MM/DD hh:mm:ss" --section-seconds N --section-device ID]

FILE gets one JSON object: "initialized" (whether "Playback Initialization" came), "index",
"frames" (hex of each frame in order), "flags" (of every packet in order), "ids" (the id lists
seen), "ends" (end packets received, counted for --linger seconds after the first) and
"command_indexes". Behind "Initialize Playback" it asks for the folder's "Get Recordings List": the
server answers the commands of a conversation in order, so a "Media Files List" without a
"Playback Initialization" before it means that the playback was refused, and the monitor ends.
Otherwise it ends after the linger, or at the time-out without an end packet.

With --section-time it plays nothing: it asks for a section of the folder's recording of that
device ("Clone media section", NAME may be empty) instead, and "section" in FILE gets the text of
the server's "New Media Section" or "Media Section Not Found"; "refused" is set when the recordings
list came first.
"""
import argparse
import json
import os
import re
import selectors
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'peers'))
from udp_monitor_session import UdpMonitorSession, escape, login, message, opening  # noqa: E402

PLAYBACK_VIDEO, PLAYBACK_AUDIO, PLAYBACK_END = 6, 7, 38
MEDIA_HEADER = struct.Struct('<IIIIIQ')


def command(kind, fields):
    body = ''.join('<tvx:%s>%s</tvx:%s>' % (name, escape(str(value)), name) for name, value in fields)
    # DeviceID numbers the server for its own storage. "1": the chain's end at this monitor (its first
    # handler); the server puts its own id in front.
    return message('<tvx:CaptureDeviceCommand tvx:Type="%s" tvx:DeviceID="1" tvx:MonitorsChain="1">%s'
                   '</tvx:CaptureDeviceCommand>' % (kind, body))


def parse_playback(data):
    """A packet of type 6, 7 or 38: (type, ids, values, flags, payload), or None when malformed."""
    if len(data) < 9:
        return None
    kind = data[3]
    (count,) = struct.unpack_from('<I', data, 5)
    offset = 9 + 4 * count
    if count > 50 or len(data) < offset + 16 + MEDIA_HEADER.size:
        return None
    ids = list(struct.unpack_from('<%dI' % count, data, 9))
    v3, v1, v2, v4 = struct.unpack_from('<IIII', data, offset)
    device, channel, sequence, flags, length, timestamp = MEDIA_HEADER.unpack_from(data, offset + 16)
    payload = data[offset + 16 + MEDIA_HEADER.size:]
    if len(payload) != length:
        return None
    return kind, ids, {'frame': v3, 'count': v1, 'size': v2, 'command': v4, 'index': channel}, flags, payload


class Monitor(UdpMonitorSession):
    def __init__(self, server, opening_messages, login_messages, options):
        super().__init__(server, opening_messages, login_messages, 1 << 22)
        self.options = options
        self.logged_in = self.initialized = False
        self.index = -1
        self.frames, self.flags, self.ids, self.commands = [], [], [], []
        self.ends, self.first_end = 0, None
        self.refused = False
        self.section = None

    def take_packet(self, kind, data, now):
        if kind in (PLAYBACK_VIDEO, PLAYBACK_AUDIO, PLAYBACK_END):
            self.take_playback(data, now)

    def take_playback(self, data, now):
        parsed = parse_playback(data)
        if parsed is None:
            return
        kind, ids, values, flags, payload = parsed
        self.flags.append(flags)
        self.ids.append(ids)
        self.commands.append(values['command'])
        if kind == PLAYBACK_END:
            self.ends += 1
            if self.first_end is None:
                self.first_end = now
            return
        if flags & 1:
            self.frames.append(b'')
        if self.frames:
            self.frames[-1] += payload

    def on_text(self, text):
        if b'Set Monitor ID' in text and not self.logged_in and self.options.section_time:
            self.logged_in = True
            self.queue.append(command('Clone media section', [
                ('MachineRole', 'Server'), ('SourceDeviceID', self.options.section_device),
                ('Time', self.options.section_time), ('StorageSource', 'Recording'), ('VideoChannel', -1),
                ('AudioChannel', -1), ('Name', self.options.name), ('Directory', self.options.directory),
                ('NumberOfSeconds', self.options.section_seconds), ('Index', 41)]))
            self.queue.append(command('Get Recordings List', [
                ('MachineRole', 'Server'), ('StorageSource', 'Recording'), ('Directory', self.options.directory),
                ('ReceiveToken', 77)]))
        elif b'Media Section' in text and self.section is None:
            self.section = text.decode('utf-8', 'replace')
        elif b'"Media Files List"' in text and self.options.section_time and self.section is None:
            self.refused = True
        elif b'Set Monitor ID' in text and not self.logged_in:
            self.logged_in = True
            self.queue.append(command('Initialize Playback', [
                ('MachineRole', 'Server'), ('StorageSource', 'Recording'), ('Directory', self.options.directory),
                ('Name', self.options.name), ('Position', 0)]))
            self.queue.append(command('Get Recordings List', [
                ('MachineRole', 'Server'), ('StorageSource', 'Recording'), ('Directory', self.options.directory),
                ('ReceiveToken', 77)]))
        elif b'"Media Files List"' in text and not self.initialized:
            self.refused = True
        elif b'Playback Initialization' in text and not self.initialized:
            found = re.search(rb'PlaybackIndex(?:>|="?)(\d+)', text)
            if found:
                self.initialized = True
                self.index = int(found.group(1))
                self.queue.append(command('Start Playback', [
                    ('MachineRole', 'Server'), ('Index', self.index), ('CommandIndex', 5), ('ResetBuffer', 'true')]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--server', required=True)
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--directory', required=True)
    parser.add_argument('--name', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--timeout', type=float, default=60)
    parser.add_argument('--linger', type=float, default=1.0)
    parser.add_argument('--section-time')
    parser.add_argument('--section-seconds', type=int, default=30)
    parser.add_argument('--section-device', type=int, default=0)
    options = parser.parse_args()
    host, _, port = options.server.rpartition(':')
    monitor = Monitor((host, int(port)), opening('Playback Monitor'), login(options.user, options.password), options)
    selector = selectors.DefaultSelector()
    selector.register(monitor.sock, selectors.EVENT_READ, monitor)
    deadline = time.monotonic() + options.timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        if monitor.refused or monitor.section is not None or (monitor.first_end is not None and now - monitor.first_end >= options.linger):
            break
        for _ in selector.select(0.05):
            for _ in range(256):
                try:
                    data = monitor.sock.recv(65536)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                monitor.take(data, time.monotonic())
        monitor.pump(time.monotonic())
    with open(options.out, 'w') as out:
        json.dump({'initialized': monitor.initialized, 'refused': monitor.refused, 'section': monitor.section,
                   'index': monitor.index,
                   'frames': [frame.hex() for frame in monitor.frames], 'flags': monitor.flags,
                   'ids': monitor.ids, 'ends': monitor.ends, 'command_indexes': sorted(set(monitor.commands))}, out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
