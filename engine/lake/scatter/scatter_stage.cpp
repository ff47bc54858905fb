// The scatter stage: the plan, the executors and their shares, and the
// partial jobs run in passes.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "base/temp_path.h"
#include "engine/lake/scatter/advice_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/tables/views_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultAbsorbFactor = 3;

// In the manifest null and false both mean a plain table; every other JSON value counts as
// encrypted, so an unfamiliar marker errs on the side of encryption.
bool encryptedMarker(const nlohmann::json& marker) { return !marker.is_null() && marker != false; }

// A member without a catalog record adds nothing, so the sum can be lower than the table's real
// size. An empty list gives 0.
std::int64_t memberBytes(repo::Repo& r, const std::vector<std::string>& members) {
  std::int64_t sum = 0;
  for (const std::string& m : members) {
    if (auto rec = r.Catalog().FileRecord(m)) sum += rec->Length;
  }
  return sum;
}

// Collects what the planner may know of each view. A pin in views replaces the member list, and
// with it the byte count, but statistics and schema still come from the manifest and describe the
// table as stored. Names in views that match no table are added afterwards as collections, with
// members and size alone.
std::vector<TableInfo> tableFacts(repo::Repo& r, const std::vector<Table>& tables, const ScatterViews& views) {
  std::vector<TableInfo> out;
  std::set<std::string> seen;
  for (const Table& t : tables) {
    TableInfo info{.View = ViewNameOf(t.Name), .Name = t.Name, .Members = t.Manifest.Members};
    if (auto pinned = views.find(info.View); pinned != views.end()) info.Members = pinned->second;
    info.Bytes = memberBytes(r, info.Members);
    info.Stats = t.Manifest.Stats;
    info.StrStats = t.Manifest.StrStats;
    info.Schema = t.Manifest.Schema;
    seen.insert(info.View);
    out.push_back(std::move(info));
  }
  for (const auto& [asked, members] : views) {
    // The name becomes a view of the partial: it is held to a view name's characters.
    const std::string view = ViewNameOf(asked);
    if (seen.contains(view)) continue;
    out.push_back({.View = view, .Name = view + ".collection", .Members = members, .Bytes = memberBytes(r, members)});
  }
  return out;
}

std::int64_t hashesIn(const std::vector<sync::ViewSpec>& views) {
  std::int64_t n = 0;
  for (const sync::ViewSpec& v : views) n += static_cast<std::int64_t>(v.Hashes.size());
  return n;
}

std::int64_t kib(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n / 1024);
}

}  // namespace

// Runs one job's partial with out as the target file. This node uses its own engine, with the data
// keys resolved here; a peer is sent the statement and the member hashes. Errors come back in the
// result, so that runJobs can choose between another attempt and the end of the query.
partialRun runOnePartial(const queryRun& q, const participant& pt, const std::vector<sync::ViewSpec>& views,
                         const std::string& out, int threads) {
  if (pt.self) {
    // A copy, as the keys are filled in for this run alone: the job's own views, which a recovery
    // may still need, stay without them.
    std::vector<sync::ViewSpec> own = views;
    for (sync::ViewSpec& v : own) {
      if (!q.encrypted.contains(v.View)) continue;
      for (const Table& t : q.tables) {
        if (ViewNameOf(t.Name) != v.View) continue;
        // Without the key the run fails on the encrypted member and says so.
        if (auto key = ResolveDataKeyMarker(q.r, t.Manifest.Encrypted, t.Name)) v.Key = *key;
        break;
      }
    }
    auto ran = RunPartialToFile(q.r, own, q.sql, out, true, threads, q.emptyTypes);
    if (!ran) return {.err = ran.error()};
    return {.inRows = ran->inRows};
  }
  const PeerOps ops = peerOps(q.r);
  const std::optional<xfer::SecCfg> sec = ops.SecFor(q.r, *pt.peer);
  // A peer without a secure configuration can still work on plain tables. An encrypted view in the
  // job ends the attempt here, before Query is called, and the error names all such views at once.
  if (!sec) {
    std::vector<std::string> locked;
    for (const sync::ViewSpec& v : views) {
      if (q.encrypted.contains(v.View)) locked.push_back(v.View);
    }
    if (!locked.empty()) {
      return {.err = base::Error(fmt::format(
                  "encrypted table(s) {} are not sent over a plain connection; {} does not speak the secure wire",
                  fmt::join(locked, ", "), pt.name))};
    }
  }
  auto ran = ops.Query(pt.peer->Host, pt.peer->Port, q.env.Library, q.sql, views, out, QueryTimeout(), threads,
                       syncSec(sec));
  if (!ran) return {.err = base::Error(ran.error().Msg), .retryable = ran.error().Retryable};
  return {.inRows = ran->InRows};
}

