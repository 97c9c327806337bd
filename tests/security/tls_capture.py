#!/usr/bin/env python3
"""Captures a real TLS 1.0 exchange for the secure session's tests.

Starts a TLS server (openssl s_server or gnutls-serv, echoing), a relay on loopback that forwards
both directions and cuts each into records, and a client (openssl s_client or gnutls-cli) that
writes the lines given and logs its keys. Prints, in the order the records crossed the relay:
  KEY <client random> <master secret>
  REC C|S <content type> <record bytes>       (C: client to server; whole records, header included)
Every process is bounded by a time-out; the script fails when the exchange did not complete.

  tls_capture.py openssl|gnutls CIPHER DIR LINE...
"""
import os
import socket
import subprocess
import sys
import threading
import time

LIMIT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=LIMIT)
    return cert, key


class Relay:
    def __init__(self, target_port):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.target_port = target_port
        self.records = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(LIMIT)
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target_port), timeout=LIMIT)
        pumps = [threading.Thread(target=self.pump, args=(client, server, "C")),
                 threading.Thread(target=self.pump, args=(server, client, "S"))]
        for pump in pumps:
            pump.start()
        for pump in pumps:
            pump.join()

    def pump(self, source, sink, direction):
        source.settimeout(LIMIT)
        pending = b""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            while len(pending) >= 5:
                length = int.from_bytes(pending[3:5], "big")
                if len(pending) < 5 + length:
                    break
                with self.lock:
                    self.records.append((direction, pending[0], pending[:5 + length]))
                    self.changed.notify_all()
                pending = pending[5 + length:]
            try:
                sink.sendall(data)
            except OSError:
                break
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_for(self, predicate):
        deadline = time.monotonic() + LIMIT
        with self.lock:
            while not predicate(self.records):
                left = deadline - time.monotonic()
                if left <= 0:
                    sys.exit("the exchange did not complete")
                self.changed.wait(left)


def main(argv):
    tool, cipher, directory, lines = argv[1], argv[2], argv[3], argv[4:]
    cert, key = make_certificate(directory)
    keylog = os.path.join(directory, "keys.log")
    env = dict(os.environ)
    if tool == "openssl":
        # The server picks its own port and tells it: a port chosen beforehand could be taken by
        # another test's listener before the server binds it, and the exchange would go there.
        server = subprocess.Popen(["timeout", str(LIMIT), "openssl", "s_server", "-tls1", "-no_etm", "-cipher", cipher,
                                   "-cert", cert, "-key", key, "-accept", "127.0.0.1:0", "-naccept", "1", "-rev"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        port = 0
        for line in server.stdout:
            if line.startswith("ACCEPT "):
                port = int(line.rsplit(":", 1)[1])
                break
        if port == 0:
            sys.exit("the server did not start")
        threading.Thread(target=lambda: server.stdout.read(), daemon=True).start()
    else:
        port = free_port()
        server = subprocess.Popen(["timeout", str(LIMIT), "gnutls-serv", "--echo", "--priority", cipher,
                                   "--x509certfile", cert, "--x509keyfile", key, "--noticket", "--port", str(port)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + LIMIT
        while tool != "openssl":
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the server did not start")
                time.sleep(0.05)
                continue
            # A server that could not bind its port has ended: what answered was someone else's.
            time.sleep(0.2)
            if server.poll() is not None:
                sys.exit("the server's port was taken")
            break
        relay = Relay(port)
        if tool == "openssl":
            client_command = ["openssl", "s_client", "-tls1", "-no_etm", "-no_ticket", "-cipher", cipher,
                              "-connect", "127.0.0.1:%d" % relay.port, "-keylogfile", keylog]
        else:
            env["SSLKEYLOGFILE"] = keylog
            client_command = ["gnutls-cli", "--priority", cipher, "--insecure", "--port", str(relay.port),
                              "127.0.0.1"]
        client = subprocess.Popen(["timeout", str(LIMIT)] + client_command, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # The handshake ends with the server's Finished: the second record after its change cipher spec.
        def server_finished(records):
            from_server = [t for d, t, _ in records if d == "S"]
            return 20 in from_server and 22 in from_server[from_server.index(20) + 1:]
        relay.wait_for(server_finished)
        # Each line is answered before the next goes; an answer is a record longer than an empty one
        # (OpenSSL sends an empty record ahead of its data), so the lines must be 12 bytes or more.
        def answers(records):
            return sum(1 for d, t, r in records if d == "S" and t == 23 and len(r) - 5 > 32)
        for line in lines:
            before = answers(relay.records)
            client.stdin.write(line.encode() + b"\n")
            client.stdin.flush()
            relay.wait_for(lambda r: answers(r) > before)
        client.stdin.close()
        client.wait(LIMIT)
        relay.thread.join(LIMIT)
    finally:
        server.kill()
        server.wait()
    with open(keylog) as f:
        for entry in f:
            parts = entry.split()
            if len(parts) == 3 and parts[0] == "CLIENT_RANDOM":
                print("KEY", parts[1], parts[2])
    for direction, content_type, record in relay.records:
        print("REC", direction, content_type, record.hex())


if __name__ == "__main__":
    main(sys.argv)
