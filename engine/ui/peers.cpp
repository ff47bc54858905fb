// The peer and replication family: asking one peer to update itself or to
// fetch a table, rounds with peers until they converge, what this process
// knows of reaching its peers, and the holders of a table.

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/peersync/peersync.h"
#include "engine/repo/repo.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/requests.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/catalogue_internal.h"
#include "engine/ui/peers_internal.h"
#include "engine/ui/reads_internal.h"
#include "engine/ui/server.h"
#include "engine/update/update.h"
#include "engine/util/sqlite.h"
#include "engine/xfer/fetch.h"

namespace kestrune::ui {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// Answers the routes that deal with other nodes: asking a peer to update or replicate, exchanging
// rounds with peers, and reporting peers, dial failures and table holders. Handlers that dial put
// the outcome in a 200 reply whether or not the peer answered; status 400 is kept for input they
// refuse beforehand. Hooks are optional, and a route that needs one has a fixed answer for its
// absence. The library's peer table and the process-wide dialler are the shared state, which
// peerRows and dialFailureRows turn into JSON.
constexpr auto kUpdateNowTimeout = 8s;
constexpr auto kReplicateTimeout = 15s;
constexpr std::string_view kNoAnswer = "no answer (peer may be too old to support this)";

void Refuse(Call& c, std::string_view error) { sendJSON(c.ex, 400, json{{"error", std::string(error)}}); }

// The error's own text is dropped in favour of the fixed message; a failed dial can still be
// looked up through dialFailureRows.
json MsgOf(const base::Result<std::string>& answer) {
  return json{{"msg", answer ? *answer : std::string(kNoAnswer)}};
}

// The settings for dialling the peer's sync port.
std::optional<sync::SecCfg> ForSync(const std::optional<SecCfg>& s) {
  // No settings in means none out, and the request is then sent plain.
  if (!s) return std::nullopt;
  return sync::SecCfg{.PrivSeed = s->PrivSeed, .Pub = s->Pub, .ExpectNodeID = s->ExpectNodeID};
}

// The reverse-channel parts are never built here: no channel, nothing kept,
// no verdict.
void AbsentReverse(json& out) {
  // The keys are present even though they hold nothing, so /api/reverse and /api/reachability
  // answer in one shape.
  out["channels"] = json::array();
  out["keeping"] = nullptr;
  out["verdicts"] = json::array();
}

}  // namespace

json peerRows(repo::Repo& r, const std::string& latest) {
  // The cells below are read by position, so a change to this column list must be matched there:
  // node_id is 0, quic_host 9 and quic_n 12.
  auto rows = r.DB().Query(
      "SELECT node_id, host, port, name, last_seen, xfer_port, key_holder, wire_tls, version, quic_host, quic_port, "
      "quic_pub, quic_n FROM known_peers ORDER BY last_seen DESC");
  json out = json::array();
  if (!rows) return out;
  // Keeps NULL apart from 0, so a client can tell an unrecorded value from a recorded zero.
  auto nullable = [](const util::Row& row, int i) { return row.IsNull(i) ? json(nullptr) : json(row.Int(i)); };
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    const std::string host = row.Text(1), version = row.Text(8), qhost = row.Text(9);
    json quic = json::array();
    // Up to two addresses: host "h" with quic_port 5, and quic_host "q" with quic_pub 6, give
    // ["h:5", "q:6"]. A port that is not positive adds nothing.
    if (row.Int(10) > 0) quic.push_back(fmt::format("{}:{}", host, row.Int(10)));
    if (!qhost.empty() && row.Int(11) > 0) quic.push_back(fmt::format("{}:{}", qhost, row.Int(11)));
    out.push_back({{"node_id", row.Text(0)},
                   {"host", host},
                   {"port", row.Int(2)},
                   {"name", row.Text(3)},
                   {"last_seen", row.Int(4)},
                   {"xfer_port", nullable(row, 5)},
                   {"key_holder", nullable(row, 6)},
                   {"wire_tls", nullable(row, 7)},
                   {"version", version},
                   {"quic", std::move(quic)},
                   {"quic_ports", row.IsNull(12) ? 1 : row.Int(12)},
                   {"latest", latest},
                   {"stale", update::staleAgainst(version, latest)}});
  }
  // A read that breaks off part way gives [] rather than a list that looks complete.
  if (!rows->Err()) out = json::array();
  return out;
}

json dialFailureRows() {
  json out = json::array();
  for (const auto& f : sync::dialler().DialFailures()) {
    out.push_back({{"op", f.Op}, {"peer", f.Peer}, {"error", f.Err}, {"count", f.N}});
  }
  return out;
}

