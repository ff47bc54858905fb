/*
 * These tests cover the blob tier from its text and JSON helpers up to a background worker that
 * uploads, evicts and fetches back blobs. The plain store tests put rows straight into
 * blob_tier_objects, the table that says which blobs the tier holds. The fixture further down adds
 * a bucket on a local server, attaches it as the tier and lets each test start a worker when it
 * needs one. A test prepares its blobs, rows and file times first, since the worker acts on what
 * it finds, and then checks results through the status counters, the log and the local files.
 */
#include "engine/repo/tier.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/testing/store.h"
#include "engine/s3lite/client.h"
#include "engine/s3lite/testing/s3rver.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"

namespace kestrune::repo {
namespace {

using namespace std::chrono_literals;
using testing::Internals;
using testing::StoreTest;

TEST(HumanBytes, Cases) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {{0, "unbounded"},        {-5, "unbounded"},       {1, "1 bytes"},
               {1048575, "1048575 bytes"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"},
               {1073741824, "1.0 GB"},  {8589934592, "8.0 GB"}};
  // Zero and negative sizes mean no limit. The unit is chosen before rounding, so 1073741823, one
  // byte short of the GB step, prints as 1024.0 MB and not as 1.0 GB.
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(BlobTierStatus, JsonLeavesOutAnEmptyFailure) {
  BlobTierStatus s{.Root = "s3://b", .Objects = 2};
  // ordered_json keeps the order in which keys are inserted, so the whole text can be compared.
  // The lastFailure key is absent here because the string is empty.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"root":"s3://b","objects":2,"pending":0,"localBytes":0,"localBlobs":0,"evicted":0,)"
            R"("budget":0,"uploadedThisRun":0,"evictedThisRun":0,"fetchedThisRun":0})");
  s.LastFailure = "x";
  EXPECT_EQ(nlohmann::ordered_json(s)["lastFailure"], "x");
}

TEST_F(StoreTest, TierAttachAndDetach) {
  EXPECT_EQ(repo_->Tier().BlobTierRoot(), std::make_pair(std::string(), false));
  EXPECT_EQ(repo_->Tier().BlobTierStatus().error().Text(), "no blob tier attached");
  EXPECT_FALSE(Internals::TierUploadedSet(*repo_));
  // Without a tier, starting a worker succeeds but yields a null pointer, so a caller must check
  // both the result and the pointer.
  EXPECT_EQ(*repo_->Tier().StartBlobTier(0), nullptr);
  EXPECT_EQ(repo_->Tier().AttachBlobTier("http://b/x").error().Text(), "not an s3:// URI: \"http://b/x\"");

  // This row is planted before the attach, to show that attaching clears it.
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO blob_tier_objects VALUES (?, 5, 7)", testing::H('a')));
  ASSERT_TRUE(repo_->Tier().AttachBlobTier("s3://bucket/lib//"));
  EXPECT_EQ(repo_->Tier().BlobTierRoot(), std::make_pair(std::string("s3://bucket/lib"), true));
  // The records of an earlier tier go.
  EXPECT_EQ(Internals::TierUploadedSet(*repo_), std::set<std::string>{});

  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO blob_tier_objects VALUES (?, 5, 7)", testing::H('a')));
  // The row alone makes HasBlob true, although there is no local file and nothing was uploaded;
  // HasBlobLocal looks past the record. After the detach the same hash is unknown again.
  EXPECT_TRUE(repo_->HasBlob(testing::H('a')));
  EXPECT_FALSE(repo_->HasBlobLocal(testing::H('a')));
  ASSERT_TRUE(repo_->Tier().DetachBlobTier());
  EXPECT_FALSE(repo_->Tier().BlobTierRoot().second);
  EXPECT_FALSE(repo_->HasBlob(testing::H('a')));
}

// A store whose tier is a bucket of a real s3rver.
class TierTest : public StoreTest {
 protected:
  // The environment is set before the attach because the attach call names only a bucket and a
  // prefix, not the endpoint. The bucket is also created first, so that uploads have somewhere to
  // go.
  void SetUp() override {
    StoreTest::SetUp();
    ZELT_NEED(s3lite::testing::S3rverProcess::Needed(S3LITE_REPO_ROOT));
    ASSERT_TRUE(base::MkdirAll(tmp_ + "/s3", 0755));
    auto endpoint = server_.Start(S3LITE_REPO_ROOT, tmp_ + "/s3");
    ASSERT_TRUE(endpoint) << endpoint.error().Text();
    env_.emplace_back("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");
    env_.emplace_back("AWS_ACCESS_KEY_ID", "S3RVER");
    env_.emplace_back("AWS_SECRET_ACCESS_KEY", "S3RVER");
    env_.emplace_back("AWS_SESSION_TOKEN", std::nullopt);
    env_.emplace_back("LIRSO_S3_ENDPOINT", *endpoint);
    env_.emplace_back("LIRSO_S3_REGION", "us-east-1");
    auto client = s3lite::Client::New("tier", *endpoint, "us-east-1");
    ASSERT_TRUE(client) << client.error().Text();
    client_.emplace(std::move(*client));
    ASSERT_TRUE(client_->PutBucketForTest({}));
    ASSERT_TRUE(repo_->Tier().AttachBlobTier("s3://tier/lib/"));
  }
  void TearDown() override {
    // The worker must go here and not in the destructor: its log callback uses logMu_, logged_ and
    // log_, which are declared after worker_ and so would be destroyed before it. It also goes
    // while the server and the store still exist.
    worker_.reset();
    server_.Stop();
    StoreTest::TearDown();
  }

