"""A peer from outside the project's code, for a node's peer port on
loopback: BitTorrent and sync messages are encoded with python3-libtorrent's
bencode (as libtorrent_sync_client.py encodes them), the secure wire is
secure_peer.py's. Each mode prints one JSON line.

probe <port> <infohash hex> [--from IP] [--secure SEED WIRE...] [--node ID]
      [--port N] [--inv TOKEN] [--ops FILE] [--ask t,t,...]
    Opens a sync session (inside the secure wire with --secure, the wire's
    six fixed values after the seed), says hello as --node when given, sends
    each message of --ask ("vector", "shape", "snapshot", "ops" with the list
    in FILE), and prints {"proven", "got": [the "t" of every message after
    the server's hello], "closed"} once the server closes or is quiet 5 s.
hellos <port> <infohash hex> <count> <rounds> <interval s> [--from IP]
    Says hello plainly as <count> made-up node ids at once, each on a session
    of its own and with a port, every interval, <rounds> times over; prints
    {"closed": sessions the server closed}.
idle <port> <count> [--from IP]
    Opens <count> connections that send nothing, prints {"open": n} once
    they are open, and holds them until its standard input ends.
bomb <port> <infohash hex> <inflated MiB> [--from IP] [--secure SEED WIRE...] [--node ID]
    Sends one "ops" frame whose gzip inflates to a JSON list of zeros of
    that many MiB; prints {"frame": its bytes, "closed"}.

Exits with status 3 when libtorrent cannot be imported.
"""
import argparse
import json
import os
import socket
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sync"))
from libtorrent_sync_client import Peer, plain, text  # noqa: E402


def dial(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    return s


class Session(Peer):
    """A sync session opened as far as the server's hello."""

    def __init__(self, port, infohash, source, secure):
        super().__init__(port, secure, dial(port, source))
        reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
        self.s.sendall(b"\x13BitTorrent protocol" + reserved + infohash + b"-PY0001-abcdefghijkl")
        self.exact(68)
        _, handshake = self.ext()
        self.theirs = plain(handshake["m"])["lirso_sync"]
        self.send_raw(0, {b"m": {b"lirso_sync": 1}})
        self.ext()  # the server's hello

    def send_raw(self, ext_id, d):
        Peer.send(self, ext_id, d)

    def send(self, d):
        self.send_raw(self.theirs, d)

    def answers(self, quiet):
        """The types of what arrives until the server closes or is quiet."""
        got = []
        self.s.settimeout(quiet)
        try:
            while True:
                _, d = self.ext()
                got.append(text(d.get("t")))
        except (EOFError, ConnectionResetError, BrokenPipeError):
            return got, True
        except socket.timeout:
            return got, False


def hello(node, port=0, inv=None):
    h = {b"t": b"hello", b"node": node.encode(), b"name": b"outside", b"z": 1, b"tls": 1}
    if port:
        h[b"port"] = port
    if inv:
        h[b"inv"] = inv.encode()
    return h


def probe(a):
    s = Session(a.port, bytes.fromhex(a.infohash), a.source, a.secure)
    try:
        if a.node:
            s.send(hello(a.node, a.peer_port, a.inv))
        for t in [t for t in a.ask.split(",") if t]:
            if t == "vector":
                s.send({b"t": b"vector", b"v": b"{}"})
            elif t == "ops":
                with open(a.ops, "rb") as f:
                    s.send({b"t": b"ops", b"ops": f.read()})
            else:
                s.send({b"t": t.encode()})
        got, closed = s.answers(5)
    except (EOFError, ConnectionResetError, BrokenPipeError):
        got, closed = [], True
    print(json.dumps({"proven": s.proven, "got": got, "closed": closed}), flush=True)


def hellos(a):
    closed = 0
    for r in range(a.rounds):
        sessions = []
        for i in range(a.count):
            node = f"{i:02x}" * 32
            try:
                s = Session(a.port, bytes.fromhex(a.infohash), a.source, None)
                s.send(hello(node, 40000 + i))
                sessions.append(s)
            except (EOFError, ConnectionResetError, BrokenPipeError):
                closed += 1
        quiet_until = time.monotonic() + 5
        for s in sessions:
            _, was_closed = s.answers(max(0.1, quiet_until - time.monotonic()))
            closed += 1 if was_closed else 0
            s.s.close()
        time.sleep(a.interval)
    print(json.dumps({"closed": closed}), flush=True)


def idle(a):
    held = []
    for _ in range(a.count):
        held.append(dial(a.port, a.source))
    print(json.dumps({"open": len(held)}), flush=True)
    sys.stdin.read()


def bomb(a):
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = b"0," * (512 * 1024)
    parts = [z.compress(b"[")]
    for _ in range(a.mib):
        parts.append(z.compress(chunk))
    parts.append(z.compress(b"0]"))
    parts.append(z.flush())
    frame = b"".join(parts)
    s = Session(a.port, bytes.fromhex(a.infohash), a.source, a.secure)
    closed = False
    try:
        if a.node:
            s.send(hello(a.node))
        s.send({b"t": b"ops", b"z": frame})
        _, closed = s.answers(270)
    except (EOFError, ConnectionResetError, BrokenPipeError):
        closed = True
    print(json.dumps({"frame": len(frame), "closed": closed}), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("port", type=int)
    p.add_argument("rest", nargs="*")
    p.add_argument("--from", dest="source", default="")
    p.add_argument("--secure", nargs=7)
    p.add_argument("--node", default="")
    p.add_argument("--port", dest="peer_port", type=int, default=0)
    p.add_argument("--inv", default="")
    p.add_argument("--ops", default="")
    p.add_argument("--ask", default="")
    a = p.parse_args()
    if a.mode == "probe":
        a.infohash = a.rest[0]
        probe(a)
    elif a.mode == "hellos":
        a.infohash, a.count, a.rounds, a.interval = a.rest[0], int(a.rest[1]), int(a.rest[2]), float(a.rest[3])
        hellos(a)
    elif a.mode == "idle":
        a.count = int(a.rest[0])
        idle(a)
    elif a.mode == "bomb":
        a.infohash, a.mib = a.rest[0], int(a.rest[1])
        bomb(a)
    else:
        p.error("unknown mode")
    return 0


sys.exit(main())
