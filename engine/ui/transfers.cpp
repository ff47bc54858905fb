// The transfer family: fetch and push jobs on the job table, and the job and
// transfer listings.

#include <chrono>
#include <map>
#include <mutex>
#include <ranges>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/catalogue_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"
#include "engine/xfer/push_blob.h"

namespace kestrune::ui {

using nlohmann::json;

namespace {

// Given to each single-endpoint fetch separately, so three holders tried in turn have 60 seconds
// each. The swarm's limit is given once for all its endpoints together.
constexpr auto kEndpointTimeout = std::chrono::seconds(60);
constexpr auto kSwarmTimeout = std::chrono::seconds(120);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A job converts to ordered json; the trip through text turns it into the plain json that
// serveJobs nests and sendJSON is given here, with its keys sorted.
json Record(const job& j) {
  nlohmann::ordered_json o = j;
  return json::parse(o.dump());
}

// Returns "" for a body that does not parse, is no object or has no string under hash. The callers
// do not test for that: they look the result up like any other hash.
std::string HashOf(const Call& c) {
  auto body = readJSON(c.req);
  if (!body || !body->is_object()) return "";
  auto it = body->find("hash");
  return it != body->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string holderNames(repo::Repo& r, const std::string& hash, const std::vector<Endpoint>& endpoints) {
  std::map<std::string, std::string> names;
  for (const auto& h : r.Catalog().BlobHolders(hash)) {
    if (!h.Name.empty()) names[h.Host] = h.Name;
  }
  auto named = endpoints | std::views::transform([&](const Endpoint& e) {
                 auto it = names.find(e.Host);
                 return it == names.end() ? e.String() : it->second + " at " + e.String();
               });
  return fmt::format("{}", fmt::join(named, ", "));
}

// Answers at once and leaves the work to a task. A blob already here gets "done" without a job;
// otherwise the job table decides, and while a fetch of this hash is running its record is
// returned and no second task starts.
void Server::startFetch(Call& c) {
  repo::Repo& r = library();
  const std::string hash = HashOf(c);
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return notFound(c, "unknown file");
  if (r.HasBlob(hash)) return sendJSON(c.ex, 200, json{{"status", "done"}});
  auto started = jobs_->Start(hash, NowMs());
  if (started.fresh) {
    std::lock_guard lock(tasks_mu_);
    // The hash and the file record are copied into the task because it outlives this request. The
    // lock is there because several requests may add to tasks_ at the same time.
    tasks_.emplace_back([this, hash, rec = *f] { fetchTask(hash, rec); });
  }
  sendJSON(c.ex, 200, Record(started.record));
}

// Collects endpoints, tries them by one of two routes and writes the outcome to the job stored
// under the hash. The hooks, when set, replace the real transfer calls.
void Server::fetchTask(const std::string& hash, const repo::FileRec& f) {
  repo::Repo& r = library();
  std::vector<Endpoint> endpoints;
  std::set<std::string> seen;
  auto secForNode = [&](const std::string& id) {
    return hooks_.Transfers.SecForNodeID ? hooks_.Transfers.SecForNodeID(id) : xfer::SecForNodeID(r, id);
  };
  auto secFor = [&](const repo::PeerInfo& p) { return hooks_.Transfers.SecFor ? hooks_.Transfers.SecFor(p) : xfer::SecFor(r, p); };
  for (const auto& h : r.Catalog().BlobHolders(hash)) {
    // The insert is tested last, so an entry without a usable address never marks its host and
    // port as seen, and a repeated address is asked once.
    if (h.Host.empty() || h.Port <= 0 || !seen.insert(fmt::format("{}:{}", h.Host, h.Port)).second) continue;
    endpoints.push_back({.Host = h.Host, .Port = h.Port, .Sec = secForNode(h.NodeID)});
  }
  // Known peers are a fallback for when no recorded holder has a usable address. A failed peer
  // lookup counts as an empty list.
  if (endpoints.empty()) {
    for (const auto& p : r.Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{})) {
      if (p.Port < 1 || !seen.insert(fmt::format("{}:{}", p.Host, p.Port)).second) continue;
      endpoints.push_back({.Host = p.Host, .Port = p.Port, .Sec = secFor(p)});
    }
  }
  // Starts as the error for having nobody to ask; it stays in place when both lookups leave the
  // endpoints empty.
  base::Result<void> got = base::Errorf("no peer known to fetch from");
  const std::string names = holderNames(r, hash, endpoints);
  if (!endpoints.empty()) {
    jobs_->Update(hash, [&](job& j) { j.Note = "asking " + names; });
    // A piece length of 0 counts the whole file as one piece.
    const bool many = f.PieceLength > 0 && (f.Length + f.PieceLength - 1) / f.PieceLength > 1;
    if (many) {
      // A long fetch shows how far it got; the table's lock is taken only inside Update.
      std::mutex shownMu;  // the streams report at once; the note only moves forward
      std::int64_t shown = 0;
      auto progress = [&](std::int64_t held, std::int64_t total) {
        std::lock_guard lock(shownMu);
        if (held <= shown) return;
        shown = held;
        jobs_->Update(hash, [&](job& j) { j.Note = fmt::format("asking {} — {} of {} pieces here", names, held, total); });
      };
      // The hook takes no progress callback, so under it the note stays at "asking" with the
      // names.
      got = hooks_.Transfers.WireFetchSwarm ? hooks_.Transfers.WireFetchSwarm(hash, endpoints, kSwarmTimeout)
                                     : xfer::WireFetchSwarm(r, hash, endpoints, kSwarmTimeout, progress);
    } else {
      for (const auto& e : endpoints) {
        // Each holder with its own secure-wire settings, as the swarm path
        // dials: a holder known to speak it is not asked over the plain wire.
        got = hooks_.Transfers.WireFetchEndpoint ? hooks_.Transfers.WireFetchEndpoint(hash, e, kEndpointTimeout)
                                          : xfer::WireFetchEndpoint(r, hash, e, kEndpointTimeout);
        // The first success ends the loop. If all fail, got holds the last endpoint's error, and
        // that is the one the job reports.
        if (got) break;
      }
    }
  }
  if (!got) jobs_->Update(hash, [&](job& j) { j.Note = "no path to " + names + " from here; the holder can push it instead"; });
  // Status and error change in one Update, so a snapshot cannot show a failed job without its
  // reason. The note is set before this, so it is final once the job has ended.
  jobs_->Update(hash, [&](job& j) {
    j.Status = got ? "done" : "error";
    if (!got) j.Error = got.error().Text();
  });
  if (got) opts_.Log("ui: fetched {}", f.Name);
}

// The refusals come first and create no job: an unknown file gets 404, missing local bytes or an
// empty peer list 400.
void Server::startPush(Call& c) {
  repo::Repo& r = library();
  const std::string hash = HashOf(c);
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return notFound(c, "unknown file");
  if (!r.HasBlob(hash)) return sendJSON(c.ex, 400, json{{"error", "bytes not local"}});
  auto peers = r.Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{});
  if (peers.empty()) return sendJSON(c.ex, 400, json{{"error", "no peers known"}});
  // The prefix keeps a push apart from a fetch of the same hash in the one job table; pushTask
  // builds the same key.
  const std::string key = "push:" + hash;
  // Total counts every known peer, including those without a port that pushTask skips. With three
  // peers, one of them portless, the job can end at 2 of 3.
  auto started = jobs_->Start(key, NowMs(), [&](job& j) { j.Total = static_cast<std::int64_t>(peers.size()); });
  if (started.fresh) {
    std::lock_guard lock(tasks_mu_);
    tasks_.emplace_back([this, hash, rec = *f, peers] { pushTask(hash, rec, peers); });
  }
  sendJSON(c.ex, 200, Record(started.record));
}

void Server::pushTask(const std::string& hash, const repo::FileRec& f, const std::vector<repo::PeerInfo>& peers) {
  const std::string key = "push:" + hash;
  std::vector<std::string> failures;
  for (const auto& p : peers) {
    if (p.Port == 0) continue;
    auto progress = [&](std::int64_t sent, std::int64_t total) {
      jobs_->Update(key, [&](job& j) {
        j.Note = fmt::format("streaming {} of {} to {}", humanBytes(sent), humanBytes(total), p.Host);
      });
    };
    // The table's lock is taken only inside Update: never across the push.
    auto pushed = hooks_.Transfers.PushBlobWith ? hooks_.Transfers.PushBlobWith(opts_.Library, opts_.Identity, hash, p.Host, p.Port, progress)
                                         : xfer::PushBlobWith(library(), opts_.Library, opts_.Identity, hash, p.Host, p.Port, progress);
    // A failing peer is noted and the next one still gets its turn.
    if (!pushed) {
      failures.push_back(p.Host + ": " + pushed.error().Text());
      continue;
    }
    jobs_->Update(key, [](job& j) { ++j.Done; });
    opts_.Log("ui: pushed {} to {}", f.Name, p.Host);
  }
  jobs_->Update(key, [&](job& j) {
    // One peer reached is enough for "done". The failures are listed all the same, so a finished
    // job can carry an error text.
    j.Status = j.Done >= 1 ? "done" : "error";
    if (!failures.empty()) j.Error = fmt::format("{}", fmt::join(failures, "; "));
  });
}

void Server::serveJobs(Call& c) {
  json out = json::object();
  for (const auto& [key, j] : jobs_->Snapshot()) out[key] = Record(j);
  sendJSON(c.ex, 200, out);
}

}  // namespace kestrune::ui
