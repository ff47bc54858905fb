#pragma once
// The distributed query's stages below ScatterRunTo: the scatter stage that
// plans, gives every member of the scattered table to an executor and runs
// one partial job per executor, and the merge of the partial files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/repo/query_log.h"
#include "engine/sync/requests.h"

namespace kestrune::lake {

// The scatter stage's outcome.
struct Partials {
  std::vector<std::string> Files{};  // the partial Parquet files, in the order their jobs were gathered
  std::string Explain{};             // set only for an explanation; then nothing else is
  std::string MergeSQL{};            // over `partials`; empty: concatenate
  std::optional<lake::Plan> Plan{};  // none when a caller's merge came with a FROM it cannot read
  bool WideStringKey = false;        // the plan groups by a wide string key
  std::vector<repo::QueryPart> Participants{};  // one report per executor name
  std::string Folder{};              // holds the files; the merge reads nothing else
  std::function<void()> Release{};   // removes Folder with the files; the caller's once merged
};

// Plans sql, gives the members of the scattered table to executors and runs
// the partials; the partial files and the merge to run over them.
base::Result<Partials> ScatterPartials(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                       bool json, bool explain, bool sizing, const ScatterViews& views,
                                       bool noRefresh, bool requirePeer);

// The executors of one query with their shares, and the facts the tests
// below read: what each peer holds, what was shipped to it, which views are
// encrypted and which peers are dialled over the secure wire.
struct choice {
  repo::Repo* r = nullptr;
  std::set<std::string> encrypted{};
  std::vector<participant> participants{};        // this node first; never grows once made
  std::vector<const TableInfo*> broadcast{};      // the broadcast tables, in the plan's order
  std::vector<sync::ViewSpec> broadcastViews{};   // each of them whole
  std::vector<TableInfo> scattered{};             // members pruned by statistics
  std::map<std::string, std::set<std::string>> possession{};  // member hash → node ids
  std::map<std::string, std::set<std::string>> shipped{};     // node id → member hashes sent to it
  std::set<std::string> secure{};                 // node ids reached over the secure wire

  // This node: its blob store has the hash; a peer: its blob list or the
  // shipped map names it.
  bool holds(const participant& p, const std::string& hash) const;
  bool keyHolder(const participant& p) const;
  // For an encrypted view, holds the key and is reached over the secure
  // wire; any other view, always.
  bool mayRun(const participant& p, const std::string& view) const;
  // Holds it and may run its view.
  bool canRun(const participant& p, const std::string& view, const std::string& hash) const;
  bool holdsAllBroadcast(const participant& p) const;
};

// Whether view stands in sql as a whole word, in any case.
bool viewNamedIn(const std::string& sql, const std::string& view);

// This node and the usable known peers, every member of the scattered
// tables given to one that can run it, pinned members first, then the rest
// by expected speed; unless explaining, the broadcast members a peer lacks
// are shipped to it first. Fails when a member has no such holder, and with
// the kind kErrNoPeerWouldRun when requirePeer finds no peer given work.
base::Result<choice> chooseExecutors(const ScatterEnv& env, const std::string& sql, const Plan* plan,
                                     const std::vector<TableInfo>& facts, const std::set<std::string>& encrypted,
                                     bool noRefresh, bool requirePeer, bool explain = false);
// The plan, the shares and the advice (with sizing, the sizing facts too).
std::string explainText(const choice& c, const Plan* plan, const std::string& sql, const std::string& merge,
                        const std::vector<TableInfo>& facts, bool sizing);

// What one executor runs in one pass.
struct job {
  participant* pt = nullptr;
  std::vector<sync::ViewSpec> views{};  // scattered shares, then the broadcast tables whole
};

// One job's outcome, written by its task alone.
struct jobResult {
  job j{};
  std::string out{};                // the partial file to write
  std::vector<std::string> logs{};  // logged when the pass is gathered
  std::optional<base::Error> err{};
  bool retryable = false;  // worth running elsewhere
  double secs = 0;
  std::int64_t members = 0;  // member hashes in all its views
  std::int64_t inRows = 0;
};

// What recovery from failed jobs may do in one query.
struct recoveryLimits {
  std::int64_t averageLoad = 0;       // over the participants with work, rounded up
  double absorbFactor = 3;            // LIRSO_ABSORB_FACTOR
  std::int64_t absorbCap = 0;         // no moved work once a load reaches it
  std::int64_t evacuationBudget = 0;  // members evacuations may still move
};
// LIRSO_ABSORB_FACTOR without blanks at either end: a number of at least 1,
// else 3.
double absorbFactor();
recoveryLimits recoveryLimitsFor(const std::vector<participant>& participants);

// Whether the failure says an executor ran out of memory: DuckDB's own
// texts, or the guard that killed its program. No failure is none.
bool isMemoryFailure(const std::optional<base::Error>& err);

// A job's views cut in two halves of its scattered members, in order, the
// first taking the lesser half; the broadcast views go whole into both. Both
// empty when there are fewer than 2 scattered members.
struct viewHalves {
  std::vector<sync::ViewSpec> first{};
  std::vector<sync::ViewSpec> second{};
};
viewHalves splitJobViews(const std::vector<sync::ViewSpec>& views, const std::set<std::string>& broadcast);

// What every job of one query shares.
struct queryRun {
  repo::Repo& r;
  const ScatterEnv& env;
  std::string sql{};                 // the partial
  const std::vector<Table>& tables;  // as listed
  std::set<std::string> encrypted{};  // views of encrypted tables
  viewTypes emptyTypes{};             // the columns of each table, for a view without members
  int threads = 0;                   // the query's partial thread count
  int threadOverride = 0;            // above 0: in place of threads
  recoveryLimits limits{};
};

struct partialRun {
  std::int64_t inRows = 0;
  std::optional<base::Error> err{};
  bool retryable = false;
};
// One executor's partial over views into out: here (sandboxed, keys of the
// encrypted views resolved from their manifests) or on the peer. Only a
// peer's transport failure, or one it marks so, is retryable; an encrypted
// view never goes to a peer over a plain connection.
partialRun runOnePartial(const queryRun& q, const participant& pt, const std::vector<sync::ViewSpec>& views,
                         const std::string& out, int threads);
// Runs the jobs side by side, at most partialConcurrency of them at once, and
// returns when all have ended; results[i] is jobs[i]'s.
void runPass(const queryRun& q, std::vector<jobResult>& results);

// What follows a failed job, decided between passes: a job that ran out of
// memory is run again with the learned thread count, has its members moved
// to executors that bid for them, pull them or are handed them, and is
// split; the members of a peer that failed in a retryable way go to the
// surviving holders. Loads only grow and the evacuation budget only
// shrinks, so the passes end.
class recovery {
 public:
  // Queues the jobs it makes on queued.
  recovery(queryRun& q, choice& c, std::vector<job>& queued);

