#!/usr/bin/env python3
"""The social network's web service for the start-broadcast tests: Python's http.server on
loopback, HTTP/1.1 with kept connections, one thread per connection.

Each request is appended to --log as one line: its request line and header lines joined by the
four characters backslash r backslash n, as they came. It is answered 200 "text/xml" with the bytes
of the --reply file, read at each request so that a test may change it between requests. Prints
"port N" once listening and ends by itself after --timeout seconds.
"""
import argparse
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        lines = [self.requestline] + ['%s: %s' % (name, value) for name, value in self.headers.items()]
        with self.server.lock, open(self.server.log_path, 'a', encoding='utf-8') as log:
            log.write('\\r\\n'.join(lines) + '\n')
        with open(self.server.reply_path, 'rb') as reply:
            body = reply.read()
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--reply', required=True)
    parser.add_argument('--log', required=True)
    parser.add_argument('--timeout', type=float, default=120)
    options = parser.parse_args()
    server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.reply_path = options.reply
    server.log_path = options.log
    open(options.log, 'w').close()
    threading.Timer(options.timeout, server.shutdown).start()
    print('port %d' % server.server_address[1], flush=True)
    server.serve_forever()
    sys.exit(0)


if __name__ == '__main__':
    main()
