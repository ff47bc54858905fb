/*
 * Orders a peer's addresses, dials them in turn, and judges from the recorded successes and
 * failures whether an address is down. The dial walk and the choice of reachable peers both start
 * from the same candidate order, with the current address in front. The walk does not consult the
 * down verdict, so an address written off can recover by answering; the choice of peers does.
 */
#include "engine/lake/tables/dial.h"

#include <chrono>

#include "engine/lake/tables/dial_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

constexpr int kDownFailures = 3;
constexpr std::int64_t kFailureWindowMs = 10 * 60 * 1000;
constexpr std::int64_t kFailureGapMs = 2 * 60 * 1000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& r, const repo::PeerInfo& p) {
  // This seed has no statistics; a matching record replaces it in place, so the address is listed
  // first and not repeated.
  std::vector<repo::PeerAddr> out{{.NodeID = p.NodeID, .Host = p.Host, .Port = p.Port}};
  for (repo::PeerAddr& a : r.Peers().PeerAddrs(p.NodeID)) {
    if (a.Host == p.Host && a.Port == p.Port) {
      out.front() = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

bool peerDown(const repo::PeerAddr& a, std::int64_t now_ms) {
  return a.Fails >= kDownFailures && a.LastFail > a.LastOk && now_ms - a.LastFail < kFailureWindowMs &&
         (a.LastOk == 0 || a.LastFail - a.LastOk >= kFailureGapMs);
}

bool peerDown(const repo::PeerAddr& a) { return peerDown(a, nowMs()); }

base::Result<void> WithRankedDial(repo::Repo& r, const repo::PeerInfo& p, const DialFn& dial) {
  base::Result<void> last = base::Ok();
  // There is at least one candidate, so the initial Ok is overwritten before it can be returned.
  for (const repo::PeerAddr& a : candidateAddrs(r, p)) {
    last = dial(a.Host, a.Port);
    if (last) {
      r.Peers().MarkAddrOK(p.NodeID, a.Host, a.Port);
      return last;
    }
    r.Peers().MarkAddrFail(p.NodeID, a.Host, a.Port);
  }
  return last;
}

std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r) {
  auto peers = r.Peers().KnownPeers(0);
  if (!peers) return {};
  const std::int64_t now = nowMs();
  std::vector<repo::PeerInfo> good, rest;
  for (repo::PeerInfo& p : *peers) {
    if (p.Host.empty() || p.Port <= 0) continue;
    const repo::PeerAddr first = candidateAddrs(r, p).front();
    // An address with both times 0 passes here and, as 0 >= 0, joins the good group.
    if (peerDown(first, now)) continue;
    (first.LastOk >= first.LastFail ? good : rest).push_back(std::move(p));
  }
  good.insert(good.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return good;
}

}  // namespace kestrune::lake
