"""Reads a .torrent file with libtorrent and makes libtorrent's own v2-only
torrent of a data file at the same piece length, without any session, and
prints {"ours": v2 infohash hex, "theirs": v2 infohash hex}. Exits with
status 3 when libtorrent cannot be imported.

usage: libtorrent_torrent.py <torrent file> <data file> <piece length>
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
    torrent, data, piece_length = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    with open(torrent, "rb") as f:
        ours = lt.torrent_info(f.read())
    fs = lt.file_storage()
    lt.add_files(fs, data)
    ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v2_only)
    lt.set_piece_hashes(ct, os.path.dirname(data))
    theirs = lt.torrent_info(lt.bencode(ct.generate()))
    print(json.dumps({"ours": str(ours.info_hashes().v2), "theirs": str(theirs.info_hashes().v2)}))


main()
