// Known peers and their addresses. Every change is one or two single
// statements on the catalogue, outside the write lock: the tables are this
// node's own and no operation records them.

#include "engine/repo/peers.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <optional>

#include "engine/repo/clock_internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_internal.h"

namespace kestrune::repo {

namespace {

// AddPeerAddr, MarkAddrOK and MarkAddrFail all ask this first, so no peer_addrs row gets an empty
// node id, an empty host or a port below 1. There is no upper bound on the port here.
bool ValidAddr(std::string_view node_id, std::string_view host, int port) {
  return !node_id.empty() && !host.empty() && port >= 1;
}

// The value to store for a fact, none (NULL) when it was not announced.
std::optional<int> Announced(int v, int floor) {
  // The floor is the highest value that still means "not announced". Ports pass 0, so 7401 is
  // stored and 0 becomes NULL. WireTls and KeyHolder pass -1, because their 0 is a real answer.
  // QuicN passes 1, its unannounced value.
  if (v > floor) return v;
  return std::nullopt;
}
std::optional<std::string> Announced(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Gives the dialling preference that RankAddrs uses as its last tie-break: 0 for private, 1 for
// shared address space, 2 for the rest. Names are not resolved, so a host such as example.com is
// simply 2.
int addrClass(std::string_view host) {
  const std::string h(host);
  // IPv4 is read into the tail of an IPv4-mapped IPv6 address, so both forms
  // are classified alike.
  std::array<unsigned char, 16> ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET, h.c_str(), ip.data() + 12) != 1 &&
      inet_pton(AF_INET6, h.c_str(), ip.data()) != 1) {
    return 2;
  }
  if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
    const unsigned a = ip[12], b = ip[13];
    if (a == 100 && b >= 64 && b <= 127) return 1;
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return 0;
    return 2;
  }
  // Unique local addresses are fc00::/7. The mask drops the lowest bit of the first byte, so both
  // fc and fd match: 0xfd & 0xfe is 0xfc. Link-local fe80::1 keeps 0xfe and falls to 2.
  return (ip[0] & 0xfe) == 0xfc ? 0 : 2;
}

void RankAddrs(std::span<PeerAddr> addrs) {
  // The sort must be stable, because PeerAddrs hands over rows ordered by host and port and that
  // order decides between equals. Each test below is reached only when the ones above it tie, so
  // the address class counts only for identical histories.
  std::stable_sort(addrs.begin(), addrs.end(), [](const PeerAddr& a, const PeerAddr& b) {
    if ((a.LastOk > 0) != (b.LastOk > 0)) return a.LastOk > 0;
    if (a.LastOk != b.LastOk) return a.LastOk > b.LastOk;
    if ((a.LastFail == 0) != (b.LastFail == 0)) return a.LastFail == 0;
    if (a.LastFail != b.LastFail) return a.LastFail < b.LastFail;
    return addrClass(a.Host) < addrClass(b.Host);
  });
}

