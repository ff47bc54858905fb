// The scatter stage: the plan, the executors and their shares, and the
// partial jobs run in passes.

#include <algorithm>
#include <filesystem>
#include <map>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/temp_path.h"
#include "engine/lake/advice_internal.h"
#include "engine/lake/manifest_fetch_internal.h"
#include "engine/lake/peerhealth_internal.h"
#include "engine/lake/peerops_internal.h"
#include "engine/lake/rates_internal.h"
#include "engine/lake/runner_internal.h"
#include "engine/lake/scatter_internal.h"
#include "engine/lake/scatter_run_internal.h"
#include "engine/lake/sizing_internal.h"
#include "engine/lake/views.h"
#include "engine/lake/views_internal.h"
#include "engine/lake/weight_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

// This node's name in reports, logs and saved rates; its weight is looked up by its NodeName
// instead.
constexpr std::string_view kSelfName = "local";

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

// A manifest without a marker and one marked false are both plain; any other value, such as true
// or an object, means encrypted.
bool encryptedMarker(const nlohmann::json& marker) { return !marker.is_null() && marker != false; }

// Whether the view's name stands in sql as a whole word, in any case.
bool namedIn(const std::string& sql, const std::string& view) {
  // The name is quoted so that it matches as plain text. As the underscore is a word character,
  // "orders" is found in "FROM Orders o" but not in "orders_old". The answer only decides what is
  // logged.
  const RE2 re("(?i)\\b" + RE2::QuoteMeta(view) + "\\b");
  return RE2::PartialMatch(sql, re);
}

// A member without a file record adds nothing, so the sum can be lower than the real size.
std::int64_t memberBytes(repo::Repo& r, const std::vector<std::string>& members) {
  std::int64_t sum = 0;
  for (const std::string& m : members) {
    if (auto rec = r.FileRecord(m)) sum += rec->Length;
  }
  return sum;
}

std::vector<TableInfo> tableFacts(repo::Repo& r, const std::vector<Table>& tables, const ScatterViews& views) {
  std::vector<TableInfo> out;
  std::set<std::string> seen;
  for (const Table& t : tables) {
    TableInfo info{.View = ViewNameOf(t.Name), .Name = t.Name, .Members = t.Manifest.Members};
    // Pinned members replace the manifest's before the bytes are summed, so the planner sees the
    // size of what will be read.
    if (auto pinned = views.find(info.View); pinned != views.end()) info.Members = pinned->second;
    info.Bytes = memberBytes(r, info.Members);
    info.Stats = t.Manifest.Stats;
    info.StrStats = t.Manifest.StrStats;
    info.Schema = t.Manifest.Schema;
    seen.insert(info.View);
    out.push_back(std::move(info));
  }
  // A pinned view without a listed table still becomes a fact, but with no schema, and so it gets
  // no entry in emptyTypes later.
  for (const auto& [view, members] : views) {
    if (seen.contains(view)) continue;
    out.push_back({.View = view, .Name = view + ".collection", .Members = members, .Bytes = memberBytes(r, members)});
  }
  return out;
}

// This node's ability to run what it is given.
struct selfHolds {
  // Both references are borrowed, so the repo and the set must outlive this object; assign keeps
  // it for its own duration only.
  repo::Repo& r;
  const std::set<std::string>& encrypted;
  bool keyHolder;
  bool canRun(const std::string& view, const std::string& hash) const {
    return r.HasBlob(hash) && (!encrypted.contains(view) || keyHolder);
  }
  // True for no tables and for tables without members, so a query without broadcasts passes.
  bool holdsAll(const std::vector<const TableInfo*>& tables) const {
    for (const TableInfo* t : tables) {
      for (const std::string& h : t->Members) {
        if (!canRun(t->View, h)) return false;
      }
    }
    return true;
  }
};

// Also used when a broadcast table is what cannot be run here, hence the suffix that names those
// tables beside the member.
std::string noHolder(const std::string& hash, const TableInfo& t, const std::vector<std::string>& broadcast,
                     bool encrypted) {
  std::string suffix;
  if (!broadcast.empty()) {
    suffix += fmt::format(
        " — an executor also needs the broadcast table(s) {}, which could not be sent (see the broadcast: lines "
        "above)",
        fmt::join(broadcast, ", "));
  }
  if (encrypted) suffix += " AND the library key (encrypted table)";
  return fmt::format("member {} of {} has no reachable participant holding it{}", cut10(hash), base::Quote(t.Name),
                     suffix);
}

