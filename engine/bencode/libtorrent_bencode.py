"""Round-trips bencoded values through libtorrent: every argument is the hex
of one value, answered by a line with the hex of lt.bencode(lt.bdecode(it)).
Then prints the hex of libtorrent's encoding of a dictionary built with its
keys out of order. Exits with status 3 when libtorrent cannot be imported.

usage: libtorrent_bencode.py <hex>...
"""
import sys

try:
    import libtorrent as lt
except ImportError as e:
    print(f"import libtorrent: {e}", file=sys.stderr)
    sys.exit(3)


for arg in sys.argv[1:]:
    print(lt.bencode(lt.bdecode(bytes.fromhex(arg))).hex())

unsorted = {b"zeta": 1, b"alpha": [b"x", -2, {}], b"mid": {b"b": b"", b"a": b"\x00\xff"}, b"Zed": []}
print(lt.bencode(unsorted).hex())