// Host and port are written on the first insert only. The update leaves them out, so a later hello
// cannot undo the address MarkAddrOK has set; it only adds its own address to peer_addrs. Name and
// last_seen are replaced each time, even by an empty name.
base::Result<void> PeerBook::RememberPeer(const PeerInfo& p) {
  if (p.NodeID.empty()) return base::Errorf("remembering a peer: it announced no node id");
  (void)AddPeerAddr(p.NodeID, p.Host, p.Port, "hello");
  // A fact the peer did not announce is NULL, so an update keeps what is stored.
  auto r = repo_.DB().Exec(
      "INSERT INTO known_peers (node_id, host, port, name, last_seen, xfer_port, wire_tls, "
      "key_holder, version, dht_port, quic_host, quic_port, quic_pub, quic_n, res) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(node_id) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen, "
      "xfer_port = COALESCE(excluded.xfer_port, xfer_port), "
      "wire_tls = COALESCE(excluded.wire_tls, wire_tls), "
      "key_holder = COALESCE(excluded.key_holder, key_holder), "
      "version = COALESCE(excluded.version, version), "
      "dht_port = COALESCE(excluded.dht_port, dht_port), "
      "quic_host = COALESCE(excluded.quic_host, quic_host), "
      "quic_port = COALESCE(excluded.quic_port, quic_port), "
      "quic_pub = COALESCE(excluded.quic_pub, quic_pub), "
      "quic_n = COALESCE(excluded.quic_n, quic_n), "
      "res = COALESCE(excluded.res, res)",
      p.NodeID, p.Host, p.Port, p.Name, nowMillis(), Announced(p.XferPort, 0),
      Announced(p.WireTls, -1), Announced(p.KeyHolder, -1), Announced(p.Version),
      Announced(p.DhtPort, 0), Announced(p.QuicHost), Announced(p.QuicPort, 0),
      Announced(p.QuicPub, 0), Announced(p.QuicN, 1), Announced(p.Res));
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

namespace {

// The callers append their own WHERE or ORDER BY, hence the trailing space. peerOf reads these
// columns by position, so a change to the list must be made in both places.
constexpr std::string_view kPeerColumns =
    "SELECT node_id, host, port, name, xfer_port, wire_tls, key_holder, version, dht_port, "
    "quic_host, quic_port, quic_pub, res, last_seen, quic_n FROM known_peers ";

// A row of kPeerColumns, unannounced facts as PeerInfo holds them.
PeerInfo peerOf(const util::Row& row) {
  // Turns NULL back into the value that Announced treats as absent, so a peer that is read and
  // remembered again stores the same NULLs. Text columns need no such step, as a NULL reads as an
  // empty string.
  auto orElse = [&](int col, int unannounced) { return row.IsNull(col) ? unannounced : static_cast<int>(row.Int(col)); };
  return PeerInfo{.NodeID = row.Text(0),
                  .Host = row.Text(1),
                  .Port = static_cast<int>(row.Int(2)),
                  .Name = row.Text(3),
                  .XferPort = orElse(4, 0),
                  .WireTls = orElse(5, -1),
                  .KeyHolder = orElse(6, -1),
                  .Version = row.Text(7),
                  .DhtPort = orElse(8, 0),
                  .QuicHost = row.Text(9),
                  .QuicPort = orElse(10, 0),
                  .QuicPub = orElse(11, 0),
                  .Res = row.Text(12),
                  .LastSeen = row.Int(13),
                  .QuicN = orElse(14, 1)};
}

}  // namespace

base::Result<std::vector<PeerInfo>> PeerBook::KnownPeers(int limit) {
  // SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return no rows. That is why
  // every limit below 1 is turned into -1.
  auto rows = repo_.DB().Query(std::string(kPeerColumns) + "ORDER BY last_seen DESC LIMIT ?", limit < 1 ? -1 : limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PeerInfo> out;
  while (rows->Next()) out.push_back(peerOf(rows->Current()));
  // The loop ends alike after the last row and on a read error, so the error has to be asked for
  // before the list is returned as complete.
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

// There are three outcomes: an error when the catalogue cannot be read, success with an empty
// optional for an unknown node, and success with the peer.
base::Result<std::optional<PeerInfo>> PeerBook::KnownPeer(std::string_view node_id) {
  auto rows = repo_.DB().Query(std::string(kPeerColumns) + "WHERE node_id = ?", node_id);
  if (!rows) return std::unexpected(rows.error());
  std::optional<PeerInfo> out;
  if (rows->Next()) out = peerOf(rows->Current());
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

base::Result<void> PeerBook::AddPeerAddr(std::string_view node_id, std::string_view host, int port,
                                         std::string_view learned_from) {
  if (!ValidAddr(node_id, host, port)) return base::Ok();
  // OR IGNORE leaves an existing row untouched, so hearing of an address again neither resets its
  // dial history nor changes how it was first learned.
  auto r = repo_.DB().Exec(
      "INSERT OR IGNORE INTO peer_addrs (node_id, host, port, learned_from) VALUES (?, ?, ?, ?)",
      node_id, host, port, learned_from);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

void PeerBook::MarkAddrOK(std::string_view node_id, std::string_view host, int port) {
  // The address may be new to the table, in which case it is inserted as learned by dialling. For
  // a known one only last_ok and fails change, and last_fail stays as history. The second
  // statement then makes it the peer's current address, and does nothing if known_peers has no
  // such node.
  if (!ValidAddr(node_id, host, port)) return;
  (void)repo_.DB().Exec(
      "INSERT INTO peer_addrs (node_id, host, port, learned_from, last_ok) "
      "VALUES (?, ?, ?, 'dial', ?) "
      "ON CONFLICT(node_id, host, port) DO UPDATE SET last_ok = excluded.last_ok, fails = 0",
      node_id, host, port, nowMillis());
  (void)repo_.DB().Exec("UPDATE known_peers SET host = ?, port = ? WHERE node_id = ?", host, port,
                  node_id);
}

void PeerBook::MarkAddrFail(std::string_view node_id, std::string_view host, int port) {
  // A first failure inserts the row with a count of 1, and later ones add to it. COALESCE starts
  // from 0 where the stored count is NULL, since NULL + 1 would stay NULL. The peer's current
  // address in known_peers is left alone.
  if (!ValidAddr(node_id, host, port)) return;
  (void)repo_.DB().Exec(
      "INSERT INTO peer_addrs (node_id, host, port, learned_from, last_fail, fails) "
      "VALUES (?, ?, ?, 'dial', ?, 1) "
      "ON CONFLICT(node_id, host, port) DO UPDATE SET last_fail = excluded.last_fail, "
      "fails = COALESCE(fails, 0) + 1",
      node_id, host, port, nowMillis());
}

std::vector<PeerAddr> PeerBook::PeerAddrs(std::string_view node_id) {
  std::vector<PeerAddr> out;
  auto rows = repo_.DB().Query(
      "SELECT host, port, learned_from, last_ok, last_fail, fails FROM peer_addrs "
      "WHERE node_id = ? ORDER BY host, port",
      node_id);
  if (!rows) return out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    out.push_back(PeerAddr{.NodeID = std::string(node_id),
                           .Host = row.Text(0),
                           .Port = static_cast<int>(row.Int(1)),
                           .LearnedFrom = row.Text(2),
                           .LastOk = row.Int(3),
                           .LastFail = row.Int(4),
                           .Fails = static_cast<int>(row.Int(5))});
  }
  // The SQL order by host and port is only the tie-break; the dialling order is made here.
  RankAddrs(out);
  return out;
}

}  // namespace kestrune::repo
