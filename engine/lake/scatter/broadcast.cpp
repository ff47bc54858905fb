/*
 * Sends members of broadcast tables to the peers that lack them, before the query relies on those
 * peers. broadcastGaps works out what each peer lacks and may receive, and shipBroadcast drops
 * what exceeds the cap, starts one seeder for the rest and asks the peers in turn to pull from it.
 * The seeder is either an external transfer program or a server in this process, and both are
 * handed on as a port and a stop function. It has to keep running until the last push has
 * returned. Failures along the way are logged and leave entries out of the returned map.
 */
#include "engine/lake/scatter/broadcast_internal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "base/env.h"
#include "base/host.h"
#include "base/os_file.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/tables/sizes.h"
#include "engine/repo/repo.h"
#include "engine/xfer/sidecar.h"
#include "engine/xfer/temp_seed.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultCap = 268435456;
constexpr int kFirstPort = 49152;
constexpr int kPorts = 8000;
// Ports the program is started on before the seeder in this process serves.
constexpr int kProgramTries = 4;

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

}  // namespace

// An unset, unparsable or negative value gives the default, while 0 is kept and turns shipping
// off.
std::int64_t BroadcastMaxBytes() {
  auto v = base::Getenv("LIRSO_BROADCAST_MAX_BYTES");
  if (!v) return kDefaultCap;
  auto n = base::Atoi(*v);
  return n && *n >= 0 ? *n : kDefaultCap;
}

std::string xferSidecarIn(const std::string& folder) {
  for (const char* name : {"bin/kestrune-xfer", "kestrune-xfer"}) {
    // The error_code overloads keep an unreadable folder from throwing; it counts as holding no
    // program. A directory of the same name is passed over too.
    const fs::path p = fs::path(folder) / name;
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p.string();
  }
  return "";
}

std::string XferSidecar() {
  auto self = base::ExecutablePath();
  if (!self || self->empty()) return "";
  return xferSidecarIn(base::Utf8Path(base::FsPath(*self).parent_path()));
}

namespace {

// A seeder whose stop ends what it holds, at the latest when the last copy
// of stop goes.
template <class T>
seeder holding(int port, std::unique_ptr<T> running) {
  // std::function needs a copyable callable and a unique_ptr is not one, so it sits inside a
  // shared_ptr. Copies of stop share the one seeder: the first call ends it, and later calls find
  // it already empty and do nothing.
  auto held = std::make_shared<std::unique_ptr<T>>(std::move(running));
  return {.port = port, .stop = [held] { held->reset(); }};
}

}  // namespace

int seederPort(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The second modulo keeps the result in range for clocks before the epoch: -1 ns gives -1, then
  // 7999, hence port 57151, the highest possible.
  return kFirstPort + static_cast<int>(((ns % kPorts) + kPorts) % kPorts);
}

base::Result<seeder> startSeeder(repo::Repo& r, const std::vector<std::string>& hashes,
                                 const std::vector<std::string>& hosts, const std::string& program,
                                 std::optional<int> firstPort) {
  // keys and blobs are filled together, so the program and the server in this process offer the
  // same members.
  std::vector<xfer::Seedable> blobs;
  std::vector<std::string> keys;
  for (const std::string& h : hashes) {
    auto s = xfer::SeedableOf(r, h);
    if (!s) continue;
    keys.push_back(h);
    blobs.push_back(std::move(*s));
  }
  if (blobs.empty()) return base::Errorf("nothing seedable");

  if (!program.empty()) {
    int port = firstPort.value_or(seederPort(std::chrono::system_clock::now()));
    for (int i = 0; i < kProgramTries; ++i) {
      auto s = xfer::StartSeeder(r, program, port, xfer::SeedOnly{.Hashes = keys, .Hosts = hosts});
      if (s) return holding(port, std::move(*s));
      // Most often the port is taken: the next try is elsewhere in the range.
      port = kFirstPort + (((port - kFirstPort + 1 + i * 997) % kPorts) + kPorts) % kPorts;
    }
  }
  const repo::Config& cfg = r.Config();
  auto t = xfer::TempSeeder::Start(r, cfg.Library, {.NodeID = cfg.NodeID, .NodeName = cfg.NodeName},
                                   std::move(blobs), hosts);
  if (!t) return std::unexpected(t.error());
  const int port = (*t)->Port();
  return holding(port, std::move(*t));
}

