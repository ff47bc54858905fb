"""Prints the BitTorrent v2 pieces root and piece layer of every file in a
folder as libtorrent computes them, as one JSON object:
{"<file name>": {"length": n, "root": hex, "layer": hex}}; an empty file has
an empty root. Exits with status 3 when libtorrent cannot be imported.

usage: libtorrent_tree.py <piece length> <folder>
"""
import json
import os
import sys

try:
    import libtorrent as lt
except ImportError as e:
    print(f"import libtorrent: {e}", file=sys.stderr)
    sys.exit(3)


def main():
    piece_length = int(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    # Making a torrent needs no session, so nothing here touches the network.
    ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v2_only)
    lt.set_piece_hashes(ct, os.path.dirname(folder))
    torrent = ct.generate()
    layers = torrent.get(b"piece layers", {})
    out = {}

    def walk(tree):
        for name, node in tree.items():
            if b"" not in node:
                walk(node)
                continue
            entry = node[b""]
            root = entry.get(b"pieces root", b"")
            out[name.decode()] = {
                "length": entry[b"length"],
                "root": root.hex(),
                "layer": layers.get(root, b"").hex(),
            }

    walk(torrent[b"info"][b"file tree"])
    print(json.dumps(out))


main()
