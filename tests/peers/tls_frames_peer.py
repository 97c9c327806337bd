#!/usr/bin/env python3
"""A TLS 1.0 client (Python's ssl module) that sends the product's XML messages framed for TCP and
waits for a framed answer containing a text.

  tls_frames_peer.py --connect HOST:PORT --cafile FILE --cipher SUITE --send-xml XML --expect-xml TEXT

The server's certificate is checked against the CA file and the name "localhost". Prints the
negotiated version and suite, then "pass" when the answer came.
"""
import argparse
import socket
import ssl
import struct
import sys
import warnings
import zlib

TCP_MAGIC = b'\x01\x2a\x53\xe8'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--connect', required=True)
    parser.add_argument('--cafile', required=True)
    parser.add_argument('--cipher', default='AES128-SHA')
    parser.add_argument('--send-xml', required=True)
    parser.add_argument('--expect-xml', required=True)
    parser.add_argument('--timeout', type=float, default=30)
    options = parser.parse_args()
    host, port = options.connect.rsplit(':', 1)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', DeprecationWarning)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
    context.set_ciphers(options.cipher + ':@SECLEVEL=0')
    context.load_verify_locations(options.cafile)
    with socket.create_connection((host, int(port)), timeout=options.timeout) as raw:
        with context.wrap_socket(raw, server_hostname='localhost') as connection:
            print(connection.version(), connection.cipher()[0])
            body = options.send_xml.encode()
            connection.sendall(TCP_MAGIC + struct.pack('<I', len(body)) + body)
            plain = b''
            while True:
                while len(plain) >= 8:
                    if plain[:4] != TCP_MAGIC:
                        print('bad frame', plain[:8].hex())
                        return 1
                    (length,) = struct.unpack_from('<I', plain, 4)
                    if len(plain) < 8 + length:
                        break
                    text, plain = plain[8:8 + length], plain[8 + length:]
                    if text[:1] != b'<' and text[:3] != b'TVX':
                        text = zlib.decompress(text)
                    if options.expect_xml.encode() in text:
                        print('pass')
                        return 0
                chunk = connection.recv(65536)
                if not chunk:
                    print('closed')
                    return 1
                plain += chunk


if __name__ == '__main__':
    sys.exit(main())