  // Adds a file of n random bytes; gives its hash and content.
  std::pair<std::string, std::string> AddFile(std::size_t n, const std::string& name) {
    // The size is the seed, so equal sizes give equal bytes and the same hash. Tests that need
    // distinct blobs must pass distinct sizes.
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string content(n, '\0');
    for (char& c : content) c = static_cast<char>(gen());
    const std::string src = tmp_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(src, content));
    auto added = repo_->Files().addFileInner(src, name, "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    return {added ? added->Hash : "", content};
  }

  void StartWorker(std::int64_t budget, std::shared_ptr<base::Clock> clock = nullptr) {
    auto w = repo_->Tier().StartBlobTier(budget,
                                  base::Logf([this](std::string_view line) {
                                    std::lock_guard lk(logMu_);
                                    log_.emplace_back(line);
                                    logged_.notify_all();
                                  }),
                                  std::move(clock));
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_NE(*w, nullptr);
    worker_ = std::move(*w);
  }

  std::vector<std::string> Log() {
    std::lock_guard lk(logMu_);
    return log_;
  }
  // Waits up to 60 seconds for the worker to log line.
  bool WaitForLog(const std::string& line) {
    std::unique_lock lk(logMu_);
    // The predicate searches the whole log, so a line that arrived before the call counts too. The
    // match is on the full text.
    return logged_.wait_for(lk, 60s, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }

  BlobTierStatus Status() {
    auto s = repo_->Tier().BlobTierStatus();
    EXPECT_TRUE(s) << s.error().Text();
    // A failed status yields zero counters, so WaitForObjects goes on polling until its deadline
    // instead of reading an error as a value.
    return s ? *s : BlobTierStatus{};
  }

  // Waits up to 60 seconds for the worker to have recorded n uploads.
  bool WaitForObjects(std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Status().Objects < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Unlinks the file behind the store's back. The tier record stays, so the blob then looks just
  // like an evicted one.
  void DropLocal(const std::string& hash) { ASSERT_EQ(::unlink(repo_->BlobPath(hash)->c_str()), 0); }

  std::list<zelt::testkit::ScopedEnv> env_;
  s3lite::testing::S3rverProcess server_;
  std::optional<s3lite::Client> client_;
  std::unique_ptr<BlobTier> worker_;
  std::mutex logMu_;  // guards log_
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

TEST_F(TierTest, UploadsEvictedBlobsAreReadBackOnceAndVerified) {
  auto [hash, content] = AddFile(3 * 1024 * 1024 + 17, "big.bin");
  StartWorker(0);
  ASSERT_TRUE(WaitForObjects(1));
  auto head = client_->Head({}, "lib/blobs/" + hash);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_TRUE(head->exists);
  EXPECT_EQ(head->size, static_cast<std::int64_t>(content.size()));
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "blob tier: s3://tier/lib (budget unbounded)");
  EXPECT_EQ(log[1], "blob tier: backfilled 1 blob(s)");
  EXPECT_EQ(Internals::TierUploadedSet(*repo_), std::set<std::string>{hash});

  // With the local file gone and the record kept, the blob counts as evicted but is still held by
  // the store.
  DropLocal(hash);
  EXPECT_FALSE(repo_->HasBlobLocal(hash));
  EXPECT_TRUE(repo_->HasBlob(hash));
  auto s = Status();
  EXPECT_EQ(s.Evicted, 1);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Uploaded, 1);

  std::string got[2];
  {
    // Both readers want the same missing blob at once. The jthreads join at the end of the block,
    // so got is complete before it is checked, and FetchedRun must then be 1, not 2.
    std::jthread a([&] { got[0] = repo_->ReadBlob(hash).value_or("failed"); });
    std::jthread b([&] { got[1] = repo_->ReadBlob(hash).value_or("failed"); });
  }
  EXPECT_TRUE(got[0] == content);
  EXPECT_TRUE(got[1] == content);
  EXPECT_TRUE(repo_->HasBlobLocal(hash));
  EXPECT_FALSE(base::FileExists(*repo_->PartPath(hash)));
  s = Status();
  EXPECT_EQ(s.FetchedRun, 1);
  EXPECT_EQ(s.Evicted, 0);

  // A blob imported while the worker runs goes up from the queue.
  auto [second, unused] = AddFile(5000, "small.bin");
  ASSERT_TRUE(WaitForObjects(2));
  EXPECT_TRUE(client_->Head({}, "lib/blobs/" + second)->exists);
  DropLocal(second);
  EXPECT_EQ(repo_->BlobPathEnsured(second), *repo_->BlobPath(second));
  EXPECT_TRUE(repo_->HasBlobLocal(second));
}

TEST_F(TierTest, AWrongOrMissingObjectIsRefused) {
  auto [hash, content] = AddFile(40000, "doc.bin");
  // The row claims an upload that never took place, and no worker runs here to make it true, so
  // the read finds no object in the bucket.
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO blob_tier_objects VALUES (?, ?, 1)", hash,
                              static_cast<std::int64_t>(content.size())));
  DropLocal(hash);