// 7000.9 gives 7000, while the string "7000" gives 0. Callers treat 0 as "no port", so a missing
// key and an unusable one look alike to them.
int portOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  const double v = std::trunc(it->get<double>());
  // The range is tested before the cast because converting a double that does not fit an int is
  // undefined. Written as a negation, the test also turns NaN into 0.
  if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) return 0;
  return static_cast<int>(v);
}

void Server::updatePeer(Call& c) {
  // Malformed JSON gets its own error here, whereas the routes that use bodyObject see it as a
  // body without the keys they need.
  auto body = readJSON(c.req);
  if (!body) return Refuse(c, body.error().Text());
  const std::string host = stringKey(*body, "host");
  const int port = portOf(*body, "port");
  if (host.empty() || port <= 0) return Refuse(c, "host and port required");
  repo::Repo& r = library();
  std::optional<SecCfg> sec;
  // Just the number 1 asks for a secured dial; true, "1" or a missing key leaves sec empty.
  if (auto tls = body->find("wire_tls"); tls != body->end() && tls->is_number() && tls->get<double>() == 1) {
    // The node the peer must prove is the one the caller names, or any.
    repo::PeerInfo named;
    named.NodeID = stringKey(*body, "node_id");
    named.WireTls = 1;
    sec = xfer::SecFor(r, named);
  }
  sendJSON(c.ex, 200, MsgOf(sync::UpdateNowPeer(host, port, r.Config().Library, kUpdateNowTimeout, ForSync(sec))));
}

void Server::replicateTable(Call& c) {
  const json body = bodyObject(c);
  const std::string table = trimmedKey(body, "table"), host = trimmedKey(body, "host");
  const int port = portOf(body, "port");
  if (table.empty()) return Refuse(c, "table, host and port required");
  // Neither host nor port means this node itself, and the hook does the work. As portOf gives 0
  // for an unusable port, an empty host with such a port also lands here.
  if (host.empty() && port == 0) {
    if (hooks_.ReplicateHere) return sendJSON(c.ex, 200, json{{"msg", hooks_.ReplicateHere(table)}});
    return sendJSON(c.ex, 200, json{{"error", "this node cannot replicate to itself (no serve loop)"}});
  }
  // Half an address, or a negative port, is refused rather than taken to mean this node.
  if (host.empty() || port <= 0) return Refuse(c, "table, host and port required");
  repo::Repo& r = library();
  std::optional<SecCfg> sec;
  // The body carries no security settings, so they come from the known peer recorded under this
  // host. If none matches or the peers cannot be read, sec stays empty.
  if (auto peers = r.Peers().KnownPeers(0)) {
    for (const auto& p : *peers) {
      if (p.Host != host) continue;
      sec = xfer::SecFor(r, p);
      break;
    }
  }
  sendJSON(c.ex, 200, MsgOf(sync::ReplicatePeer(host, port, r.Config().Library, table, kReplicateTimeout, ForSync(sec))));
}

void Server::syncPeers(Call& c) {
  const json body = bodyObject(c);
  const std::string host = trimmedKey(body, "host");
  const int port = portOf(body, "port");
  repo::Repo& r = library();
  struct Target {
    std::string host;
    int port;
    std::string name;
  };
  std::vector<Target> targets;
  // A full address names the one target. Anything less, such as a host with port 0, falls back to
  // the known peers.
  if (!host.empty() && port > 0) {
    targets.push_back({host, port, ""});
  } else if (auto peers = r.Peers().KnownPeers(0)) {
    for (const auto& p : *peers) {
      // Skips peers recorded without a port to dial, and this node's own record, so that it does
      // not run rounds with itself.
      if (p.Port > 0 && p.NodeID != r.Config().NodeID) targets.push_back({p.Host, p.Port, p.Name});
    }
  }
  // Ordered JSON keeps the keys as inserted, so a line reads host, port, name, sent, received,
  // error.
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  // Targets are taken one after another, and a failure with one becomes its own line without
  // stopping the others.
  for (const Target& t : targets) {
    // A client that goes away, or a server that stops, ends the rounds.
    const peersync::ConvergeResult got = peersync::ConvergeWithin(c.req.ctx, r, t.host, t.port, "");
    nlohmann::ordered_json line = {{"host", t.host}, {"port", t.port}};
    if (!t.name.empty()) line["name"] = t.name;
    // After an error both counts are given as 0, whatever got holds.
    line["sent"] = got.Err ? 0 : got.Sent;
    line["received"] = got.Err ? 0 : got.Received;
    if (got.Err) line["error"] = got.Err->Text();
    lines.push_back(std::move(line));
  }
  sendJSON(c.ex, 200, nlohmann::ordered_json{{"synced", std::move(lines)}});
}

