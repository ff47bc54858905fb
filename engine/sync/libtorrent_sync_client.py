"""A sync client of its own, encoding and decoding every message with
libtorrent's bencode: the BitTorrent handshake on the given infohash, the
extension handshake naming lirso_sync, a hello, a "vector" of "{}", an
unknown type, "shape", "chan-put" and "bye". Prints one JSON object of what
the server answered. Exits with status 3 when libtorrent cannot be imported.

With a seed and the secure wire's fixed bytes (as secure_peer.py takes
them) the same exchange runs inside the secure wire, this side initiating.

usage: libtorrent_sync_client.py <port> <infohash hex>
           [<seed hex> <label> <responder tag hex> <initiator tag hex> <i2r> <r2i> <nonce tail hex>]
"""
import json
import os
import socket
import struct
import sys
import zlib

try:
    import libtorrent as lt
except ImportError as e:
    print(f"import libtorrent: {e}", file=sys.stderr)
    sys.exit(3)


def text(v):
    return v.decode() if isinstance(v, bytes) else v


def plain(d):
    return {text(k): v for k, v in d.items()}


class Peer:
    """A connection to the server, inside the secure wire when secure_args
    are given; sock, when given, is the connection already opened."""

    def __init__(self, port, secure_args, sock=None):
        self.s = sock or socket.create_connection(("127.0.0.1", port), timeout=20)
        self.proven = None
        if secure_args:
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "secure"))
            import secure_peer

            wire = secure_peer.Wire.from_args(secure_args[1:7])
            self.s = secure_peer.handshake(self.s, "initiator", bytes.fromhex(secure_args[0]), wire)
            self.proven = self.s.peer

    def exact(self, n):
        buf = b""
        while len(buf) < n:
            got = self.s.recv(n - len(buf))
            if not got:
                raise EOFError("stream ended")
            buf += got
        return buf

    def ext(self):
        while True:
            (n,) = struct.unpack(">I", self.exact(4))
            if n == 0:
                continue
            body = self.exact(n)
            if body[0] == 20:
                return body[1], plain(lt.bdecode(body[2:]))

    def send(self, ext_id, d):
        payload = bytes([20, ext_id]) + lt.bencode(d)
        self.s.sendall(struct.pack(">I", len(payload)) + payload)


def main():
    port, infohash = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
    p = Peer(port, sys.argv[3:10])
    reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
    p.s.sendall(b"\x13BitTorrent protocol" + reserved + infohash + b"-PY0001-abcdefghijkl")
    out = {"infohash": p.exact(68)[28:48].hex(), "proven": p.proven}

    ext_id, handshake = p.ext()
    out["ext_id"] = ext_id
    out["v"] = text(handshake["v"])
    theirs = plain(handshake["m"])["lirso_sync"]
    p.send(0, {b"m": {b"lirso_sync": 1}})

    _, hello = p.ext()
    out["hello"] = {k: text(hello.get(k)) for k in ("t", "tls", "z", "qn", "port")}

    p.send(theirs, {b"t": b"hello", b"node": b"python", b"z": 1})
    p.send(theirs, {b"t": b"vector", b"v": b"{}"})
    answers = [p.ext()[1] for _ in range(3)]
    out["answers"] = [text(a["t"]) for a in answers]
    frame = answers[2]
    out["gzipped"] = "z" in frame
    body = zlib.decompress(frame["z"], 16 + zlib.MAX_WBITS) if "z" in frame else frame["ops"]
    out["ops"] = len(json.loads(body))
    out["json_bytes"] = len(body)

    p.send(theirs, {b"t": b"no-such-type"})
    p.send(theirs, {b"t": b"shape"})
    _, shape = p.ext()
    out["shape"] = {k: v for k, v in shape.items() if isinstance(v, int)}

    p.send(theirs, {b"t": b"chan-put", b"channel": b"py", b"msgs": b"[]"})
    while True:
        _, reply = p.ext()
        if text(reply.get("t")) == "chan-put-result":
            out["chan_err"] = text(reply.get("err"))
            break

    p.send(theirs, {b"t": b"bye"})
    p.s.settimeout(20)
    out["closed"] = p.s.recv(1) == b""
    print(json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
