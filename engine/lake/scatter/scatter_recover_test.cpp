// Recovery from failed partial jobs, against peer servers on loopback whose
// partials and bids follow a script.

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/testing/same_rows.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/peersync/seedhooks.h"
#include "engine/sync/testing/served.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::ordered_json;
using zelt::testkit::ScopedEnv;

// Holds two of the phrases isMemoryFailure looks for, so scripted peers that answer with it set
// off the memory path.
constexpr const char* kOutOfMemory =
    "Out of Memory Error: failed to allocate data of size 256.0 MiB (1.9 GiB/2.0 GiB used)";
constexpr const char* kLost = "mid-query: connection reset by peer";

// The cases cover each phrase on its own, mixed case, a wording that only resembles one, and no
// error at all.
TEST(MemoryFailureTest, DuckDBsTextsAndTheGuardsAreMemoryFailures) {
  struct Case {
    std::optional<std::string> err;
    bool memory;
  } cases[] = {
      {kOutOfMemory, true},
      {"duckdb: Out of Memory Error: could not allocate block of size 256 KiB", true},
      {"INTERNAL Error: FAILED TO ALLOCATE a hash table", true},
      {"duckdb: killed after passing 1.0 GB of private memory on this node (peak 1.2 GB)", true},
      {"Binder Error: column \"x\" not found", false},
      {"memory", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<base::Error> err = c.err ? std::optional(base::Error(*c.err)) : std::nullopt;
    EXPECT_EQ(isMemoryFailure(err), c.memory) << c.err.value_or("none");
  }
}

// View d is broadcast, the others are scattered. In the second case three members divide as one
// and two, so a fills the first half and t appears only in the second.
TEST(SplitJobViewsTest, HalvesCountScatteredMembersAndCopyBroadcastViews) {
  const sync::ViewSpec dim{.View = "d", .Hashes = {"d1", "d2"}};
  struct Case {
    const char* name;
    std::vector<sync::ViewSpec> views;
    std::vector<std::vector<std::string>> first, second;  // per view kept: name, then members
  } cases[] = {
      {"five in one view",
       {{.View = "t", .Hashes = {"a", "b", "c", "d", "e"}, .Key = "k", .From = {{"a", "h:1"}}}, dim},
       {{"t", "a", "b"}, {"d", "d1", "d2"}},
       {{"t", "c", "d", "e"}, {"d", "d1", "d2"}}},
      {"a view wholly in the second half is left out of the first",
       {dim, {.View = "s", .Hashes = {"a"}}, {.View = "t", .Hashes = {"b", "c"}}},
       {{"d", "d1", "d2"}, {"s", "a"}},
       {{"d", "d1", "d2"}, {"t", "b", "c"}}},
      {"one member", {{.View = "t", .Hashes = {"a"}}, dim}, {}, {}},
      {"broadcast members do not count", {{.View = "t", .Hashes = {"a"}}, {.View = "d", .Hashes = {"1", "2", "3"}}}, {}, {}},
  };
  // One list for each view, its name first, so a single comparison covers which views were kept,
  // their order and their members.
  const auto flat = [](const std::vector<sync::ViewSpec>& views) {
    std::vector<std::vector<std::string>> out;
    for (const sync::ViewSpec& v : views) {
      out.push_back({v.View});
      out.back().insert(out.back().end(), v.Hashes.begin(), v.Hashes.end());
    }
    return out;
  };
  for (const Case& c : cases) {
    const viewHalves h = splitJobViews(c.views, {"d"});
    EXPECT_EQ(flat(h.first), c.first) << c.name;
    EXPECT_EQ(flat(h.second), c.second) << c.name;
    for (const auto* half : {&h.first, &h.second}) {
      for (const sync::ViewSpec& v : *half) {
        if (v.View == "t") {
          // The front view stands for t here: in the first case it is t, with key k, and in the
          // second it is d, whose key is as empty as t's.
          EXPECT_EQ(v.Key, c.views.front().Key) << c.name;
          EXPECT_TRUE(v.From.empty()) << c.name << ": a split view carries no sources";
        }
      }
    }
  }
}

// Connections a server accepted.
class CountingGuard final : public sync::AccessGuard {
 public:
  Admission Admit(const std::string&) override {
    Admission a;
    a.Allowed = true;
    return a;
  }
  // The server accepts through this wrapper, so the count takes in each connection, whatever it is
  // used for.
  std::unique_ptr<sync::ConnListener> Listener(std::unique_ptr<sync::ConnListener> ln) override {
    return std::make_unique<counted>(std::move(ln), accepted_);
  }
  Verdict NodeOK(const std::string&) override {
    Verdict v;
    v.Allowed = true;
    return v;
  }
  int Accepted() const { return accepted_->load(); }

 private:
  class counted final : public sync::ConnListener {
   public:
    counted(std::unique_ptr<sync::ConnListener> ln, std::shared_ptr<std::atomic<int>> n)
        : ln_(std::move(ln)), n_(std::move(n)) {}
    base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
      auto c = ln_->Accept();
      // Only successful accepts count; a failed one is passed on as it came.
      if (c) ++*n_;
      return c;
    }
    base::Result<void> Close() override { return ln_->Close(); }
    int Port() const override { return ln_->Port(); }

   private:
    std::unique_ptr<sync::ConnListener> ln_;
    std::shared_ptr<std::atomic<int>> n_;
  };
  // Shared with the wrapped listener, so the counter stays valid even if the listener outlives the
  // guard.
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// kRun executes the partial for real. kRetry is the one failure marked retryable, which leads to a
// re-scatter; the other two are plain errors that differ in their text.
enum class Answer { kRun, kOutOfMemory, kRetry, kFail };

// A peer over a store of its own: its partials answer as the script says,
// then run; its bids take the scripted counts, then its standing offer. It
// seeds its blobs, so members can be pulled from it.
class RecoveryPeer {
 public:
  // The hooks are set before Start, so the server has them when its first request comes. The
  // answers are used up one for each partial; every bid gets the same offer, whatever number it
  // asks for.
  RecoveryPeer(std::vector<Answer> answers, std::int64_t offer, std::chrono::milliseconds bidDelay = {})
      : answers_(answers.begin(), answers.end()), offer_(offer) {
    repo::Repo& theirs = *served.store.repo;
    served.srv.Hooks.Access = guard_;
    // Counts each lookup of a file to seed, which is how a test sees whether a pull came to this
    // peer.
    served.srv.Hooks.ResolveFile = [this, resolve = peersync::ResolveFile(theirs)](std::string_view ih) {
      ++resolved_;
      return resolve(ih);
    };
    served.srv.Hooks.OnQuery = [this, &theirs](const std::string& sql, const std::vector<sync::ViewSpec>& views,
                                               int threads,
                                               const std::string&) -> std::expected<sync::PartialResult, sync::QueryError> {
      Answer a = Answer::kRun;
      std::string out;
      {
        // The lock covers the script and the records only; the partial below runs without it, so a
        // long run does not block other requests.
        std::lock_guard lk(mu_);
        queries_.push_back({views, threads});
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
        // Numbered by the request just recorded, under the same lock, so two partials of one peer
        // do not share a file.
        out = served.dir.Join(fmt::format("partial-{}.parquet", queries_.size()));
      }
      switch (a) {
        case Answer::kOutOfMemory: return std::unexpected(sync::QueryError{.Msg = kOutOfMemory});
        case Answer::kRetry: return std::unexpected(sync::QueryError{.Msg = kLost, .Retryable = true});
        case Answer::kFail: return std::unexpected(sync::QueryError{.Msg = "Binder Error: no such column"});
        case Answer::kRun: break;
      }
      // Runs over this peer's own store with the sandbox on, so it fails by itself if a member is
      // not there and no source is named.
      auto ran = RunPartialToFile(theirs, views, sql, out, true, threads);
      if (!ran) return std::unexpected(sync::QueryError{.Msg = ran.error().Text()});
      return sync::PartialResult{.Path = out, .InRows = ran->inRows};
    };
    served.srv.Hooks.OnEstimate = [this, bidDelay](const std::string&, std::int64_t n, std::int64_t) {
      {
        std::lock_guard lk(mu_);
        // Recorded before the delay, so a bid that times out at the caller still shows in Bids.
        bids_.push_back(n);
      }
      std::this_thread::sleep_for(bidDelay);
      return sync::Estimate{.Take = offer_, .Seconds = 1};
    };
    served.Start();
  }

  struct query {
    std::vector<sync::ViewSpec> views;
    int threads = 0;
  };
  // Returns a copy taken under the lock, since server threads may still be adding to the records.
  std::vector<query> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  std::vector<std::int64_t> Bids() {
    std::lock_guard lk(mu_);
    return bids_;
  }
  int Connections() const { return guard_->Accepted(); }
  int Resolved() const { return resolved_.load(); }
  std::string ID() const { return served.store.repo->Config().NodeID; }
  int Port() { return served.srv->Port(); }

  sync::testing::Served served;

 private:
  std::shared_ptr<CountingGuard> guard_ = std::make_shared<CountingGuard>();
  std::mutex mu_;  // guards the script and the records
  std::deque<Answer> answers_;
  std::int64_t offer_;
  std::vector<query> queries_;
  std::vector<std::int64_t> bids_;
  std::atomic<int> resolved_{0};
};

// What one query over this node and its scripted peers did.
struct Outcome {
  // Starts as an empty string, not an error, so a run with partialsOnly that succeeds leaves it
  // holding a value.
  base::Result<std::string> rows = std::string();
  std::vector<std::string> lines;
  std::vector<repo::QueryPart> parts;
  std::string want;  // the oracle's rows
  std::optional<Partials> partials;  // with partialsOnly, what the scatter stage handed back
  RecoveryPeer* p = nullptr;
  // Null when the run had no second peer.
  RecoveryPeer* q = nullptr;
  repo::Repo* here = nullptr;  // the store the query ran on, kept by the test

  bool Has(std::string_view part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Counts lines that begin with the text, where Has finds it anywhere in a line.
  int Count(std::string_view start) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
  }
  const repo::QueryPart* Part(const std::string& name) const {
    for (const repo::QueryPart& p : parts) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  }
};

// The scattered members of a view list, not counting the broadcast view d.
std::size_t scattered(const std::vector<sync::ViewSpec>& views) {
  std::size_t n = 0;
  for (const sync::ViewSpec& v : views) {
    if (v.View != "d") n += v.Hashes.size();
  }
  return n;
}

// Each Run builds a fresh store for this node, one or two scripted peers and the member files,
// runs the query across them and works out the expected rows apart. Tests then compare the rows
// and look at the log lines and at what the peers recorded.
class RecoveryTest : public testing::SqlTest {
 protected:
  struct Setup {
    std::vector<std::string> on{};  // per member of t, its holders: "L" this node, "P", "Q"
    std::vector<Answer> p{}, q{};   // the peers' answers to partials
    std::int64_t pOffer = 0, qOffer = 0;
    std::chrono::milliseconds qBidDelay{};  // before Q answers a bid
    bool withQ = true;
    bool join = false;  // joins the broadcast table d, held by all
    std::map<std::string, std::optional<std::string>> env{};
    // Only the scatter stage: its partials are kept in the outcome, unmerged.
    bool partialsOnly = false;
  };

  // The count and the sum are added up over the partials, so a member lost or run twice changes
  // the result.
  static constexpr const char* kSum = "SELECT count(*) AS n, sum(v) AS s FROM t";
  static constexpr const char* kJoin =
      "SELECT d.label, count(*) AS n, sum(t.v) AS s FROM t JOIN d ON t.g = d.k GROUP BY d.label";

  Outcome Run(const Setup& s) {
    // A deque builds each ScopedEnv in place and does not move it later. They are set before the
    // stores and peers exist and last until Run returns.
    std::deque<ScopedEnv> env;
    for (const auto& [name, value] : s.env) env.emplace_back(name, value);
    auto r = NewStore(fmt::format("here-{}", ++stores_));
    Outcome o;
    auto p = std::make_unique<RecoveryPeer>(s.p, s.pOffer);
    std::unique_ptr<RecoveryPeer> q = s.withQ ? std::make_unique<RecoveryPeer>(s.q, s.qOffer, s.qBidDelay) : nullptr;
    o.p = p.get();
    o.q = q.get();
    o.here = r.get();

    std::map<char, repo::Repo*> stores = {{'L', r.get()}, {'P', p->served.store.repo.get()}};
    if (q) stores['Q'] = q->served.store.repo.get();
    std::map<char, std::vector<std::string>> held;
    // Adds the file to every store, then deletes the blob where it is not held. So all stores know
    // the hash, while held lists, by letter, what each has on disk.
    const auto place = [&](const std::string& file, const std::string& holders) {
      std::string hash;
      for (const auto& [letter, store] : stores) {
        auto added = store->Files().addFileInner(file, "", "", {}, {});
        EXPECT_TRUE(added) << added.error().Text();
        hash = added->Hash;
        if (holders.find(letter) != std::string::npos) {
          held[letter].push_back(hash);
        } else {
          // Known to the catalogue, as a peer's file is, but not held.
          std::filesystem::remove(*store->BlobPath(hash));
        }
      }
      return hash;
    };
    std::vector<std::string> members, files;
    for (std::size_t m = 0; m < s.on.size(); ++m) {
      files.push_back(memberFile(static_cast<int>(m)));
      members.push_back(place(files.back(), s.on[m]));
    }
    Table(*r, "t.table", members);
    std::string dimFile;
    if (s.join) {
      dimFile = WriteOnce("dim", "SELECT * FROM (VALUES (0, 'zero'), (1, 'one'), (2, 'two')) x(k, label)");
      Table(*r, "d.table", {place(dimFile, "LPQ")});
    }
    // Q is seen before P, so P comes first among the peers.
    std::int64_t seen = 1000;
    for (auto* peer : {q.get(), p.get()}) {
      if (peer == nullptr) continue;
      const std::string name = peer == p.get() ? "P" : "Q";
      EXPECT_TRUE(r->Peers().RememberPeer({.NodeID = peer->ID(), .Host = "127.0.0.1", .Port = peer->Port(), .Name = name, .WireTls = 0}));
      // Sets the time by hand, so that the order of the peers does not depend on the clock.
      EXPECT_TRUE(r->DB().Exec("UPDATE known_peers SET last_seen = ? WHERE node_id = ?", ++seen, peer->ID()));
      // Records at this node which members the peer holds, the basis for who can run or serve
      // them.
      EXPECT_TRUE(r->Peers().StorePeerBlobs(peer->ID(), held[name[0]]));
    }

    // Log lines are gathered as they come, while parts keeps only the latest report.
    const ScatterEnv senv{.Repo = r.get(),
                          .Library = "corvale",
                          .Identity = {.NodeID = r->Config().NodeID, .NodeName = "here"},
                          .Log = base::Logf([&o](std::string_view l) { o.lines.emplace_back(l); }),
                          .OnParts = [&o](const std::vector<repo::QueryPart>& parts) { o.parts = parts; }};
    const std::string sql = s.join ? kJoin : kSum;
    if (s.partialsOnly) {
      auto got = ScatterPartials(senv, sql, "", true, false, false, {}, true, false);
      if (got) {
        o.partials = std::move(*got);
      } else {
        // Tests check rows for success in both modes, so an error of the scatter stage goes there
        // too.
        o.rows = std::unexpected(got.error());
      }
    } else {
      o.rows = ScatterRun(senv, sql, "", true, false, false, {}, true, false);
    }

    // The oracle: plain DuckDB runs the same SQL over the original files, with no scattering,
    // peers or recovery.
    auto db = duckexec::DB::Open({});
    EXPECT_TRUE(db);
    std::vector<std::string> setup = {
        fmt::format("CREATE VIEW t AS SELECT * FROM read_parquet([{}])", SqlFileList(files))};
    if (s.join) setup.push_back(fmt::format("CREATE VIEW d AS SELECT * FROM read_parquet({})", SqlLiteral(dimFile)));
    EXPECT_TRUE((*db)->Exec(setup));
    auto want = (*db)->QueryString(sql, true);
    EXPECT_TRUE(want) << want.error().Text();
    o.want = want.value_or("");
    // The outcome holds bare pointers to these. Moving a unique_ptr does not move what it owns, so
    // they stay valid as long as the fixture does.
    peers_.push_back(std::move(p));
    if (q) peers_.push_back(std::move(q));
    stores_keep_.push_back(std::move(r));
    return o;
  }

  void ExpectRows(const Outcome& o, const std::string& name) {
    // ASSERT leaves only this helper; the calling test goes on. The log lines are printed to show
    // which step of the recovery went wrong.
    ASSERT_TRUE(o.rows) << name << ": " << o.rows.error().Text() << "\n" << fmt::format("{}", fmt::join(o.lines, "\n"));
    testing::ExpectSameRows(ordered_json::parse(*o.rows), ordered_json::parse(o.want), false, 0, name);
  }

  // Member m of t: ten values of its own, and their remainder by 3.
  std::string memberFile(int m) {
    // Member 2 holds 20 to 29. No two members share a value, so their files and hashes differ, and
    // each has all three remainders for the join.
    return WriteOnce(fmt::format("t{}", m),
                     fmt::format("SELECT range AS v, range % 3 AS g FROM range({}, {})", m * 10, m * 10 + 10));
  }
  // Tests that call Run more than once reuse the file, so its members keep their hashes across
  // runs.
  std::string WriteOnce(const std::string& key, const std::string& select) {
    auto it = written_.find(key);
    if (it == written_.end()) it = written_.emplace(key, WriteParquet(select)).first;
    return it->second;
  }

  int stores_ = 0;
  std::map<std::string, std::string> written_;
  std::vector<std::unique_ptr<RecoveryPeer>> peers_;
  std::vector<std::unique_ptr<repo::Repo>> stores_keep_;
};

std::vector<std::string> Times(int n, const std::string& holders) { return std::vector<std::string>(n, holders); }

template <class... Parts>
std::vector<std::string> Join(Parts&&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// P is asked for 20 members, fails, and is asked again at the learned count. The second failure
// moves 16 here and leaves 4, which go back as two halves of 2. The third failure finds the budget
// at 0, so one half becomes two shares of 1.
TEST_F(RecoveryTest, TwoParticipantsEvacuateSixteenMembersThenOnlySplit) {
  // local is slow by weight, so P gets every member it can run but one.
  const Outcome o = Run({.on = Join(Times(1, "L"), Times(16, "LP"), Times(4, "P")),
                         .p = {Answer::kOutOfMemory, Answer::kOutOfMemory, Answer::kOutOfMemory},
                         .withQ = false,
                         .env = {{"LIRSO_SCATTER_WEIGHTS", "local=0.01"}, {"LIRSO_FETCH_ON_DEMAND", "0"}}});
  ExpectRows(o, "budget");
  EXPECT_TRUE(o.Has("scatter: P <- 20 member(s)"));
  EXPECT_TRUE(o.Has("learned: P ran out of memory — retrying the whole query at 2 thread(s)"));
  EXPECT_EQ(o.Count("evacuate: "), 1) << "the budget of 16 is spent by the first";
  EXPECT_TRUE(o.Has("evacuate: P (0.00/s) ran out of memory — moved 16 member(s) to local@")) << o.lines.back();
  EXPECT_TRUE(o.Has(", 4 stayed (bids "));
  // The halving inside evacuate writes no split line, so this one comes from the third failure
  // alone.
  EXPECT_EQ(o.Count("split: P ran out of memory — retrying its share as two halves"), 1);
  const auto queries = o.p->Queries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0].threads, 0);
  EXPECT_EQ(queries[1].threads, 2) << "the learned count";
  // Halves of 2, then of 1: 20 + 20 + 2 + 2 + 1 + 1 members asked of P.
  std::size_t asked = 0;
  for (const auto& q : queries) asked += scattered(q.views);
  EXPECT_EQ(asked, 46u);
  ASSERT_NE(o.Part("local"), nullptr);
  // Its own member and the 16 moved to it.
  EXPECT_EQ(o.Part("local")->Members, 17);
}