  // Whether it took the memory failure up; when not, the failure is an
  // ordinary one.
  bool memoryFailure(const jobResult& res);
  // Gives the failed peer's members to the live holders, or says which one
  // no live executor holds.
  base::Result<void> rescatter(const jobResult& res);
  // Its next success takes it out of the failed set.
  void succeeded(const participant& p) { failed_.erase(&p); }

  // The members the participant offers to take of n, within budgetMs; 0 for
  // none, for a failed or timed-out bid and with negotiation off.
  std::int64_t bid(const participant& p, std::int64_t n, std::int64_t budgetMs) const;
  // Who takes views from F: the live participant that can run them all,
  // below the absorb cap and not failed, expected to finish soonest; F when
  // there is none.
  participant* handOff(participant& F, const std::vector<sync::ViewSpec>& views) const;

 private:
  struct evacuation;
  bool evacuate(participant& F, const std::vector<sync::ViewSpec>& views);
  bool split(participant& F, const std::vector<sync::ViewSpec>& views);
  std::vector<sync::ViewSpec> broadcastOf(const std::vector<sync::ViewSpec>& views) const;
  void queue(participant& p, std::vector<sync::ViewSpec> views);
  bool usable(const participant& p) const;  // live, not failed, below the cap, holds the broadcast tables
  std::int64_t bidBudgetMs() const;

  queryRun& q_;
  choice& c_;
  std::vector<job>& queued_;
  std::set<std::string> broadcast_;           // the broadcast view names
  std::set<const participant*> failed_;       // ran out of memory; offered no moved work
  std::set<const participant*> dead_;         // failed in a retryable way; given nothing more
};

// The partial files merged to out as ScatterRunTo merges them; the files
// stay for the caller to release.
base::Result<void> mergePartialsTo(const ScatterEnv& env, const Partials& p, bool json, const Writer& out);

// The note on the plan's groups ceiling, when it has one: whether groups were
// dropped, the answer is exact, or the counts to tell could not be read.
void groupsNote(const ScatterEnv& env, const Partials& p);

// LIRSO_MERGE_SPLIT_MIN_ROWS (from 0, 4,000,000) and LIRSO_MERGE_SPLIT_ROWS_PER
// (above 0, 1,500,000), trimmed.
std::int64_t mergeSplitMinRows();
std::int64_t mergeSplitRowsPer();
// The key-space slices of a JSON merge on a machine of procs processors; 1
// for an unsplit one. A merge that orders or limits is never split: each
// slice would order and limit only its own rows.
int mergeSplitK(const Partials* p, const std::vector<std::string>& files, bool json, int procs);
// The merge run as k slices side by side, each over the partial rows whose
// key columns hash to it, their JSON arrays written to out as one.
base::Result<void> runSplitMergeTo(std::string_view runner, const std::vector<std::string>& setup,
                                   const std::string& read, const std::string& merge,
                                   const std::vector<std::string>& keyCols, int k, std::chrono::seconds timeout,
                                   const Writer& out, const std::string& partialsFolder);

// The bytes between the first "[" of a file's first 64 bytes and the last "]"
// of its last 64; none when there is no such run of at least one byte.
struct byteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
base::Result<std::optional<byteRange>> jsonArrayBody(const std::string& file);
// One JSON array of the files' array bodies, in order, to out.
base::Result<void> streamJSONArrays(const std::vector<std::string>& files, const Writer& out);

}  // namespace kestrune::lake
