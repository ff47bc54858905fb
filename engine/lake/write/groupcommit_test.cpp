/*
 * Runs concurrent writers through the group committer and the table coalescer, then checks how
 * many commits they shared, what each caller got back and that no document was lost. Timing is
 * pinned by holding a commit at a known point, with pauseCommits or a pass hook that blocks on a
 * Gate. A test then waits until the backlog or pending count shows the other writers queued, and
 * opens the gate. Threads write their results into locals of the test, so they are joined before
 * those are read.
 */
#include "engine/lake/write/groupcommit_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/coalesce_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Waits up to 10 s for cond; false when it never held.
template <class F>
bool WaitFor(F cond) {
  // The steady clock keeps a change of the wall clock from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    // Checked only after cond has failed, so a condition that already holds returns true without
    // waiting.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A door that tasks wait at until it opens.
class Gate {
 public:
  // The flag stays set, so a Wait that starts after Open returns at once and one gate lets through
  // however many tasks come.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wakeups and an Open that came first. The outcome is dropped,
    // so after 10 s the task goes on as if the gate had opened; a test that returns early on a
    // failed ASSERT can therefore still join its threads.
    cv_.wait_for(lk, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class GroupCommitTest : public testing::DeltaTest {
 protected:
  // Every _id in the collection's members, sorted.
  std::vector<std::string> AllIDs(const std::string& coll) {
    // Duplicates are kept, so a document that landed in two members shows up twice and fails the
    // comparisons.
    std::vector<std::string> ids;
    const json head = Head(coll);
    for (const auto& m : head["members"]) {
      for (const auto& row : Rows(m.get<std::string>(), "_id")) ids.push_back(row["_id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Counts the manifest versions listed for the collection, which the tests use as the number of
  // commits that landed. A failed listing counts as 0.
  std::size_t Versions(const std::string& coll) {
    auto recs = repo_->Catalog().ListFilesNamed(CollectionName(coll));
    return recs ? recs->size() : 0;
  }
  // Writes a delta member without naming it in a manifest, so that a test can choose when and with
  // whom it is committed. A failure is recorded and gives an empty memberWrite.
  memberWrite Member(const std::string& coll, const std::string& id) {
    auto w = writeDeltaMember(*repo_, coll, {{.ID = id, .Ts = 1, .Doc = "{}"}});
    EXPECT_TRUE(w) << w.error().Text();
    return w ? *w : memberWrite{};
  }
};

TEST_F(GroupCommitTest, ConcurrentPutsShareCommits) {
  std::vector<std::string> want;
  std::mutex wantMu;
  std::atomic<int> failed = 0;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 80; ++i) {
    // Writers 0 to 63 go to "busy" and 64 to 79 to "quiet", so the two collections get 64 and 16
    // documents.
    const std::string coll = i < 64 ? "busy" : "quiet";
    writers.emplace_back([&, i, coll] {
      const std::string id = coll + "-" + std::to_string(i);
      auto put = DocPut(*repo_, coll, json::array({{{"_id", id}, {"n", i}}}));
      if (!put) {
        ADD_FAILURE() << put.error().Text();
        ++failed;
        return;
      }
      std::lock_guard lk(wantMu);
      want.push_back(id);
    });
  }
  // Destroying the jthreads joins them; only then can want and failed be read without the lock.
  writers.clear();
  ASSERT_EQ(failed, 0);
  std::vector<std::string> got = AllIDs("busy"), quiet = AllIDs("quiet");
  got.insert(got.end(), quiet.begin(), quiet.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Sharing a commit does not merge the writers' deltas: each of the 64 puts still has its own
  // member in the head.
  EXPECT_EQ(Head("busy")["members"].size(), 64u);
  // 80 puts in at most 40 versions means at least two puts a commit on average.
  EXPECT_LE(Versions("busy") + Versions("quiet"), 40u);
  EXPECT_EQ(groupCommitter(*repo_, "busy")->backlog(), 0u);
}

TEST_F(GroupCommitTest, ThirtyTwoWritersShareCommits) {
  // Commits held until every writer waits for one, so that sharing does not hang on timing.
  Gate release;
  std::atomic<bool> paused = false;
  // The fold thread stays inside pauseCommits until the gate opens, and commits to "many" wait
  // behind it.
  std::jthread fold([&] {
    pauseCommits(*repo_, "many", [&] {
      paused = true;
      release.Wait();
    });
  });
  ASSERT_TRUE(WaitFor([&] { return paused.load(); }));
  std::vector<std::jthread> writers;
  for (int i = 0; i < 32; ++i) {
    writers.emplace_back([&, i] {
      auto put = DocPut(*repo_, "many", json::array({{{"_id", "w" + std::to_string(i)}}}));
      EXPECT_TRUE(put) << put.error().Text();
    });
  }
  // Kept in a variable and asserted later, so that the gate is opened and the threads are joined
  // even when the writers never all queued.
  const bool queued = WaitFor([&] { return groupCommitter(*repo_, "many")->backlog() == 32; });
  release.Open();
  writers.clear();
  fold.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(AllIDs("many").size(), 32u);
  // Two versions are allowed because the first leader may take its own member alone before it
  // waits; the other 31 then share the next commit.
  EXPECT_LE(Versions("many"), 2u);
}

TEST_F(GroupCommitTest, APutsCachedManifestIsTheBlobItWrote) {
  Seed("kept", {{"note", "stays"}});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(DocPut(*repo_, "kept", json::array({{{"_id", "d" + std::to_string(i)}, {"n", i}}})));
    const json head = Head("kept");
    // The raw manifest and the shared member list are each compared with the head after every put,
    // so a cached copy that differs from what was committed shows up at the put that caused it.
    const auto raw = latestManifestRaw(*repo_, "kept");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, head);
    // A put does not set "note" itself, so the key survives only if each new manifest carries over
    // the extras of the one before.
    EXPECT_EQ(head["note"], "stays");
    auto listed = sharedMembers(*repo_, "kept");
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->Members, head["members"].get<std::vector<std::string>>());
  }
  EXPECT_THAT(AllIDs("kept"), ElementsAre("d0", "d1", "d2"));
}

TEST_F(GroupCommitTest, WritersArrivingDuringACommitShareTheNextBatch) {
  // The members are written up front, so that the threads below contend for nothing but the
  // manifest commit.
  const memberWrite a = Member("held", "a"), b = Member("held", "b"), c = Member("held", "c"), d = Member("held", "d");
  auto g = groupCommitter(*repo_, "held");
  EXPECT_EQ(g->backlog(), 0u);
  Gate release;
  std::atomic<bool> paused = false;
  std::jthread fold([&] {
    pauseCommits(*repo_, "held", [&] {
      paused = true;
      release.Wait();
    });
  });
  ASSERT_TRUE(WaitFor([&] { return paused.load(); }));
  // The first writer leads and takes its own member, then waits for the fold.
  base::Result<repo::TableResult> ra, rb, rc, rd;
  std::jthread first([&] { ra = g->commit(*repo_, "held", a); });
  // Waiting for a backlog of 1 makes a the leader for certain; without it any of the others could
  // end up in the first batch.
  ASSERT_TRUE(WaitFor([&] { return g->backlog() == 1; }));
  std::vector<std::jthread> later;
  later.emplace_back([&] { rb = g->commit(*repo_, "held", b); });
  later.emplace_back([&] { rc = g->commit(*repo_, "held", c); });
  later.emplace_back([&] { rd = g->commit(*repo_, "held", d); });
  // The backlog counts the member the leader has already taken as well as the three waiting: 1 + 3
  // = 4.
  ASSERT_TRUE(WaitFor([&] { return g->backlog() == 4; }));
  release.Open();
  later.clear();
  first.join();
  fold.join();
  ASSERT_TRUE(ra && rb && rc && rd);
  // Four writers make two commits: a alone, then b, c and d, who all get the same hash. Prev ties
  // the second commit directly to the first.
  EXPECT_NE(ra->Hash, rb->Hash);
  EXPECT_EQ(rb->Hash, rc->Hash);
  EXPECT_EQ(rc->Hash, rd->Hash);
  EXPECT_EQ(rb->Prev, ra->Hash);
  EXPECT_EQ(Head("held")["members"].size(), 4u);
  EXPECT_EQ(g->backlog(), 0u);
}

TEST_F(GroupCommitTest, AHeadMovedBehindItsBackIsRebuilt) {
  ASSERT_TRUE(DocPut(*repo_, "moved", json::parse(R"([{"_id": "first"}])")));
  const memberWrite theirs = Member("moved", "theirs");
  std::atomic<bool> once = false;
  detail::setCoalescePassHook(*repo_, [&](const std::vector<std::string>&) {
    // Only the first pass moves the head. The put's retry is a pass too, and moving the head again
    // there would make it stale once more.
    if (once.exchange(true)) return;
    // Another writer commits straight to the catalogue.
    auto e = buildDeltaEntry(*repo_, "moved", {theirs}, nullptr);
    ASSERT_TRUE(e) << e.error().Text();
    auto res = repo_->Files().CommitTables({*e});
    ASSERT_TRUE(res) << res.error().Text();
  });
  auto put = DocPut(*repo_, "moved", json::parse(R"([{"_id": "ours"}])"));
  ASSERT_TRUE(put) << put.error().Text();
  // "theirs" is present only if the put rebuilt its entry from the moved head instead of
  // committing the member list it had started with.
  EXPECT_THAT(AllIDs("moved"), ElementsAre("first", "ours", "theirs"));
}

// Entries for tables that only carry members, committed through the coalescer.
class CoalescerTest : public GroupCommitTest {
 protected:
  static repo::TableEntry Table(const std::string& name) { return Entry(name + ".table", {}); }

  // Holds the coalescer's task in a commit of "blocker" while the entries
  // are queued behind it, then lets everything through; the results in order.
  std::vector<base::Result<repo::TableResult>> Queued(const std::vector<repo::TableEntry>& entries) {
    Gate gate;
    std::atomic<bool> blocked = false;
    detail::setCoalescePassHook(*repo_, [&](const std::vector<std::string>& names) {
      {
        // The lock covers the push alone and is released before the gate is waited on.
        std::lock_guard lk(passMu_);
        passes_.push_back(names);
      }
      // Passes after the blocker's are recorded and go straight through.
      if (names.front() == "blocker.table") {
        blocked = true;
        gate.Wait();
      }
    });
    std::jthread blocker([&] { EXPECT_TRUE(coalescedCommit(*repo_, Table("blocker"))); });
    EXPECT_TRUE(WaitFor([&] { return blocked.load(); }));
    // Sized before the threads start, so that each writes its own slot and nothing reallocates
    // under them.
    std::vector<base::Result<repo::TableResult>> out(entries.size());
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Queued one by one, so that arrival order is the entries' order.
      callers.emplace_back([&, i] { out[i] = coalescedCommit(*repo_, entries[i]); });
      // The blocker's entry is already in its pass and no longer counts as pending, so after entry
      // i the count is i + 1.
      EXPECT_TRUE(WaitFor([&] { return detail::coalescePending(*repo_) == i + 1; }));
    }
    gate.Open();
    callers.clear();
    blocker.join();
    // The hook refers to gate and blocked, which end with this function, so it is removed before
    // returning.
    detail::setCoalescePassHook(*repo_, nullptr);
    std::lock_guard lk(passMu_);
    // The blocker's pass is the first recorded only if passes_ was empty at the start, which is
    // why tests clear it between calls.
    passes_.erase(passes_.begin());  // the blocker's
    return out;
  }

  // Guards passes_ against the committing threads that append to it; tests read it once Queued has
  // joined its callers.
  std::mutex passMu_;
  // One element a pass, holding the names of the tables it took in order.
  std::vector<std::vector<std::string>> passes_;
};

TEST_F(CoalescerTest, PassesTakeOneEntryATableUpToTheMost) {
  const auto opsBefore = repo_->OpsHigh();
  auto two = Queued({Table("a"), Table("b")});
  ASSERT_TRUE(two[0] && two[1]);
  EXPECT_EQ(two[0]->Name, "a.table");
  EXPECT_EQ(two[1]->Name, "b.table");
  EXPECT_THAT(passes_, ElementsAre(ElementsAre("a.table", "b.table")));
  EXPECT_EQ(repo_->OpsHigh() - opsBefore, 2);  // the blocker's txn and theirs

  // The second entry for a waits for the pass after the first landed.
  repo::TableEntry third = Table("a");
  // The extra member makes this manifest differ from that of the plain entry queued after it.
  third.Members = std::vector<std::string>{std::string(64, 'f')};
  passes_.clear();
  auto twice = Queued({third, Table("a")});
  ASSERT_TRUE(twice[0] && twice[1]);
  EXPECT_THAT(passes_, ElementsAre(ElementsAre("a.table"), ElementsAre("a.table")));
  EXPECT_EQ(twice[1]->Prev, twice[0]->Hash);

  passes_.clear();
  std::vector<repo::TableEntry> many;
  // One more than a pass takes: t0 to t15 fill the first pass and t16 is left for the second.
  for (int i = 0; i < 17; ++i) many.push_back(Table("t" + std::to_string(i)));
  auto seventeen = Queued(many);
  for (const auto& r : seventeen) EXPECT_TRUE(r);
  ASSERT_EQ(passes_.size(), 2u);
  EXPECT_EQ(passes_[0].size(), 16u);
  EXPECT_THAT(passes_[1], ElementsAre("t16.table"));
}

TEST_F(CoalescerTest, AnIdleCoalescerCommitsOnTheCallersThread) {
  std::mutex mu;
  std::vector<std::thread::id> passThreads;
  detail::setCoalescePassHook(*repo_, [&](const std::vector<std::string>&) {
    std::lock_guard lk(mu);
    passThreads.push_back(std::this_thread::get_id());
  });
  const auto opsBefore = repo_->OpsHigh();
  repo::TableEntry first = Table("solo");
  auto a = coalescedCommit(*repo_, first);
  ASSERT_TRUE(a) << a.error().Text();
  // The entry is the caller's again, whole.
  EXPECT_EQ(first.Name, "solo.table");
  ASSERT_TRUE(first.Members);
  repo::TableEntry second = first;
  // A changed member list gives the second commit a manifest, and so a hash, of its own.
  second.Members->push_back(std::string(64, 'e'));
  auto b = coalescedCommit(*repo_, second);
  ASSERT_TRUE(b) << b.error().Text();
  detail::setCoalescePassHook(*repo_, nullptr);

  // Two commits made one after the other are two passes, both on this thread; nothing was handed
  // to another.
  EXPECT_THAT(passThreads, ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
  EXPECT_EQ(repo_->OpsHigh() - opsBefore, 2);
  EXPECT_EQ(a->Name, "solo.table");
  EXPECT_TRUE(a->Prev.empty());
  EXPECT_GT(a->ManifestBytes, 0);
  EXPECT_EQ(b->Prev, a->Hash);
  EXPECT_EQ(repo_->Catalog().ResolveRef("solo.table").value_or(""), b->Hash);
}

TEST_F(CoalescerTest, AStaleEntryFailsOnlyItsCaller) {
  repo::TableEntry stale = Table("s");
  stale.Guard = true;
  // The table has no version with this hash, so the guarded entry cannot match its head.
  stale.Base = std::string(64, 'a');
  // The stale entry sits in the middle, so that neighbours on both sides of it are shown to land.
  auto got = Queued({Table("ok1"), stale, Table("ok2")});
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().Is(repo::ErrStaleBase)) << got[1].error().Text();
  EXPECT_TRUE(got[2]);
  EXPECT_EQ(got[2]->Name, "ok2.table");
}

TEST_F(CoalescerTest, ClosingTheStoreWaitsForACommitOnACallersThread) {
  auto held = NewStore("held");
  ASSERT_TRUE(held);
  Gate gate;
  std::atomic<bool> inPass = false;
  detail::setCoalescePassHook(*held, [&](const std::vector<std::string>&) {
    inPass = true;
    gate.Wait();
  });
  // Starts as an error, so the check at the end passes only if the committer stored a result.
  base::Result<repo::TableResult> res = base::Errorf("not committed");
  std::jthread committer([&] { res = coalescedCommit(*held, Table("t")); });
  ASSERT_TRUE(WaitFor([&] { return inPass.load(); }));
  // Taken before the close starts, so that the store's state can be asked while Close is still
  // blocked.
  auto st = StateOf(*held);
  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    EXPECT_TRUE(held->Close());
    closed = true;
  });
  // Closed() turns true when closing begins, before Close returns; from here the closer is known
  // to be waiting on the commit.
  ASSERT_TRUE(WaitFor([&] { return st->Closed(); }));
  // The store stays open until the commit in flight has ended.
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // A slow machine cannot fail this check, since closed stays false for as long as the gate holds
  // the commit.
  EXPECT_FALSE(closed);
  gate.Open();
  closer.join();
  committer.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(res) << res.error().Text();
}

TEST_F(CoalescerTest, ClosingTheStoreStopsItsTasks) {
  auto other = NewStore("other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(DocPut(*other, "notes", json::parse(R"([{"_id": "a"}])")));
  ASSERT_TRUE(other->Close());
  other.reset();
  // A store opened afterwards gets a coalescer and group commits of its own.
  auto again = repo::Open(tmp_ + "/other");
  ASSERT_TRUE(again) << again.error().Text();
  // The put works only if nothing of the closed store's coalescer or committers is reused for the
  // same path.
  ASSERT_TRUE(DocPut(**again, "notes", json::parse(R"([{"_id": "b"}])")));
}

}  // namespace
}  // namespace kestrune::lake