// One failure and three partials: the whole share of 5, then 2 and 3. Evacuation is tried but
// places nothing, so it logs no line.
TEST_F(RecoveryTest, AFailedShareSplitsIntoTwoAndThreeWithTheBroadcastTableInBoth) {
  // Nobody else holds a member: nothing moves, and the share is split at once.
  const Outcome o = Run({.on = Times(5, "P"),
                         .p = {Answer::kOutOfMemory},
                         .join = true,
                         .env = {{"LIRSO_FETCH_ON_DEMAND", "0"}, {"LIRSO_WIDEKEY_THREADS", "0"}}});
  ExpectRows(o, "halves");
  EXPECT_TRUE(o.Has("split: P ran out of memory — retrying its share as two halves"));
  EXPECT_FALSE(o.Has("evacuate:"));
  const auto queries = o.p->Queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(scattered(queries[0].views), 5u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < 3; ++i) {
    sizes.push_back(scattered(queries[i].views));
    const auto d = std::find_if(queries[i].views.begin(), queries[i].views.end(),
                                [](const sync::ViewSpec& v) { return v.View == "d"; });
    ASSERT_NE(d, queries[i].views.end()) << "the broadcast table goes with each half";
    EXPECT_EQ(d->Hashes.size(), 1u);
  }
  // Sorted because the halves may arrive in either order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3}));
}

