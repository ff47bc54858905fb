/*
 * Exercises the hot document cache through real puts, gets and deletes, and also by calling its
 * fill, evict and lookup functions with made-up signatures. Cache changes are applied by a worker
 * task, so the tests call HotFlush before they judge an entry. Get compares DuckDB run counts to
 * tell a hit from a miss, which a comparison of documents alone could not show. The later tests
 * cover the worker's life: its start, its end after an idle spell or on close, and restarts under
 * load.
 */
#include "engine/lake/read/hotasync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/write/docput_internal.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

class HotTest : public testing::DeltaTest {
 protected:
  void Put(const std::string& coll, const json& docs) {
    auto put = DocPut(*repo_, coll, docs);
    ASSERT_TRUE(put) << put.error().Text();
  }

  // The document DocGet gives and whether it ran DuckDB for it.
  std::pair<std::string, bool> Get(const std::string& coll, const std::string& id) {
    // An earlier put or get may have left its fill in the queue; reading before it is applied
    // would look like a miss.
    HotFlush(*repo_);
    const auto before = detail::docRuns();
    auto got = DocGet(*repo_, coll, id);
    EXPECT_TRUE(got) << got.error().Text();
    return {got ? *got : "", detail::docRuns() != before};
  }

  // Waits, up to a deadline, for cond.
  static bool Eventually(const std::function<bool()>& cond) {
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(HotTest, AGetAfterAPutIsServedFromMemoryOnlyForPlainCollections) {
  // The vault case is an encrypted collection, so the library gets a key before the first put.
  ASSERT_TRUE(repo::testing::Internals::SaveConfigField(*repo_, "encryptionKey", std::string(32, 'k')));
  // Two cases are ruled out by policy alone: their manifests are not seeded, so the field merge or
  // counter shows up only through this source.
  setPolicySource(*repo_, [](repo::Repo&, std::string_view coll, std::string_view key) -> std::optional<json> {
    if (coll == "bypolicy" && key == "counters") return json::array({"n"});
    if (coll == "mergedbypolicy" && key == "merge") return json("field");
    return std::nullopt;
  });
  struct Case {
    std::string coll;
    json manifest;  // keys of a seeded head; null: none
    bool fromMemory;
  } cases[] = {
      {"plain", nullptr, true},
      {"merged", {{"merge", "field"}}, false},
      {"counted", {{"counters", {"n"}}}, false},
      {"bypolicy", nullptr, false},
      {"mergedbypolicy", nullptr, false},
      {"vault", {{"encrypted", true}}, false},
  };
  for (const Case& c : cases) {
    // The head must exist before the put, so that the write and the read after it both see its
    // merge, counters or encrypted key.
    if (!c.manifest.is_null()) Seed(c.coll, c.manifest);
    Put(c.coll, json::parse(R"([{"_id": "a", "v": 1}])"));
    auto [doc, ran] = Get(c.coll, "a");
    EXPECT_EQ(json::parse(doc)["v"], 1) << c.coll;
    EXPECT_EQ(ran, !c.fromMemory) << c.coll;
    EXPECT_EQ(hotEligible(*repo_, c.coll), c.fromMemory) << c.coll;
  }
}

TEST_F(HotTest, ACommitThatChangesTheMembersTurnsTheNextGetIntoAMiss) {
  Put("notes", json::parse(R"([{"_id": "a", "v": 1}])"));
  EXPECT_FALSE(Get("notes", "a").second);
  // The second put adds a member, so the signature changes although document a itself did not.
  Put("notes", json::parse(R"([{"_id": "b"}])"));
  auto [doc, ran] = Get("notes", "a");
  EXPECT_EQ(doc, R"({"_id":"a","v":1})");
  EXPECT_TRUE(ran);
  // The miss filled the entry of the new member set.
  EXPECT_FALSE(Get("notes", "a").second);
  // A new head over the same member set keeps the entry.
  Seed("notes", {}, Head("notes")["members"].get<std::vector<std::string>>());
  // The signature is made from the member list, so a new head that lists the same members still
  // matches the entry.
  EXPECT_FALSE(Get("notes", "a").second);
  ASSERT_TRUE(DocDelete(*repo_, "notes", {{"_id", "b"}}));
  HotFlush(*repo_);
  EXPECT_EQ(Get("notes", "b").first, "");
}

TEST_F(HotTest, AnOlderVersionCommittedLastIsNotServed) {
  // Writer A took its time first but commits after B.
  const std::int64_t ta = takeWriteTime(*repo_, "race");
  // B must hold the later time: the newest write time decides the version, not the order of the
  // commits.
  const std::int64_t tb = takeWriteTime(*repo_, "race");
  auto rb = appendDelta(*repo_, "race", {{.ID = "a", .Ts = tb, .Doc = R"({"_id":"a","v":"B"})"}});
  ASSERT_TRUE(rb) << rb.error().Text();
  hotFillCommitted(*repo_, "race", *rb, tb, {{"a", R"({"_id":"a","v":"B"})"}});
  auto ra = appendDelta(*repo_, "race", {{.ID = "a", .Ts = ta, .Doc = R"({"_id":"a","v":"A"})"}});
  ASSERT_TRUE(ra) << ra.error().Text();
  // A's fill comes last and under the newest member set, the case in which a plain overwrite would
  // put the older document into the cache.
  hotFillCommitted(*repo_, "race", *ra, ta, {{"a", R"({"_id":"a","v":"A"})"}});
  EXPECT_EQ(Get("race", "a").first, R"({"_id":"a","v":"B"})");
}

TEST_F(HotTest, AnEntryHoldsAtMost20000Documents) {
  std::vector<hotPair> pairs;
  for (int i = 0; i < 20000; ++i) pairs.emplace_back("id" + std::to_string(i), "{}");
  hotFill(*repo_, "big", pairs, "sig");
  // The entry is full at 20000, so the new id is turned away, while id7 is already in it and takes
  // its new document without growing the entry.
  hotFill(*repo_, "big", {{"new", "{\"n\":1}"}, {"id7", "{\"v\":2}"}}, "sig");
  HotFlush(*repo_);
  EXPECT_EQ(detail::hotEntrySize(*repo_, "big"), 20000u);
  EXPECT_EQ(hotMemGet(*repo_, "big", "new", "sig"), "");
  EXPECT_EQ(hotMemGet(*repo_, "big", "id7", "sig"), "{\"v\":2}");
  EXPECT_EQ(hotMemGet(*repo_, "big", "id7", "other"), "");
  // Another signature starts an empty entry.
  hotEvict(*repo_, "big", {"id1"}, "next");
  HotFlush(*repo_);
  // Even an eviction moves the entry to its signature, which drops the documents held under the
  // old one.
  EXPECT_EQ(detail::hotEntrySize(*repo_, "big"), 0u);
}

TEST_F(HotTest, FlushWithoutAWorkerAndTheIdleEnd) {
  EXPECT_FALSE(detail::hotHasWorker(*repo_));
  HotFlush(*repo_);
  EXPECT_FALSE(detail::hotHasWorker(*repo_));

  // While the worker lives (its default idle time), a flushed fill is served.
  hotFill(*repo_, "idle", {{"a", "{}"}}, "sig");
  HotFlush(*repo_);
  EXPECT_EQ(hotMemGet(*repo_, "idle", "a", "sig"), "{}");

  // A worker whose idle time passes ends and takes its entries with it.
  auto other = NewStore("idle-end");
  ASSERT_TRUE(other);
  auto st = StateOf(*other);
  DeltaSettings quick = st->Settings();
  // The short idle time is set before the first fill, so the worker that fill starts already runs
  // with it.
  quick.HotIdle = std::chrono::milliseconds(30);
  st->SetSettings(quick);
  hotFill(*other, "idle", {{"a", "{}"}}, "sig");
  HotFlush(*other);
  ASSERT_TRUE(Eventually([&] { return !detail::hotHasWorker(*other); }));
  EXPECT_EQ(hotMemGet(*other, "idle", "a", "sig"), "");
  // The lookup just above is the only cache call since the worker ended, so a lookup that misses
  // is enough to start a new one.
  EXPECT_TRUE(detail::hotHasWorker(*other));
  ASSERT_TRUE(other->Close());
}

TEST_F(HotTest, ClosingTheLibraryStopsAndRemovesItsWorker) {
  auto other = NewStore("other");
  ASSERT_TRUE(other);
  hotFill(*other, "c", {{"a", "{}"}}, "sig");
  EXPECT_TRUE(detail::hotHasWorker(*other));
  // Close ends the library but leaves the object alive in other, so the pointer can still be used
  // to ask for its worker.
  repo::Repo* key = other.get();
  ASSERT_TRUE(other->Close());
  EXPECT_FALSE(detail::hotHasWorker(*key));
}

TEST_F(HotTest, StressLosesNoFlushAndServesNoStaleVersion) {
  // With one millisecond of idle time the worker keeps ending and restarting between calls, which
  // is where a queued job or a waiting flush could get lost.
  Set([](DeltaSettings& s) { s.HotIdle = std::chrono::milliseconds(1); });
  std::thread noise([&] {
    for (int i = 0; i < 1500; ++i) {
      hotFill(*repo_, "noise", {{"n" + std::to_string(i % 50), "{}"}}, "s");
      // The evicted id is seven ahead of the filled one, and every third round uses signature t,
      // so the entry is also thrown away and rebuilt. Round 0 fills n0 under s and evicts n7 under
      // t.
      hotEvict(*repo_, "noise", {"n" + std::to_string((i + 7) % 50)}, i % 3 == 0 ? "t" : "s");
      if (i % 2 == 0) HotFlush(*repo_);
    }
  });
  for (int v = 1; v <= 150; ++v) {
    const std::string doc = "{\"v\":" + std::to_string(v) + "}";
    hotFill(*repo_, "versions", {{"a", doc}}, "s" + std::to_string(v));
    if (v % 2 == 0) hotEvict(*repo_, "versions", {"b"}, "s" + std::to_string(v));
    HotFlush(*repo_);
    const std::string got = hotMemGet(*repo_, "versions", "a", "s" + std::to_string(v));
    // The worker may have ended after its idle millisecond; never an old one.
    EXPECT_TRUE(got.empty() || got == doc) << v << ": " << got;
    // An entry is valid for one signature, so after the fill under s5 a lookup under s4 must miss,
    // whether or not the worker is still running.
    EXPECT_EQ(hotMemGet(*repo_, "versions", "a", "s" + std::to_string(v - 1)), "") << v;
  }
  // The loop above uses EXPECT and not ASSERT, since returning early with the thread still
  // joinable would terminate the process.
  noise.join();
  HotFlush(*repo_);
}

}  // namespace
}  // namespace kestrune::lake