// The whole text must be a number of at least 1: 2.5 is used as given, while 2x, 0.5 and an empty
// value all give the default of 3.
double absorbFactor() {
  const std::string text = base::EnvTrimmed("LIRSO_ABSORB_FACTOR");
  double f = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  return ec == std::errc() && end == text.data() + text.size() && f >= 1 ? f : kDefaultAbsorbFactor;
}

// Bounds for moving work after a failure. With loads 10, 7 and 0 two executors are busy, so
// averageLoad is 17 / 2 rounded up, 9; at factor 3 absorbCap is 27. evacuationBudget counts the
// idle one too: 8 * 3 = 24.
recoveryLimits recoveryLimitsFor(const std::vector<participant>& participants) {
  recoveryLimits l{.absorbFactor = absorbFactor()};
  std::int64_t sum = 0;
  std::int64_t busy = 0;
  for (const participant& p : participants) {
    if (p.load <= 0) continue;
    sum += p.load;
    ++busy;
  }
  if (busy > 0) l.averageLoad = (sum + busy - 1) / busy;
  l.absorbCap = static_cast<std::int64_t>(static_cast<double>(l.averageLoad) * l.absorbFactor + 0.5);
  // A factor of 1 makes the cap equal to the average; one more lets an executor at average load
  // still take something over.
  if (l.absorbCap <= l.averageLoad) l.absorbCap = l.averageLoad + 1;
  l.evacuationBudget = 8 * static_cast<std::int64_t>(participants.size());
  return l;
}

// Runs the jobs of one pass and returns when the last has finished. Each job has its own thread,
// but slots limits how many run a partial at once. A task writes only to its own element of
// results, so no lock is needed, but the vector must not be resized before the threads are joined.
void runPass(const queryRun& q, std::vector<jobResult>& results) {
  std::counting_semaphore<> slots(partialConcurrency(static_cast<int>(results.size())));
  std::vector<std::jthread> tasks;
  tasks.reserve(results.size());
  for (jobResult& res : results) {
    tasks.emplace_back([&q, &res, &slots] {
      slots.acquire();
      const int threads = q.threadOverride > 0 ? q.threadOverride : q.threads;
      // Taken after the slot is acquired: waiting time in secs would make an executor look slower
      // than it is in the saved rates.
      const auto start = std::chrono::steady_clock::now();
      partialRun ran = runOnePartial(q, *res.j.pt, res.j.views, res.out, threads);
      res.inRows = ran.inRows;
      res.err = std::move(ran.err);
      res.retryable = ran.retryable;
      if (!res.err && !res.j.pt->self) notePeerAlive(q.r, res.j.pt->peer->NodeID);
      res.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      res.members = hashesIn(res.j.views);
      slots.release();
    });
  }
  tasks.clear();  // joins every task
}