void Server::serveReverse(Call& c) {
  json out = json::object();
  AbsentReverse(out);
  sendJSON(c.ex, 200, out);
}

void Server::serveReachability(Call& c) {
  const sync::Announced& facts = sync::AnnouncedFacts();
  json self = {{"quic_port", facts.QuicPort}, {"quic_ports", sync::kQuicN}, {"advertise", facts.Addr}};
  // Announced only when both halves are known; otherwise the key is left out rather than sent
  // empty.
  if (!facts.QuicHost.empty() && facts.QuicPub > 0) {
    self["public_udp"] = facts.QuicHost + ":" + std::to_string(facts.QuicPub);
  }
  const std::string latest = latestRelease();
  // The version set in the server's options wins over the announced one, and is what "self_stale"
  // is judged by.
  const std::string own = opts_.Identity.Version.empty() ? facts.Version : opts_.Identity.Version;
  const auto [quic, tcp] = sync::dialler().TransportCounts();
  json out = {{"self", std::move(self)},
              {"latest", latest},
              {"self_stale", update::staleAgainst(own, latest)},
              {"peers", peerRows(library(), latest)},
              {"transport", {{"quic", quic}, {"tcp", tcp}}},
              {"failures", dialFailureRows()}};
  AbsentReverse(out);
  sendJSON(c.ex, 200, out);
}

void Server::serveUnreachable(Call& c) { sendJSON(c.ex, 200, json{{"failures", dialFailureRows()}}); }

// Joins two sources: the hook's holders come first, then known peers that the record of members
// shows to hold some of the table but the hook did not name.
void Server::serveHolders(Call& c) {
  // "dht" false tells a node without the lookup from one whose lookup found nobody.
  if (!hooks_.TableHolders) return sendJSON(c.ex, 200, json{{"holders", json::array()}, {"dht", false}});
  const std::string& table = c.caught;
  repo::Repo& r = library();
  const MemberCounts counts = tableMemberCounts(r, table);
  // -1 means nothing is recorded for that node, which is not the same as a recorded 0.
  const auto held = [&](const std::string& node) {
    auto it = counts.byNode.find(node);
    return it == counts.byNode.end() ? std::int64_t{-1} : it->second;
  };
  json rows = json::array();
  std::set<std::string> named;
  for (const TableHolder& h : hooks_.TableHolders(table)) {
    named.insert(h.NodeID);
    json row = {{"host", h.Host}, {"port", h.Port}, {"self", h.Self}, {"name", h.Name}, {"known", h.Known},
                {"node_id", h.NodeID}};
    // For a table of 2 members, a node recorded with one of them shows "members" 1 and "of" 2.
    // With no members known, both keys are left out.
    if (counts.members > 0) {
      row["members"] = h.Self ? counts.local : held(h.NodeID);
      row["of"] = counts.members;
    }
    rows.push_back(std::move(row));
  }
  if (counts.members > 0) {
    if (auto peers = r.Peers().KnownPeers(0)) {
      for (const auto& p : *peers) {
        const std::int64_t n = held(p.NodeID);
        // Below 1 covers both the -1 of an unrecorded node and a count of 0; the set keeps a node
        // that the hook already named from appearing twice.
        if (n < 1 || named.contains(p.NodeID)) continue;
        rows.push_back({{"host", p.Host}, {"port", p.Port}, {"self", false}, {"name", p.Name}, {"known", true},
                        {"node_id", p.NodeID}, {"members", n}, {"of", counts.members}});
      }
    }
  }
  sendJSON(c.ex, 200, json{{"holders", std::move(rows)}, {"dht", true}});
}

void Server::addHolder(Call& c) {
  const json body = bodyObject(c);
  const std::string host = trimmedKey(body, "host");
  const int port = portOf(body, "port");
  // The address is checked before the hook, so a bad one gets status 400 even on a node that could
  // not add a holder.
  if (host.empty() || port <= 0) return Refuse(c, "host and port required");
  if (!hooks_.AddPeer) return sendJSON(c.ex, 200, json{{"error", "this node has no DHT, so it cannot verify a holder"}});
  auto name = hooks_.AddPeer(host, port);
  if (!name) return sendJSON(c.ex, 200, json{{"error", name.error().Text()}});
  sendJSON(c.ex, 200, json{{"ok", true}, {"name", *name}});
}

}  // namespace kestrune::ui