std::vector<broadcastGap> broadcastGaps(const choice& c) {
  std::vector<broadcastGap> gaps;
  for (const participant& p : c.participants) {
    if (p.self) continue;
    // pt points into c.participants, so the gaps must not outlive c.
    broadcastGap g{.pt = &p};
    for (const TableInfo* t : c.broadcast) {
      bool lacks = false;
      for (const std::string& h : t->Members) {
        if (c.holds(p, h) || !c.r->HasBlob(h)) continue;
        // An encrypted member is withheld from a peer without the key. It does not set lacks
        // either, so a view is listed only when something of it can be sent.
        if (c.encrypted.contains(t->View) && !c.keyHolder(p)) continue;
        auto f = c.r->Catalog().FileRecord(h);
        g.hashes.push_back(h);
        g.bytes += f ? f->Length : 0;
        lacks = true;
      }
      if (lacks) g.views.push_back(t->View);
    }
    if (!g.hashes.empty()) gaps.push_back(std::move(g));
  }
  return gaps;
}

shippedMap shipBroadcast(const ScatterEnv& env, repo::Repo& r, const std::vector<broadcastGap>& gaps,
                         const std::string& program) {
  shippedMap shipped;
  if (gaps.empty()) return shipped;
  const std::int64_t cap = BroadcastMaxBytes();
  std::vector<const broadcastGap*> kept;
  for (const broadcastGap& g : gaps) {
    // The cap applies to each peer's total, not to the whole shipment. The test for cap > 0 is
    // needed because a gap of 0 bytes would otherwise pass a cap of 0.
    if (cap > 0 && g.bytes <= cap) {
      kept.push_back(&g);
      continue;
    }
    env.Log(
        "broadcast: {} is missing {} member(s) of {} ({}), over the {} cap — raise LIRSO_BROADCAST_MAX_BYTES, or "
        "place those members on that node ahead of time",
        g.pt->name, g.hashes.size(), fmt::join(g.views, ", "), humanBytes(g.bytes), humanBytes(cap));
  }
  if (kept.empty()) return shipped;

  std::vector<std::string> hashes;
  std::set<std::string> seen;
  std::vector<std::string> hosts;
  for (const broadcastGap* g : kept) {
    for (const std::string& h : g->hashes) {
      // Two peers may lack the same member. It is seeded once but still pushed to each of them, as
      // the loop below goes through each gap's own hashes.
      if (seen.insert(h).second) hashes.push_back(h);
    }
    if (std::find(hosts.begin(), hosts.end(), g->pt->peer->Host) == hosts.end()) hosts.push_back(g->pt->peer->Host);
  }
  auto s = startSeeder(r, hashes, hosts, program);
  if (!s) {
    env.Log("broadcast: cannot seed ({}) — executors without the broadcast tables stay ineligible", s.error().Text());
    return shipped;
  }

  const PeerOps ops = peerOps(r);
  const repo::Config& cfg = r.Config();
  const sync::Identity self{.NodeID = cfg.NodeID, .NodeName = cfg.NodeName};
  for (const broadcastGap* g : kept) {
    const repo::PeerInfo& peer = *g->pt->peer;
    const std::optional<sync::SecCfg> sec = syncSec(ops.SecFor(r, peer));
    int sent = 0;
    for (const std::string& h : g->hashes) {
      auto pushed = ops.Push(r, peer.Host, peer.Port, env.Library, self,
                             {.Hash = h, .Port = s->port, .Sec = sec, .Timeout = QueryTimeout(), .Inline = std::nullopt});
      if (!pushed) {
        env.Log("broadcast: {} -> {} failed: {}", cut10(h), g->pt->name, pushed.error().Text());
        continue;
      }
      // Recorded only after the push succeeded, so a member that failed stays missing for that
      // node while the others still count.
      shipped[peer.NodeID].insert(h);
      ++sent;
    }
    if (sent > 0) env.Log("broadcast: sent {} member(s), {}, to {}", sent, humanBytes(g->bytes), g->pt->name);
  }
  s->stop();
  return shipped;
}

}  // namespace kestrune::lake