namespace {

// The views of encrypted tables, those that sql names said in the log.
std::set<std::string> encryptedViews(const ScatterEnv& env, const std::vector<Table>& tables, const std::string& sql) {
  std::set<std::string> encrypted;
  std::vector<std::string> named;
  for (const Table& t : tables) {
    if (!encryptedMarker(t.Manifest.Encrypted)) continue;
    const std::string view = ViewNameOf(t.Name);
    if (encrypted.insert(view).second && viewNamedIn(sql, view)) named.push_back(view);
  }
  if (!named.empty()) {
    env.Log("encrypted table(s) {}: assigning only to key-holding executors; partials are wire-encrypted to peers "
            "advertising the secure wire (LIRSO_WIRE_TLS)",
            fmt::join(named, ", "));
  }
  return encrypted;
}

void logPlan(const ScatterEnv& env, const Plan& plan) {
  env.Log("plan ({}): scatter={}{}\n  partial: {}\n  merge:   {}", plan.Mode, plan.ScatterView,
          plan.BroadcastViews.empty() ? "" : fmt::format(" broadcast={}", fmt::join(plan.BroadcastViews, ",")),
          plan.Partial, plan.Merge.empty() ? "(concatenate)" : plan.Merge);
}

// One job per executor with work, or, for a table without members, one here
// over empty views typed as its manifest says, so that an aggregate still
// answers its one row.
std::vector<job> firstJobs(choice& c, const viewTypes& types) {
  std::vector<job> jobs;
  for (participant& p : c.participants) {
    if (p.load <= 0) continue;
    // The job points into c.participants, so that vector must keep its elements in place until the
    // last pass is over.
    job j{.pt = &p};
    for (const auto& [view, members] : p.assigned) j.views.push_back({.View = view, .Hashes = members});
    j.views.insert(j.views.end(), c.broadcastViews.begin(), c.broadcastViews.end());
    jobs.push_back(std::move(j));
  }
  participant& local = c.participants.front();
  // Needs exactly one scattered view, a known schema for it, and every broadcast table held on
  // this node. If one of these is missing no job is made and nothing is gathered, so count(*)
  // answers no row instead of 0.
  if (jobs.empty() && c.scattered.size() == 1 && types.contains(c.scattered.front().View) &&
      c.holdsAllBroadcast(local)) {
    job j{.pt = &local, .views = {{.View = c.scattered.front().View}}};
    j.views.insert(j.views.end(), c.broadcastViews.begin(), c.broadcastViews.end());
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// The caller's merge: the plan of its FROM, none when that cannot be read.
std::optional<Plan> customPlan(const ScatterEnv& env, const std::string& sql, const std::vector<TableInfo>& facts) {
  const std::string text(base::TrimRight(base::TrimSpace(sql), ";"));
  const std::vector<clausePos> clauses = findClauses(text);
  std::optional<Plan> plan;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    // Only the first FROM is read. In "SELECT a FROM t WHERE x" it stands at 9, so its text starts
    // at 13, after the four letters, and ends at 16, where WHERE begins; trimmed, that leaves t.
    if (clauses[i].kw != "from") continue;
    const std::size_t start = clauses[i].at + 4;
    const std::size_t end = i + 1 < clauses.size() ? clauses[i + 1].at : text.size();
    if (auto from = planFrom(base::TrimSpace(std::string_view(text).substr(start, end - start)), facts)) {
      // Partial and Merge stay empty, since the caller's own statements are used; this plan only
      // tells which table is scattered and which are broadcast.
      plan = Plan{.ScatterView = from->ScatterView, .BroadcastViews = from->BroadcastViews, .Mode = "custom"};
    }
    break;
  }
  if (!plan && facts.size() > 1) {
    env.Log("warning: could not parse FROM — every table scatters independently (joins would be wrong)");
  }
  return plan;
}

// The two lists can differ in length: a failed attempt may leave a report without a file, and a
// peer may succeed without writing one.
struct gathered {
  std::vector<std::string> files;
  std::vector<repo::QueryPart> reports;
};

// The jobs run in passes, each file numbered once in the whole query; what
// follows a failure runs in the next pass.
base::Result<gathered> runJobs(queryRun& q, choice& c, std::vector<job> jobs, const base::TempPath& folder) {
  gathered out;
  // Counts across passes, so a second attempt gets a new file name and cannot mix with what an
  // earlier one left behind.
  int started = 0;
  std::vector<job> queued;
  // rec puts follow-up jobs into queued, which becomes the next pass; the loop ends when a pass
  // leaves nothing there.
  recovery rec(q, c, queued);
  const bool recoverMemory = base::Getenv("LIRSO_SPLIT_ON_OOM") != "0";
  while (!jobs.empty()) {
    std::vector<jobResult> results;
    for (job& j : jobs) {
      jobResult res{.j = std::move(j), .out = folder.Join(fmt::format("partial-{}.parquet", started++))};
      res.logs.push_back(fmt::format("scatter: {} <- {} member(s)", res.j.pt->name, hashesIn(res.j.views)));
      results.push_back(std::move(res));
    }
    jobs.clear();
    runPass(q, results);
    for (jobResult& res : results) {
      // Written out after the pass has joined, so the lines come in job order and are not
      // interleaved by the threads.
      for (const std::string& line : res.logs) q.env.Log("{}", line);
      participant& pt = *res.j.pt;
      // Taken up, the failed attempt leaves no report.
      if (recoverMemory && isMemoryFailure(res.err) && rec.memoryFailure(res)) continue;
      if (res.err && pt.self) return base::Errorf("local partial failed: {}", res.err->Text());
      out.reports.push_back({.Name = pt.name,
                             .Members = static_cast<int>(res.members),
                             .Secs = res.secs,
                             .Err = res.err ? res.err->Text() : "",
                             .InRows = res.inRows,
                             .Basis = pt.assignBasis});
      // The failed attempt keeps its report, with the error in it, while its work is given out
      // again; the query ends only if that cannot be arranged.
      if (res.err && res.retryable) {
        if (auto moved = rec.rescatter(res); !moved) return std::unexpected(moved.error());
        continue;
      }
      if (res.err) return base::Errorf("{}: {}", pt.name, res.err->Text());
      if (res.secs > 0 && res.members > 0) pt.observe(res.members, res.secs);
      rec.succeeded(pt);
      q.env.Log("gather: {} -> {} KB partial", pt.name, kib(res.out));
      std::error_code ec;
      // A peer whose result had no part wrote no file; it adds no rows.
      if (fs::exists(res.out, ec)) out.files.push_back(res.out);
    }
    jobs = std::move(queued);
    // A moved-from vector has no guaranteed content, and rec goes on filling this one, so it is
    // emptied explicitly.
    queued.clear();
  }
  return out;
}

}  // namespace

// Does everything up to the merge: facts, plan, choice of executors, then the passes. The files it
// returns lie in a temporary folder that the caller gives up through Release once they are read;
// an error return on the way removes the folder by itself.
base::Result<Partials> ScatterPartials(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                       bool json, bool explain, bool sizing, const ScatterViews& views,
                                       bool noRefresh, bool requirePeer) {
  (void)json;  // read by the merge alone
  if (env.Repo == nullptr) return base::Errorf("scatter: no library");
  repo::Repo& r = *env.Repo;

  // Done before the tables are listed, so that manifests brought in here are part of the listing.
  if (!noRefresh) hydrateManifests(env.Log, r);
  auto listed = localTables(r, true);
  if (!listed) return std::unexpected(listed.error());
  const std::set<std::string> encrypted = encryptedViews(env, *listed, sql);
  const std::vector<TableInfo> facts = tableFacts(r, *listed, views);
  if (facts.empty()) return base::Errorf("no local tables");

  std::optional<Plan> plan;
  // With a merge from the caller the statement itself is the partial and runs on each executor as
  // written; otherwise both texts are replaced by the planner's.
  std::string partial = sql;
  std::string mergeSQL = merge;
  if (!merge.empty()) {
    plan = customPlan(env, sql, facts);
  } else {
    auto planned = PlanQuery(sql, facts);
    if (!planned) return base::Errorf("cannot plan: {} — provide --merge", planned.error().Text());
    plan = std::move(*planned);
    partial = plan->Partial;
    mergeSQL = plan->Merge;
    logPlan(env, *plan);
  }
  // Points into plan. That is why plan is copied, not moved, into the result below, where the next
  // field still reads through this pointer.
  const Plan* planned = plan ? &*plan : nullptr;

  auto chosen = chooseExecutors(env, partial, planned, facts, encrypted, noRefresh, requirePeer, explain);
  if (!chosen) return std::unexpected(chosen.error());
  choice& c = *chosen;
  if (explain) return Partials{.Explain = explainText(c, planned, partial, mergeSQL, facts, sizing)};

  auto made = base::TempPath::MakeDir("lirso-scatter-");
  if (!made) return std::unexpected(made.error());
  // Removed with the last holder: at once on a failure, by Release after a merge.
  auto folder = std::make_shared<base::TempPath>(std::move(*made));
  queryRun q{.r = r, .env = env, .sql = partial, .tables = *listed, .encrypted = encrypted};
  for (const TableInfo& t : facts) {
    if (!t.Schema.empty()) q.emptyTypes.emplace(t.View, t.Schema);
  }
  q.threads = partialThreads(planned, facts);
  std::vector<job> jobs = firstJobs(c, q.emptyTypes);
  q.limits = recoveryLimitsFor(c.participants);
  auto got = runJobs(q, c, std::move(jobs), *folder);
  if (!got) return std::unexpected(got.error());
  // Reached only when every pass went through, so a failed query does not touch the saved rates.
  saveRates(r.Root(), partial, c.participants, *detail::ratesClock(r));

  Partials p{.Files = std::move(got->files),
             .MergeSQL = mergeSQL,
             .Plan = plan,
             .WideStringKey = !WideStringGroupKeys(planned, facts).empty(),
             .Participants = mergeParts(got->reports),
             .Folder = folder->Path(),
             .Release = [folder] { folder->Remove(); }};
  if (env.OnParts) env.OnParts(p.Participants);
  return p;
}

}  // namespace kestrune::lake
