"""A libtorrent session on 127.0.0.1 (DHT, LSD, UPnP, NAT-PMP, uTP and
encryption off) that holds a magnet of the given infohash, connects to the
given port and prints {"client": ...} for every client name it shows for that
peer, until it shows the wanted one. Exits with status 3 when libtorrent
cannot be imported, 4 when the wanted name does not appear within 30 seconds.

usage: libtorrent_peer.py <port> <infohash hex> <wanted client name>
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
    port = int(sys.argv[1])
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "out_enc_policy": int(lt.enc_policy.disabled),
        "in_enc_policy": int(lt.enc_policy.disabled),
    })
    with tempfile.TemporaryDirectory() as save:
        params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + sys.argv[2])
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
                if client not in seen:
                    seen.add(client)
                    print(json.dumps({"client": client}), flush=True)
                if client == sys.argv[3]:
                    return 0
            time.sleep(0.05)
    print("the wanted client name did not appear", file=sys.stderr)
    return 4


sys.exit(main())
