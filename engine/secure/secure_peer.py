"""An independent peer of the secure wire, built on python3-cryptography. It
dials 127.0.0.1:<port>, runs the handshake in the given role with the given
identity seed, prints {"peer": <node id>}, sends one frame holding <send>,
reads one frame and prints {"got": <its text>}. The protocol's fixed bytes
come on the command line so that they are the build's own. Other test peers
import it to run their own exchanges over the secure wire (handshake, Secured).

usage: secure_peer.py initiator|responder <port> <seed hex> <label> <responder tag hex>
       <initiator tag hex> <i2r name> <r2i name> <nonce tail hex> <send>
Exits 2 on any handshake or frame failure, with the reason on stderr.
"""
import hashlib
import json
import socket
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"P2PSEC01"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def fail(why):
    print(why, file=sys.stderr, flush=True)
    sys.exit(2)


def read_exactly(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            fail(f"stream ended after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


class Wire:
    """The protocol's fixed bytes, as the build has them."""

    def __init__(self, label, tag_r, tag_i, i2r, r2i, tail):
        self.label, self.tag_r, self.tag_i = label, tag_r, tag_i
        self.i2r, self.r2i, self.tail = i2r, r2i, tail

    @classmethod
    def from_args(cls, args):
        """From <label> <responder tag hex> <initiator tag hex> <i2r> <r2i> <nonce tail hex>."""
        return cls(args[0].encode(), bytes.fromhex(args[1]), bytes.fromhex(args[2]), args[3].encode(),
                   args[4].encode(), bytes.fromhex(args[5]))


class Secured:
    """One side of a finished handshake: sealed frames out, opened frames in,
    each direction numbering its frames from 0. Reads like a socket."""

    def __init__(self, sock, wire, out_key, out_dir, in_key, in_dir, peer):
        self.sock, self.wire, self.peer = sock, wire, peer
        self.out, self.out_dir, self.out_n = AESGCM(out_key), out_dir, 0
        self.inn, self.in_dir, self.in_n = AESGCM(in_key), in_dir, 0
        self.buf = b""

    def sendall(self, data):
        nonce = self.out_dir + self.wire.tail + struct.pack(">Q", self.out_n)
        self.out_n += 1
        sealed = self.out.encrypt(nonce, data, None)
        self.sock.sendall(struct.pack(">I", len(sealed)) + sealed)

    def frame(self):
        """The next opened frame; None at the end of the stream."""
        head = self.sock.recv(4, socket.MSG_WAITALL)
        if not head:
            return None
        if len(head) < 4:
            fail("stream ended inside a frame length")
        (length,) = struct.unpack(">I", head)
        body = read_exactly(self.sock, length)
        nonce = self.in_dir + self.wire.tail + struct.pack(">Q", self.in_n)
        self.in_n += 1
        try:
            return self.inn.decrypt(nonce, body, None)
        except Exception as e:
            fail(f"frame did not open: {e!r}")

    def recv(self, n, flags=0):
        while not self.buf:
            got = self.frame()
            if got is None:
                return b""
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def settimeout(self, t):
        self.sock.settimeout(t)


def handshake(sock, role, seed, wire):
    """Runs the handshake in role with the identity seed; the Secured side."""
    ident = Ed25519PrivateKey.from_private_bytes(seed)
    pub = ident.public_key().public_bytes(*RAW)
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(*RAW)
    label = wire.label
    if role == "initiator":
        sock.sendall(MAGIC + eph_pub + pub)
        reply = read_exactly(sock, 128)
        their_eph, their_pub, their_sig = reply[:32], reply[32:64], reply[64:]
        t = hashlib.sha256(MAGIC + eph_pub + pub + their_eph + their_pub).digest()
        their_tag, own_tag = wire.tag_r, wire.tag_i
    else:
        hello = read_exactly(sock, 72)
        if hello[:8] != MAGIC:
            fail("bad magic")
        their_eph, their_pub = hello[8:40], hello[40:72]
        t = hashlib.sha256(MAGIC + their_eph + their_pub + eph_pub + pub).digest()
        their_tag, own_tag = wire.tag_i, wire.tag_r
        sock.sendall(eph_pub + pub + ident.sign(label + own_tag + t))
        their_sig = read_exactly(sock, 64)
    try:
        Ed25519PublicKey.from_public_bytes(their_pub).verify(their_sig, label + their_tag + t)
    except InvalidSignature:
        fail("signature invalid")
    if role == "initiator":
        sock.sendall(ident.sign(label + own_tag + t))

    secret = eph.exchange(X25519PublicKey.from_public_bytes(their_eph))
    dirs = (wire.i2r, wire.r2i)
    keys = {d: HKDF(algorithm=hashes.SHA256(), length=32, salt=t, info=label + d).derive(secret) for d in dirs}
    out_dir, in_dir = dirs if role == "initiator" else dirs[::-1]
    peer = hashlib.sha256(their_pub).hexdigest()
    return Secured(sock, wire, keys[out_dir], out_dir, keys[in_dir], in_dir, peer)


def main():
    role, port, seed = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    wire = Wire.from_args(sys.argv[4:10])
    send = sys.argv[10].encode()

    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    s = handshake(sock, role, seed, wire)
    print(json.dumps({"peer": s.peer}), flush=True)
    s.sendall(send)
    got = s.frame()
    if got is None:
        fail("stream ended before a frame")
    print(json.dumps({"got": got.decode()}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