  auto missing = repo_->ReadBlob(hash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "blob is not held locally and no blob tier has it: " + hash.substr(0, 10) +
                                        ": " + hash.substr(0, 10) + " is not in the tier");

  std::string tampered = content;
  // Flipping one bit keeps the length at 40000, so only a check of the content can tell this
  // object from the right one.
  tampered[20000] ^= 1;
  ASSERT_TRUE(client_->Put({}, "lib/blobs/" + hash, tampered));
  auto wrong = repo_->ReadBlob(hash);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "the blob tier's copy of " + hash.substr(0, 10) + " is wrong (pieces root mismatch); refusing it");
  EXPECT_FALSE(repo_->HasBlobLocal(hash));
  EXPECT_FALSE(base::FileExists(*repo_->PartPath(hash)));

  // A refusal does not stick: once the object under the same key is right, the next read succeeds.
  ASSERT_TRUE(client_->Put({}, "lib/blobs/" + hash, content));
  auto right = repo_->ReadBlob(hash);
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_TRUE(*right == content);
}

TEST_F(TierTest, EvictionDropsOnlyOldUploadedCopies) {
  auto [old, a] = AddFile(70000, "old.bin");
  auto [young, b] = AddFile(50000, "young.bin");
  auto [pending, c] = AddFile(30000, "pending.bin");
  for (const auto& h : {old, young}) {
    // The recorded size is 1, yet the eviction below reports 70000 bytes, so the amount freed does
    // not come from this row.
    ASSERT_TRUE(repo_->DB().Exec("INSERT INTO blob_tier_objects VALUES (?, 1, 1)", h));
  }
  ASSERT_TRUE(repo_->DB().Exec("UPDATE files SET ts = 1 WHERE hash IN (?, ?)", old, pending));
  StartWorker(0);

  // The budget of 1073741824 bytes is far above the 150000 held locally, so nothing has to go.
  auto none = worker_->Evict(1 << 30, false);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, std::make_pair(std::int64_t{0}, std::int64_t{0}));

  // The dry run reports what a real one would drop, but deletes nothing and leaves EvictedRun at
  // 0. Although young alone exceeds the budget of 1 byte, it is not chosen: being recent outweighs
  // the budget.
  auto dry = worker_->Evict(1, true);
  ASSERT_TRUE(dry) << dry.error().Text();
  EXPECT_EQ(*dry, std::make_pair(std::int64_t{1}, std::int64_t{70000}));
  EXPECT_TRUE(repo_->HasBlobLocal(old));
  EXPECT_EQ(Status().EvictedRun, 0);

  auto real = worker_->Evict(1, false);
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(*real, std::make_pair(std::int64_t{1}, std::int64_t{70000}));
  EXPECT_FALSE(repo_->HasBlobLocal(old));
  EXPECT_TRUE(repo_->HasBlobLocal(young));
  EXPECT_TRUE(repo_->HasBlobLocal(pending));
  EXPECT_EQ(Status().EvictedRun, 1);
}

TEST_F(TierTest, ABudgetedWorkerEvictsWhenItsTimerComes) {
  auto [old, content] = AddFile(70000, "old.bin");
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO blob_tier_objects VALUES (?, 1, 1)", old));
  ASSERT_TRUE(repo_->DB().Exec("UPDATE files SET ts = 1 WHERE hash = ?", old));
  auto clock = std::make_shared<base::ManualClock>();
  StartWorker(1, clock);

  // The worker has backfilled (nothing to upload) and waits for its timers.
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  EXPECT_TRUE(repo_->HasBlobLocal(old));
  clock->Advance(2min);
  // This wait runs on real time, unlike the worker's timers, which move only with the manual
  // clock.
  ASSERT_TRUE(WaitForLog("blob tier: evicted 1 local copy (70000 bytes) to stay under 1 bytes"));
  EXPECT_FALSE(repo_->HasBlobLocal(old));
  EXPECT_EQ(Status().EvictedRun, 1);
}

}  // namespace
}  // namespace kestrune::repo
