"""A libtorrent session on loopback (DHT, LSD, UPnP, NAT-PMP and uTP off)
that downloads one torrent from a given port, or seeds one file.

download <port> <save dir> <torrent file | magnet> [--bind ADDR] [--rc4]
         [--rate BYTES] [--timeout S] [--progress] [--ask-again S]
    Connects from ADDR to the peer at 127.0.0.1:<port> by hand (the torrent
    names no peer), prints {"done": true, "seconds": s} once the download is
    complete and exits 0; exits 4 when it is not within the time-out. With
    --progress it prints {"bytes": n} as bytes arrive; with --ask-again it
    reconnects after S seconds without progress, so a peer left choked asks
    to be unchoked again.
download-many <save dir> <ports, comma-separated> <torrent file>... [--timeout S]
    Downloads every torrent at once, each from all the given ports of
    127.0.0.1, and prints {"done": true, "seconds": s} once all are
    complete; exits 4 when they are not within the time-out.
seed <data file> <piece length>
    Makes a v2-only torrent of the file, seeds it on 127.0.0.1, prints
    {"port": p, "infohash": v2 hex} and seeds until killed (120 s at most).

Exits with status 3 when libtorrent cannot be imported.
"""
import argparse
import json
import os
import sys
import time

try:
    import libtorrent as lt
except ImportError as e:
    print(f"import libtorrent: {e}", file=sys.stderr)
    sys.exit(3)


def session(bind, rc4, rate=0):
    settings = {
        "listen_interfaces": f"{bind}:0",
        "outgoing_interfaces": bind,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": int(lt.enc_policy.enabled if rc4 else lt.enc_policy.disabled),
        "in_enc_policy": int(lt.enc_policy.enabled if rc4 else lt.enc_policy.disabled),
        "allowed_enc_level": int(lt.enc_level.both),
        "prefer_rc4": rc4,
        "alert_mask": int(lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification
                          | lt.alert.category_t.status_notification),
    }
    if rate:
        settings["download_rate_limit"] = rate
    ses = lt.session(settings)
    if rate:
        # Loopback peers are in the unthrottled local class unless every
        # address is put in the global one.
        classes = lt.ip_filter()
        classes.add_rule("0.0.0.0", "255.255.255.255", 1)
        ses.set_peer_class_filter(classes)
    return ses


def download(a):
    ses = session(a.bind, a.rc4, a.rate)
    if a.source.startswith("magnet:"):
        params = lt.parse_magnet_uri(a.source)
    else:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(a.source)
    params.save_path = a.save
    params.flags &= ~lt.torrent_flags.paused
    params.flags &= ~lt.torrent_flags.auto_managed
    start = time.monotonic()
    handle = ses.add_torrent(params)
    handle.connect_peer(("127.0.0.1", a.port))
    last_connect = start
    last_done, last_progress = -1, start
    while time.monotonic() - start < a.timeout:
        st = handle.status()
        if st.total_wanted_done != last_done:
            last_done, last_progress = st.total_wanted_done, time.monotonic()
            if a.progress and last_done > 0:
                print(json.dumps({"bytes": last_done}), flush=True)
        if a.ask_again and time.monotonic() - last_progress > a.ask_again:
            # A fresh torrent has a fresh peer list, so its peer is dialled at once.
            ses.remove_torrent(handle)
            handle = ses.add_torrent(params)
            handle.connect_peer(("127.0.0.1", a.port))
            last_progress = time.monotonic()
            continue
        if st.is_seeding or (st.has_metadata and st.total_wanted > 0 and st.total_wanted_done == st.total_wanted):
            print(json.dumps({"done": True, "seconds": time.monotonic() - start}), flush=True)
            return 0
        if st.total_wanted == 0 and st.has_metadata and st.is_finished:
            print(json.dumps({"done": True, "seconds": time.monotonic() - start}), flush=True)
            return 0
        # A peer that went away (an encrypted attempt refused, say) is tried again.
        if st.num_peers == 0 and time.monotonic() - last_connect > 1:
            handle.connect_peer(("127.0.0.1", a.port))
            last_connect = time.monotonic()
        time.sleep(0.05)
    st = handle.status()
    print(f"the download did not complete: state {st.state}, metadata {st.has_metadata}, "
          f"{st.total_wanted_done}/{st.total_wanted} bytes, {st.num_peers} peer(s), error {st.errc.message()}",
          file=sys.stderr)
    for alert in ses.pop_alerts()[-40:]:
        print(alert.message(), file=sys.stderr)
    return 4


def download_many(a):
    ses = session(a.bind, False)
    ports = [int(p) for p in a.ports.split(",")]
    start = time.monotonic()
    handles = []
    for t in a.torrents:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(t)
        params.save_path = a.save
        params.flags &= ~lt.torrent_flags.paused
        params.flags &= ~lt.torrent_flags.auto_managed
        handles.append(ses.add_torrent(params))
    while time.monotonic() - start < a.timeout:
        if all(h.status().is_seeding for h in handles):
            print(json.dumps({"done": True, "seconds": time.monotonic() - start}), flush=True)
            return 0
        for h in handles:
            if h.status().num_peers < len(ports):
                for p in ports:
                    h.connect_peer(("127.0.0.1", p))
        time.sleep(0.02)
    done = sum(1 for h in handles if h.status().is_seeding)
    print(f"{done} of {len(handles)} torrents complete", file=sys.stderr)
    return 4


def seed(a):
    data = os.path.abspath(a.data)
    fs = lt.file_storage()
    lt.add_files(fs, data)
    ct = lt.create_torrent(fs, a.piece_length, flags=lt.create_torrent.v2_only)
    lt.set_piece_hashes(ct, os.path.dirname(data))
    ti = lt.torrent_info(lt.bencode(ct.generate()))
    ses = session("127.0.0.1", False)
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = os.path.dirname(data)
    params.flags |= lt.torrent_flags.seed_mode
    params.flags &= ~lt.torrent_flags.paused
    params.flags &= ~lt.torrent_flags.auto_managed
    h = ses.add_torrent(params)
    # The session takes the torrent on its own thread; a peer that connects
    # before it has is dropped after the handshake.
    deadline = time.monotonic() + 20
    while not h.status().is_seeding and time.monotonic() < deadline:
        time.sleep(0.05)
    print(json.dumps({"port": ses.listen_port(), "infohash": str(ti.info_hashes().v2)}), flush=True)
    time.sleep(120)
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    d = sub.add_parser("download")
    d.add_argument("port", type=int)
    d.add_argument("save")
    d.add_argument("source")
    d.add_argument("--bind", default="127.0.0.1")
    d.add_argument("--rc4", action="store_true")
    d.add_argument("--rate", type=int, default=0)
    d.add_argument("--timeout", type=float, default=60)
    d.add_argument("--progress", action="store_true")
    d.add_argument("--ask-again", type=float, default=0)
    m = sub.add_parser("download-many")
    m.add_argument("save")
    m.add_argument("ports")
    m.add_argument("torrents", nargs="+")
    m.add_argument("--bind", default="127.0.0.1")
    m.add_argument("--timeout", type=float, default=60)
    s = sub.add_parser("seed")
    s.add_argument("data")
    s.add_argument("piece_length", type=int)
    a = p.parse_args()
    return {"download": download, "download-many": download_many, "seed": seed}[a.mode](a)


sys.exit(main())