std::int64_t hashesIn(const std::vector<sync::ViewSpec>& views) {
  std::int64_t n = 0;
  for (const sync::ViewSpec& v : views) n += static_cast<std::int64_t>(v.Hashes.size());
  return n;
}

// Rounded down, so a file under 1024 bytes shows as 0, as does one that cannot be read. Used for
// the log only.
std::int64_t kib(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n / 1024);
}

}  // namespace

// Runs one job to the file out, here or on a peer, and returns failure as a value because it is
// called on a task's thread. For this node the data keys go into a copy of the views; the views
// sent to a peer are passed on without them.
partialRun runOnePartial(const queryRun& q, const participant& pt, const std::vector<sync::ViewSpec>& views,
                         const std::string& out, int threads) {
  if (pt.self) {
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
  // No secure settings means a plain connection. Jobs that touch an encrypted view stop here,
  // before anything is sent, and the rest go on unencrypted.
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
  // The peer's word on whether a retry may help is kept with the error.
  if (!ran) return {.err = base::Error(ran.error().Msg), .retryable = ran.error().Retryable};
  return {.inRows = ran->InRows};
}

// Starts one thread per job and lets the semaphore bound how many work at once: 100 jobs at the
// default setting make 100 threads, 64 of them running. Tasks write through references into
// results, so the vector must not change size until they are joined.
void runPass(const queryRun& q, std::vector<jobResult>& results) {
  std::counting_semaphore<> slots(partialConcurrency(static_cast<int>(results.size())));
  // Declared after slots, so the threads are joined before the semaphore they use is destroyed,
  // even when leaving early.
  std::vector<std::jthread> tasks;
  tasks.reserve(results.size());
  for (jobResult& res : results) {
    tasks.emplace_back([&q, &res, &slots] {
      slots.acquire();
      const int threads = q.threadOverride > 0 ? q.threadOverride : q.threads;
      // The clock starts once a slot is held. Waiting time would otherwise count as work and
      // distort the rates learned from secs.
      const auto start = std::chrono::steady_clock::now();
      partialRun ran = runOnePartial(q, *res.j.pt, res.j.views, res.out, threads);
      res.inRows = ran.inRows;
      res.err = std::move(ran.err);
      res.retryable = ran.retryable;
      // Only a finished query counts as a sign of life; a failed one leaves the peer's health as
      // it was.
      if (!res.err && !res.j.pt->self) notePeerAlive(res.j.pt->peer->NodeID);
      res.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Broadcast members are counted too, as they stand in the same views.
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
    // The insert must stand first: it records the view even if sql does not name it, and its
    // result keeps two tables with the same view name from being logged twice.
    if (encrypted.insert(view).second && namedIn(sql, view)) named.push_back(view);
  }
  if (!named.empty()) {
    env.Log("encrypted table(s) {}: assigning only to key-holding executors; partials are wire-encrypted to peers "
            "advertising the secure wire (LIRSO_WIRE_TLS)",
            fmt::join(named, ", "));
  }
  return encrypted;
}

// An empty merge statement means the partial files are simply put one after another.
void logPlan(const ScatterEnv& env, const Plan& plan) {
  env.Log("plan ({}): scatter={}{}\n  partial: {}\n  merge:   {}", plan.Mode, plan.ScatterView,
          plan.BroadcastViews.empty() ? "" : fmt::format(" broadcast={}", fmt::join(plan.BroadcastViews, ",")),
          plan.Partial, plan.Merge.empty() ? "(concatenate)" : plan.Merge);
}

// The executors of the query: this node alone, until peers take part.
std::vector<participant> participantsOf(const ScatterEnv& env, const Plan& plan) {
  std::vector<participant> out(1);
  participant& self = out.front();
  self.self = true;
  self.name = std::string(kSelfName);
  self.weight = weightFor(env.Identity.NodeName, true);
  // The partial SQL is the shape key. saveRates writes under the same key after a successful run,
  // which is where these figures come from.
  if (const int seeded = seedRates(env.Repo->Root(), plan.Partial, {{self.name, &self}}); seeded > 0) {
    env.Log("rates: seeded {} executor(s) from the last run of this shape", seeded);
  }
  return out;
}

// What the assignment gave: the broadcast tables' views and the scattered table.
struct shares {
  std::vector<sync::ViewSpec> broadcast;
  // Points into the facts given to assign, so that vector must stay alive and unchanged while the
  // shares are used.
  const TableInfo* scattered = nullptr;
  bool holdsBroadcast = false;
};

// Every member of the scattered table given to this node, which must be able
// to run it and every member of the broadcast tables.
base::Result<shares> assign(repo::Repo& r, participant& self, const Plan& plan, const std::vector<TableInfo>& facts,
                            const std::set<std::string>& encrypted) {
  shares out;
  std::vector<const TableInfo*> broadcast;
  for (const std::string& view : plan.BroadcastViews) {
    auto t = std::find_if(facts.begin(), facts.end(), [&](const TableInfo& f) { return f.View == view; });
    if (t == facts.end()) continue;
    broadcast.push_back(&*t);
    out.broadcast.push_back({.View = t->View, .Hashes = t->Members});
  }
  // An empty library key marks this node as no key holder, which makes canRun refuse the members
  // of encrypted views.
  const selfHolds holds{r, encrypted, !r.EncryptionKey().empty()};
  out.holdsBroadcast = holds.holdsAll(broadcast);
  for (const TableInfo& t : facts) {
    if (t.View != plan.ScatterView) continue;
    out.scattered = &t;
    // A table without members skips this loop and leaves load at 0. No error is raised then;
    // firstJobs decides what to do.
    for (const std::string& h : t.Members) {
      // Without the whole broadcast side no member can be joined here, so the first one already
      // ends the query.
      if (!out.holdsBroadcast || !holds.canRun(t.View, h)) {
        return base::Errorf("{}", noHolder(h, t, plan.BroadcastViews, encrypted.contains(t.View)));
      }
      self.assigned[t.View].push_back(h);
      ++self.load;
    }
  }
  if (self.load > 0) self.assignBasis = self.costBasis();
  return out;
}

// One job per executor with work, or, for a table without members, one here
// over empty views typed as its manifest says, so that an aggregate still
// answers its one row.
std::vector<job> firstJobs(std::vector<participant>& participants, const shares& sh, const viewTypes& types) {
  // A scattered table of 3 members with a broadcast table of 2 gives one job with two views and 5
  // hashes.
  std::vector<job> jobs;
  for (participant& p : participants) {
    if (p.load <= 0) continue;
    // The pointer refers to an element of the caller's vector, which must not grow while jobs are
    // in use.
    job j{.pt = &p};
    for (const auto& [view, members] : p.assigned) j.views.push_back({.View = view, .Hashes = members});
    j.views.insert(j.views.end(), sh.broadcast.begin(), sh.broadcast.end());
    jobs.push_back(std::move(j));
  }
  // Needs a known schema, since a view over no files has no columns of its own, and the broadcast
  // tables held here, since they are still joined. Otherwise no job is made and the result has no
  // files.
  if (jobs.empty() && sh.scattered != nullptr && types.contains(sh.scattered->View) && sh.holdsBroadcast) {
    job j{.pt = &participants.front(), .views = {{.View = sh.scattered->View}}};
    j.views.insert(j.views.end(), sh.broadcast.begin(), sh.broadcast.end());
    jobs.push_back(std::move(j));
  }
  return jobs;
}

struct gathered {
  std::vector<std::string> files;
  std::vector<repo::QueryPart> reports;
};

// The jobs run in passes, each file numbered once in the whole query.
base::Result<gathered> runJobs(const queryRun& q, std::vector<job> jobs, const base::TempPath& folder) {
  gathered out;
  // Counts across passes, so that a later pass cannot write over an earlier pass's file in the
  // shared folder.
  int started = 0;
  while (!jobs.empty()) {
    std::vector<jobResult> results;
    for (job& j : jobs) {
      jobResult res{.j = std::move(j), .out = folder.Join(fmt::format("partial-{}.parquet", started++))};
      res.logs.push_back(fmt::format("scatter: {} <- {} member(s)", res.j.pt->name, hashesIn(res.j.views)));
      results.push_back(std::move(res));
    }
    jobs.clear();
    runPass(q, results);
    // Results are handled on the calling thread in job order, whichever task ended first, so logs,
    // reports and files come out in a fixed order.
    for (jobResult& res : results) {
      for (const std::string& line : res.logs) q.env.Log("{}", line);
      participant& pt = *res.j.pt;
      if (res.err && pt.self) return base::Errorf("local partial failed: {}", res.err->Text());
      out.reports.push_back({.Name = pt.name,
                             .Members = static_cast<int>(res.members),
                             .Secs = res.secs,
                             .Err = res.err ? res.err->Text() : "",
                             .InRows = res.inRows,
                             .Basis = pt.assignBasis});
      // The first failure in job order ends the query, and the files and reports gathered so far
      // are dropped with it. By then every job of the pass has ended.
      if (res.err) return base::Errorf("{}: {}", pt.name, res.err->Text());
      // The typed empty job has 0 members and so says nothing about time per member; it is kept
      // out of the rates.
      if (res.secs > 0 && res.members > 0) pt.observe(res.members, res.secs);
      q.env.Log("gather: {} -> {} KB partial", pt.name, kib(res.out));
      std::error_code ec;
      // A peer whose result had no part wrote no file; it adds no rows.
      if (fs::exists(res.out, ec)) out.files.push_back(res.out);
    }
  }
  return out;
}

}  // namespace

// Takes a query from SQL to partial files: table facts feed the plan, the plan the assignment, the
// assignment the jobs, and their files and reports the result. Each step can refuse, and its error
// is returned before later steps start. The merge itself is left to the caller, who gets its SQL
// and must call Release when done with the files.
base::Result<Partials> ScatterPartials(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                       bool json, bool explain, bool sizing, const ScatterViews& views,
                                       bool noRefresh, bool requirePeer) {
  (void)json;  // read by the merge alone
  (void)sizing;
  if (env.Repo == nullptr) return base::Errorf("scatter: no library");
  repo::Repo& r = *env.Repo;
  if (!merge.empty()) return base::Errorf("scatter: a merge of the caller's is not built yet");
  if (explain) return base::Errorf("scatter: explain is not built yet");

  // Manifests are refreshed before the tables are listed, so the plan and the assignment work from
  // the updated members.
  if (!noRefresh) hydrateManifests(env, r);
  auto listed = localTables(r, true);
  if (!listed) return std::unexpected(listed.error());
  const std::set<std::string> encrypted = encryptedViews(env, *listed, sql);
  const std::vector<TableInfo> facts = tableFacts(r, *listed, views);
  // Reached only with neither a listed table nor a pinned view.
  if (facts.empty()) return base::Errorf("no local tables");
  auto plan = PlanQuery(sql, facts);
  if (!plan) return base::Errorf("cannot plan: {} — provide --merge", plan.error().Text());
  logPlan(env, *plan);

  std::vector<participant> participants = participantsOf(env, *plan);
  auto sh = assign(r, participants.front(), *plan, facts, encrypted);
  if (!sh) return std::unexpected(sh.error());
  if (requirePeer) return base::Errorf("no peer would run any of this query");

  // Made only after planning and assignment have passed, so a refused query leaves no folder
  // behind.
  auto made = base::TempPath::MakeDir("lirso-scatter-");
  if (!made) return std::unexpected(made.error());
  // Removed with the last holder: at once on a failure, by Release after a merge.
  auto folder = std::make_shared<base::TempPath>(std::move(*made));
  queryRun q{.r = r, .env = env, .sql = plan->Partial, .tables = *listed, .encrypted = encrypted};
  for (const TableInfo& t : facts) {
    // A view without a schema gets no entry, which firstJobs reads as not able to run empty.
    if (!t.Schema.empty()) q.emptyTypes.emplace(t.View, t.Schema);
  }
  q.threads = partialThreads(&*plan, facts);
  auto got = runJobs(q, firstJobs(participants, *sh, q.emptyTypes), *folder);
  if (!got) return std::unexpected(got.error());
  // Reached only when all jobs succeeded, so a failed query does not change the saved rates.
  saveRates(r.Root(), plan->Partial, participants);

  // Files and Folder are only paths. The copy of folder inside Release is what keeps them on disk
  // after this function returns, so the caller must hold on to it while reading.
  Partials p{.Files = std::move(got->files),
             .MergeSQL = plan->Merge,
             .Plan = *plan,
             .WideStringKey = !WideStringGroupKeys(&*plan, facts).empty(),
             .Participants = mergeParts(got->reports),
             .Folder = folder->Path(),
             .Release = [folder] { folder->Remove(); }};
  // The callback is optional and sees the reports already merged by name, on success only.
  if (env.OnParts) env.OnParts(p.Participants);
  return p;
}

}  // namespace kestrune::lake