// P's share is 6, so the default limit is (6 + 1) / 2 = 3: Q is asked for 6 and takes 3, then is
// asked for the other 3. A limit of 2 makes it 6, 4, 2. Values that are not positive numbers fall
// back to the default, and spaces around a number are ignored.
TEST_F(RecoveryTest, TheShareMaximumBoundsEachBid) {
  struct Case {
    std::optional<std::string> max;
    std::vector<std::int64_t> bids;  // the member counts Q was asked for
  } cases[] = {
      {std::nullopt, {6, 3}}, {"0", {6, 3}}, {"-1", {6, 3}}, {"x", {6, 3}}, {" 2 ", {6, 4, 2}}, {"1", {6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    const std::string name = c.max.value_or("unset");
    // Q is slow by weight: it gets one member, P the other six.
    const Outcome o = Run({.on = Times(7, "PQ"),
                           .p = {Answer::kOutOfMemory},
                           .qOffer = 100,
                           .env = {{"LIRSO_SCATTER_WEIGHTS", "q=0.01"},
                                   {"LIRSO_WIDEKEY_THREADS", "0"},
                                   {"LIRSO_PEER_SHARE_MAX", c.max}}});
    ExpectRows(o, name);
    EXPECT_EQ(o.q->Bids(), c.bids) << name;
    EXPECT_TRUE(o.Has(fmt::format("— moved 6 member(s) to Q@")) ) << name;
    // Q offers 100 each time, so every bid wins and the number of bids is the number accepted.
    EXPECT_TRUE(o.Has(fmt::format(", 0 stayed (bids {} ok / 0 declined)", c.bids.size()))) << name;
    EXPECT_FALSE(o.Has("learned:")) << name << ": no thread count to learn";
  }
}

// Where recovery is not to step in, one scripted failure is enough: a further try would have run
// and given rows. The first case needs two, since the first failure is spent on learning the
// thread count and only the second finds a single member that can neither move nor be divided.
TEST_F(RecoveryTest, FailuresThatEndTheQuery) {
  struct Case {
    const char* name;
    Setup setup;
    std::string error;
  } cases[] = {
      {"a share of one member that nobody else can take",
       {.on = Times(1, "P"), .p = {Answer::kOutOfMemory, Answer::kOutOfMemory}, .env = {{"LIRSO_FETCH_ON_DEMAND", "0"}}},
       fmt::format("P: {}", kOutOfMemory)},
      {"memory failures not taken up",
       {.on = Times(4, "P"), .p = {Answer::kOutOfMemory}, .env = {{"LIRSO_SPLIT_ON_OOM", "0"}}},
       fmt::format("P: {}", kOutOfMemory)},
      {"a plain failure", {.on = Times(2, "PQ"), .p = {Answer::kFail}, .withQ = false}, "P: Binder Error: no such column"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.setup);
    ASSERT_FALSE(o.rows) << c.name << " answered " << *o.rows;
    EXPECT_EQ(o.rows.error().Text(), c.error) << c.name;
    EXPECT_FALSE(o.Has("split:")) << c.name;
    EXPECT_FALSE(o.Has("evacuate:")) << c.name;
  }
  // Re-scattered, a member only the failed peer held is lost.
  const Outcome lost = Run({.on = {"LP", "P"}, .p = {Answer::kRetry}, .withQ = false});
  ASSERT_FALSE(lost.rows);
  // The member only P held is the last of its share, so its hash is the one the error names, cut
  // to 10 characters.
  EXPECT_EQ(lost.rows.error().Text(),
            fmt::format("member {} of \"t\" was lost with P — no surviving holder (P failed: {})",
                        lost.p->Queries().at(0).views.at(0).Hashes.back().substr(0, 10), kLost));
  // Noted although the query failed: rescatter records the peer before it looks for holders.
  EXPECT_TRUE(peerRecentlyFailed(*lost.here, lost.p->ID()));
}

// A hand-off would stop at the cap; rescatter does not look at it, so this node ends with 8. The
// spaces around the factor must not matter.
TEST_F(RecoveryTest, AReScatterGoesToThisNodePastTheAbsorbCap) {
  // Loads 4 and 4 with a factor of 1: the cap is 5, and P's four members
  // all come here.
  const Outcome o = Run({.on = Join(Times(4, "L"), Times(4, "LP")),
                         .p = {Answer::kRetry},
                         .withQ = false,
                         .env = {{"LIRSO_ABSORB_FACTOR", " 1 "}}});
  ExpectRows(o, "past the cap");
  EXPECT_TRUE(o.Has(fmt::format("re-scatter: P failed ({}) — reassigning 4 member(s)", kLost)));
  ASSERT_NE(o.Part("local"), nullptr);
  EXPECT_EQ(o.Part("local")->Members, 8);
  ASSERT_NE(o.Part("P"), nullptr);
  EXPECT_EQ(o.Part("P")->Err, kLost) << "the failed attempt keeps its report";
  EXPECT_EQ(o.p->Queries().size(), 1u);
  EXPECT_TRUE(peerRecentlyFailed(*o.here, o.p->ID()));
}

// Once dead, P must be passed over as a bidder, as the source of a pull and as a receiver, even
// though it offers 100 and is recorded as a holder. The counters at P check each of these from its
// own side.
TEST_F(RecoveryTest, APeerThatFailedInTransportIsNeverAskedAgain) {
  // P fails in transport at once; Q then runs out of memory holding members
  // P holds too, which this node pulls from Q.
  const Outcome o = Run({.on = Join(Times(4, "PQ"), Times(3, "Q"), Times(2, "LP")),
                         .p = {Answer::kRetry},
                         .q = {Answer::kOutOfMemory},
                         .pOffer = 100,
                         .env = {{"LIRSO_WIDEKEY_THREADS", "0"}}});
  ExpectRows(o, "dead peer");
  EXPECT_TRUE(o.Has("re-scatter: P failed ("));
  EXPECT_TRUE(o.Has(" pulled to local@")) << fmt::format("{}", fmt::join(o.lines, "\n"));
  EXPECT_EQ(o.p->Queries().size(), 1u);
  EXPECT_TRUE(o.p->Bids().empty()) << "asked to bid";
  EXPECT_EQ(o.p->Resolved(), 0) << "asked to serve a pull";
  // A single connection also rules out attempts that the other counters would not see.
  EXPECT_EQ(o.p->Connections(), 1) << "its one partial only";
  EXPECT_GT(o.q->Resolved(), 0) << "the pulls came from Q";
}

// With negotiation off every bid counts as declined without a message being sent, so members move
// through handOff alone.
TEST_F(RecoveryTest, WithoutNegotiationMembersMoveByHandOffOnly) {
  // Q is slow by weight: it gets one member, P the other five.
  const Setup moved{.on = Times(6, "PQ"),
                    .p = {Answer::kOutOfMemory},
                    .qOffer = 100,
                    .env = {{"LIRSO_NEGOTIATE", "0"}, {"LIRSO_WIDEKEY_THREADS", "0"}, {"LIRSO_SCATTER_WEIGHTS", "q=0.01"}}};
  const Outcome o = Run(moved);
  ExpectRows(o, "hand-off");
  EXPECT_TRUE(o.q->Bids().empty()) << "no peer is asked";
  // Per member: Q as bidder, this node and Q as fetchers.
  EXPECT_TRUE(o.Has("evacuate: P (0.00/s) ran out of memory — moved 5 member(s) to Q@"))
      << fmt::format("{}", fmt::join(o.lines, "\n"));
  // Three declined bids for each of the 5 members make 15.
  EXPECT_TRUE(o.Has(", 0 stayed (bids 0 ok / 15 declined)"));
  EXPECT_FALSE(o.Has(" pulled"));

  // With hand-off off too, nothing moves: the share is split and stays.
  Setup kept = moved;
  kept.env["LIRSO_SPLIT_HANDOFF"] = "0";
  const Outcome k = Run(kept);
  ExpectRows(k, "no hand-off");
  // handOff now returns P itself, so evacuate moves nothing, logs nothing and leaves the share to
  // split, which queues both halves back at P.
  EXPECT_FALSE(k.Has("evacuate:"));
  EXPECT_TRUE(k.Has("split: P ran out of memory — retrying its share as two halves"));
  EXPECT_EQ(k.p->Queries().size(), 3u);
}

// The peer sleeps 1500 ms against a time-out of 100 ms, so each bid counts as 0. With pulls off,
// each pass of the loop ends in one hand-off, and the next bid asks for one member fewer.
TEST_F(RecoveryTest, ABidThatTimesOutIsDeclined) {
  // Q would take everything, but answers only after the bid time-out.
  const Outcome o = Run({.on = Times(6, "PQ"),
                         .p = {Answer::kOutOfMemory},
                         .qOffer = 100,
                         .qBidDelay = std::chrono::milliseconds(1500),
                         .env = {{"LIRSO_BID_TIMEOUT_MS", "100"},
                                 {"LIRSO_FETCH_ON_DEMAND", "0"},
                                 {"LIRSO_WIDEKEY_THREADS", "0"},
                                 {"LIRSO_SCATTER_WEIGHTS", "q=0.01"}}});
  ExpectRows(o, "timed out");
  EXPECT_EQ(o.q->Bids(), (std::vector<std::int64_t>{5, 4, 3, 2, 1})) << "asked for each member left";
  // Every member still moves, one at a time by hand-off.
  EXPECT_TRUE(o.Has("evacuate: P (0.00/s) ran out of memory — moved 5 member(s) to Q@"))
      << fmt::format("{}", fmt::join(o.lines, "\n"));
  EXPECT_TRUE(o.Has(", 0 stayed (bids 0 ok / 5 declined)"));
}

// TMPDIR points at a folder of the test's own, so a lirso-scatter- folder found there comes from
// these runs.
TEST_F(RecoveryTest, PartialFilesAreNumberedOnceAndTheirFolderGoesWithTheQuery) {
  zelt::testkit::TempDir tmp("recovery-tmp");
  ScopedEnv tmpdir("TMPDIR", tmp.Path());
  const auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
      if (e.path().filename().string().starts_with("lirso-scatter-")) out.push_back(e.path().string());
    }
    return out;
  };
  // Learned, then evacuated here: three passes write into one folder.
  const Outcome o = Run({.on = Join(Times(2, "L"), Times(6, "LP")),
                         .p = {Answer::kOutOfMemory, Answer::kOutOfMemory},
                         .withQ = false,
                         .env = {{"LIRSO_FETCH_ON_DEMAND", "0"}, {"LIRSO_SCATTER_WEIGHTS", "local=0.01"}},
                         .partialsOnly = true});
  ASSERT_TRUE(o.rows) << o.rows.error().Text();
  ASSERT_TRUE(o.partials.has_value());
  EXPECT_TRUE(o.Has("learned: P ran out of memory")) << fmt::format("{}", fmt::join(o.lines, "\n"));
  EXPECT_TRUE(o.Has("evacuate: P ")) << fmt::format("{}", fmt::join(o.lines, "\n"));
  const std::vector<std::string>& files = o.partials->Files;
  EXPECT_GE(files.size(), 2u);
  // A retry that reused a name would overwrite the partial of an earlier pass.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size()) << "a file name used twice";
  EXPECT_EQ(folders(), std::vector<std::string>{o.partials->Folder});
  for (const std::string& f : files) {
    EXPECT_EQ(std::filesystem::path(f).parent_path().string(), o.partials->Folder);
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  }
  // The folder belongs to the caller until Release, which removes it with the files in it.
  o.partials->Release();
  EXPECT_EQ(folders(), std::vector<std::string>{});

  // A query that fails after its partials ran leaves no folder behind.
  const Outcome failed = Run({.on = Times(2, "LP"), .p = {Answer::kFail}, .withQ = false, .partialsOnly = true});
  ASSERT_FALSE(failed.rows);
  EXPECT_EQ(failed.rows.error().Text(), "P: Binder Error: no such column");
  // The caller got no Partials to release here, so the scatter stage has to remove the folder
  // itself.
  EXPECT_EQ(folders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::lake
