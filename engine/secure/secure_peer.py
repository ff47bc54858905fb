"""An independent peer of the secure wire, built on python3-cryptography. It
dials 127.0.0.1:<port>, runs the handshake in the given role with the given
identity seed, prints {"peer": <node id>}, sends one frame holding <send>,
reads one frame and prints {"got": <its text>}. The protocol's fixed bytes
come on the command line so that they are the build's own.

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


def main():
    role, port, seed = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    label = sys.argv[4].encode()
    tag_r, tag_i = bytes.fromhex(sys.argv[5]), bytes.fromhex(sys.argv[6])
    i2r, r2i = sys.argv[7].encode(), sys.argv[8].encode()
    tail = bytes.fromhex(sys.argv[9])
    send = sys.argv[10].encode()

    ident = Ed25519PrivateKey.from_private_bytes(seed)
    pub = ident.public_key().public_bytes(*RAW)
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(*RAW)
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    if role == "initiator":
        sock.sendall(MAGIC + eph_pub + pub)
        reply = read_exactly(sock, 128)
        their_eph, their_pub, their_sig = reply[:32], reply[32:64], reply[64:]
        t = hashlib.sha256(MAGIC + eph_pub + pub + their_eph + their_pub).digest()
        their_tag, own_tag = tag_r, tag_i
    else:
        hello = read_exactly(sock, 72)
        if hello[:8] != MAGIC:
            fail("bad magic")
        their_eph, their_pub = hello[8:40], hello[40:72]
        t = hashlib.sha256(MAGIC + their_eph + their_pub + eph_pub + pub).digest()
        their_tag, own_tag = tag_i, tag_r
        sock.sendall(eph_pub + pub + ident.sign(label + own_tag + t))
        their_sig = read_exactly(sock, 64)
    try:
        Ed25519PublicKey.from_public_bytes(their_pub).verify(their_sig, label + their_tag + t)
    except InvalidSignature:
        fail("signature invalid")
    if role == "initiator":
        sock.sendall(ident.sign(label + own_tag + t))

    secret = eph.exchange(X25519PublicKey.from_public_bytes(their_eph))
    keys = {d: HKDF(algorithm=hashes.SHA256(), length=32, salt=t, info=label + d).derive(secret) for d in (i2r, r2i)}
    out_dir, in_dir = (i2r, r2i) if role == "initiator" else (r2i, i2r)
    print(json.dumps({"peer": hashlib.sha256(their_pub).hexdigest()}), flush=True)

    # The first frame each way carries frame number 0.
    sealed = AESGCM(keys[out_dir]).encrypt(out_dir + tail + struct.pack(">Q", 0), send, None)
    sock.sendall(struct.pack(">I", len(sealed)) + sealed)
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    body = read_exactly(sock, length)
    try:
        got = AESGCM(keys[in_dir]).decrypt(in_dir + tail + struct.pack(">Q", 0), body, None)
    except Exception as e:
        fail(f"frame did not open: {e!r}")
    print(json.dumps({"got": got.decode()}), flush=True)
    return 0


sys.exit(main())
