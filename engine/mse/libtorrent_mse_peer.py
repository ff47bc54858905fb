"""A libtorrent session on 127.0.0.1 (DHT, LSD, UPnP, NAT-PMP and uTP off)
that forces encryption at the given allowed level (rc4 or plaintext), holds a
magnet of the given infohash and connects to the given port. It prints
{"client": ..., "rc4": ..., "plaintext": ...} for each new view of that peer
until the peer shows the wanted client name with its connection encrypted
as asked. Exits 3 when libtorrent cannot be imported, 4 when that does not
happen within 30 seconds.

usage: libtorrent_mse_peer.py <port> <infohash hex> rc4|plaintext <wanted client name>
"""
import json
import sys
import tempfile
import time

try:
    import libtorrent as lt
except ImportError as e:
    print(f"import libtorrent: {e}", file=sys.stderr)
    sys.exit(3)


def main():
    port, infohash, level, wanted = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "out_enc_policy": int(lt.enc_policy.forced),
        "in_enc_policy": int(lt.enc_policy.forced),
        "allowed_enc_level": int(lt.enc_level.rc4 if level == "rc4" else lt.enc_level.plaintext),
        "prefer_rc4": level == "rc4",
    })
    flag = lt.peer_info.rc4_encrypted if level == "rc4" else lt.peer_info.plaintext_encrypted
    with tempfile.TemporaryDirectory() as save:
        params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + infohash)
        params.save_path = save
        params.flags &= ~lt.torrent_flags.paused
        params.flags &= ~lt.torrent_flags.auto_managed
        handle = ses.add_torrent(params)
        handle.connect_peer(("127.0.0.1", port))
        seen = set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for peer in handle.get_peer_info():
                client = peer.client
                if isinstance(client, bytes):
                    client = client.decode("utf-8", "replace")
                view = (client, bool(peer.flags & lt.peer_info.rc4_encrypted),
                        bool(peer.flags & lt.peer_info.plaintext_encrypted))
                if view not in seen:
                    seen.add(view)
                    print(json.dumps({"client": view[0], "rc4": view[1], "plaintext": view[2]}), flush=True)
                if client == wanted and peer.flags & flag:
                    return 0
            time.sleep(0.05)
    print("the wanted peer did not appear", file=sys.stderr)
    return 4


sys.exit(main())
