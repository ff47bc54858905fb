"""A Message Stream Encryption initiator written from the protocol's public
description, with python3-cryptography's ARC4. It dials 127.0.0.1:<port>,
runs the handshake for the infohash with the given choices, and prints
{"select": n, "secret": hex of S} once the responder's choice is read. With
--expect n it then reads n bytes, prints {"got": hex} and sends --after (under
RC4 when it was chosen), then waits for the end of the stream. Exits 5 when
the stream ends during the handshake.

usage: mse_initiator.py <port> <infohash hex> [--provide n] [--pad-a n]
       [--pad-c n] [--ia hex] [--vc hex] [--expect n] [--after hex]
"""
import argparse
import hashlib
import json
import os
import secrets
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563",
    16,
)


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def rc4(key):
    stream = Cipher(algorithms.ARC4(key), mode=None).encryptor()
    stream.update(bytes(1024))
    return stream


def recv_exactly(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            print("stream ended during the handshake", file=sys.stderr, flush=True)
            sys.exit(5)
        buf += chunk
    return buf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("infohash")
    ap.add_argument("--provide", type=int, default=3)
    ap.add_argument("--pad-a", type=int, default=0)
    ap.add_argument("--pad-c", type=int, default=0)
    ap.add_argument("--ia", default="")
    ap.add_argument("--vc", default="00" * 8)
    ap.add_argument("--expect", type=int, default=0)
    ap.add_argument("--after", default="")
    args = ap.parse_args()
    skey = bytes.fromhex(args.infohash)

    sock = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    xa = secrets.randbits(160)
    ya = pow(2, xa, P).to_bytes(96, "big")
    sock.sendall(ya + os.urandom(args.pad_a))
    yb = int.from_bytes(recv_exactly(sock, 96), "big")
    s = pow(yb, xa, P).to_bytes(96, "big")

    out = rc4(sha1(b"keyA", s, skey))
    inc = rc4(sha1(b"keyB", s, skey))
    req2 = sha1(b"req2", skey)
    req3 = sha1(b"req3", s)
    ia = bytes.fromhex(args.ia)
    pad_c = os.urandom(args.pad_c)
    body = (
        bytes.fromhex(args.vc)
        + args.provide.to_bytes(4, "big")
        + len(pad_c).to_bytes(2, "big")
        + pad_c
        + len(ia).to_bytes(2, "big")
    )
    sock.sendall(sha1(b"req1", s) + bytes(a ^ b for a, b in zip(req2, req3)) + out.update(body) + out.update(ia))

    # The responder's VC is found after PadB, at most 512 bytes on.
    marker = inc.update(bytes(8))
    seen = b""
    while not seen.endswith(marker):
        if len(seen) > 512 + 8:
            print("no VC from the responder", file=sys.stderr, flush=True)
            return 6
        seen += recv_exactly(sock, 1)
    tail = inc.update(recv_exactly(sock, 6))
    select = int.from_bytes(tail[:4], "big")
    inc.update(recv_exactly(sock, int.from_bytes(tail[4:6], "big")))
    print(json.dumps({"select": select, "secret": s.hex()}), flush=True)

    if args.expect:
        got = recv_exactly(sock, args.expect)
        if select == 2:
            got = inc.update(got)
        print(json.dumps({"got": got.hex()}), flush=True)
        after = bytes.fromhex(args.after)
        sock.sendall(out.update(after) if select == 2 else after)
    while sock.recv(4096):
        pass
    return 0


sys.exit(main())
