/*
 * Checks that missing manifests are fetched while listing and in bulk, and that failures are
 * remembered for the right time. A second store, bee, commits tables whose catalogue rows are
 * replicated here without the manifests, so each test starts with names but no blobs. A copying
 * fetcher stands in for the network and records which address was asked for which hash, while a
 * manual clock moves the 300 s window without waiting.
 */
#include "engine/lake/tables/manifest_fetch_internal.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/testing/catalog_fixture.h"
#include "tests/support/closed_port.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The port at which the fetcher finds bee's store.
constexpr int kBeePort = 7001;
// A port with no store behind it, so a request there fails.
constexpr int kFarPort = 7009;

// This node (repo_) and "bee", a peer that committed the tables.
class ManifestFetch : public testing::CatalogTest {
 protected:
  // The base fixture comes first, since the second store is made with its help. The fetcher is
  // prepared here but takes part only after a test calls SetBlobFetcher.
  void SetUp() override {
    CatalogTest::SetUp();
    bee_ = NewStore("bee");
    fetcher_ = std::make_shared<testing::CopyingFetcher>();
    fetcher_->Hold("127.0.0.1", kBeePort, *bee_);
  }
  // Releases bee before the base fixture, in the reverse order of SetUp.
  void TearDown() override {
    bee_.reset();
    CatalogTest::TearDown();
  }

  void RememberBee() {
    ASSERT_TRUE(repo_->Peers().RememberPeer(
        {.NodeID = bee_->Config().NodeID, .Host = "127.0.0.1", .Port = kBeePort, .Name = "bee"}));
  }

  std::vector<std::string> Listed(bool fetch) {
    auto tables = localTables(*repo_, fetch);
    EXPECT_TRUE(tables) << tables.error().Text();
    std::vector<std::string> names;
    // Falls back to an empty list, so a failed listing is reported by the check above and not by
    // reading a missing value.
    for (const Table& t : tables.value_or(std::vector<Table>{})) names.push_back(t.Name);
    return names;
  }

  std::unique_ptr<repo::Repo> bee_;
};

TEST_F(ManifestFetch, ListingFetchesAManifestNotHeld) {
  const std::string h = Commit(*bee_, Entry("sales.table", {H('a')}));
  Replicate(*bee_, *repo_);
  RememberBee();
  // Without fetch the table is invisible, although its catalogue row is already here.
  EXPECT_THAT(Listed(false), IsEmpty());
  SetBlobFetcher(*repo_, fetcher_);
  EXPECT_THAT(Listed(true), ElementsAre("sales.table"));
  EXPECT_TRUE(repo_->HasBlob(h));
  // One request, which names the address and then the hash.
  EXPECT_THAT(fetcher_->Asked(), ElementsAre("127.0.0.1:7001 " + h));
  // None of the one member is held: listing brought the manifest, not the data it names.
  EXPECT_EQ(MembersHeld(*repo_, "sales"), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

// No fetcher is set, so the request really goes over a socket. Both attempts fail, but the second
// finds the reason of the first still remembered and logs nothing.
TEST_F(ManifestFetch, ThePeerWireFetchesByDefaultAndTheFirstMissIsLoggedWithWhy) {
  std::mutex mu;
  std::vector<std::string> lines;
  // A store of its own, because the log callback is given when the store is made. The mutex lets
  // that callback run on another thread.
  auto here = repo::Init(tmp_ + "/logged", "corvale", "logged",
                         {.Log = base::Logf([&](std::string_view l) {
                           std::lock_guard lk(mu);
                           lines.emplace_back(l);
                         })});
  ASSERT_TRUE(here) << here.error().Text();
  repo::Repo& r = **here;
  auto clock = std::make_shared<base::ManualClock>();
  detail::setMissClock(r, clock);
  const std::string h = Commit(*bee_, Entry("sales.table", {H('a')}));
  Replicate(*bee_, r);
  // Nothing listens there, so the dial fails.
  const int closed = zelt::testkit::ClosedPort();
  ASSERT_TRUE(r.Peers().RememberPeer({.NodeID = bee_->Config().NodeID, .Host = "127.0.0.1", .Port = closed, .Name = "bee"}));

  const std::string why = fmt::format("127.0.0.1:{}: ", closed);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto tables = localTables(r, true);
    ASSERT_TRUE(tables);
    EXPECT_THAT(*tables, IsEmpty());
    EXPECT_THAT(manifestMissWhy(r, h), StartsWith(why));
    // A full window passes, so the second round fetches again and is not just turned away.
    clock->Advance(std::chrono::seconds(300));
  }
  std::lock_guard lk(mu);
  // Asserted and not merely expected, because the next checks read lines[0].
  ASSERT_EQ(lines.size(), 1u) << "only the first miss is logged";
  EXPECT_THAT(lines[0], StartsWith("catalog: manifest " + h.substr(0, 10) + "… is not held here and could not be "
                                   "fetched: " + why));
  EXPECT_TRUE(lines[0].ends_with(" — not asked for again for 5 minutes")) << lines[0];
}

// The first listing starts the window at 0 s. The listings at 0 s and 299 s are turned away
// without extending it, so the one at 300 s starts the second swarm.
TEST_F(ManifestFetch, AFailedFetchIsNotRetriedWithinFiveMinutes) {
  auto clock = std::make_shared<base::ManualClock>();
  detail::setMissClock(*repo_, clock);
  Commit(*bee_, Entry("sales.table", {H('a')}));
  Replicate(*bee_, *repo_);
  // Known at a port where nobody holds anything.
  ASSERT_TRUE(repo_->Peers().RememberPeer(
      {.NodeID = bee_->Config().NodeID, .Host = "127.0.0.1", .Port = kFarPort, .Name = "bee"}));
  SetBlobFetcher(*repo_, fetcher_);

  EXPECT_THAT(Listed(true), IsEmpty());
  EXPECT_EQ(fetcher_->Swarms(), 1);
  EXPECT_THAT(Listed(true), IsEmpty());
  clock->Advance(std::chrono::seconds(299));
  EXPECT_THAT(Listed(true), IsEmpty());
  EXPECT_EQ(fetcher_->Swarms(), 1);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_THAT(Listed(true), IsEmpty());
  EXPECT_EQ(fetcher_->Swarms(), 2);
}

TEST_F(ManifestFetch, HydrationAsksRecordedHoldersFirst) {
  std::vector<repo::TableEntry> entries;
  for (char c = '0'; c < '5'; ++c) {
    entries.push_back(Entry(std::string("t") + c + ".table", {H(c)}));
  }
  auto committed = bee_->Files().CommitTables(entries);
  ASSERT_TRUE(committed) << committed.error().Text();
  std::vector<std::string> hashes;
  for (const auto& t : *committed) hashes.push_back(t.Hash);
  Replicate(*bee_, *repo_);
  // bee has lost three of them since.
  for (int i = 2; i < 5; ++i) std::filesystem::remove(*bee_->BlobPath(hashes[i]));

  std::vector<std::string> lines;
  const base::Logf log([&lines](std::string_view l) { lines.emplace_back(l); });
  // No peer is known yet, so the call ends with one summary line.
  EXPECT_EQ(hydrateManifests(log, *repo_), 0);
  EXPECT_THAT(lines, ElementsAre("catalog: 5 manifest(s) named but not held, and no known peer to ask"));
  lines.clear();
  // The call above claimed all five manifests through missedManifest; without this reset the next
  // one would skip them.
  detail::resetManifestMisses(*repo_);

  // "far" was seen last, so it comes first unless the catalogue says bee holds the manifest.
  RememberBee();
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('9'), .Host = "127.0.0.1", .Port = kFarPort, .Name = "far"}));
  // Moves far ahead of bee in the order of known peers, so that asking bee first can come only
  // from the holder records.
  ASSERT_TRUE(repo_->DB().Exec("UPDATE known_peers SET last_seen = last_seen + 1000 WHERE node_id = ?", H('9')));
  // Records bee as holder of the first two alone, the ones it still has.
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(bee_->Config().NodeID, std::vector<std::string>{hashes[0], hashes[1]}));
  SetBlobFetcher(*repo_, fetcher_);

  EXPECT_EQ(hydrateManifests(log, *repo_), 2);
  ASSERT_EQ(lines.size(), 3u);
  // Compared in no fixed order, since the query for the manifest hashes sets none.
  EXPECT_THAT((std::vector<std::string>{lines[0], lines[1]}),
              ::testing::UnorderedElementsAre("catalog: fetched manifest t0.table from bee",
                                              "catalog: fetched manifest t1.table from bee"));
  EXPECT_EQ(lines[2],
            "catalog: 3 of 5 missing manifest(s) could not be fetched — those tables stay invisible to the planner");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(repo_->HasBlob(hashes[i]), i < 2);
    std::string first;
    // Finds the first request for this hash: it must go to bee for the two recorded manifests and
    // to far for the other three.
    for (const std::string& a : fetcher_->Asked()) {
      if (a.ends_with(hashes[i])) {
        first = a;
        break;
      }
    }
    EXPECT_THAT(first, StartsWith(i < 2 ? "127.0.0.1:7001 " : "127.0.0.1:7009 "));
  }
  // Every failed dial of far was recorded.
  EXPECT_EQ(repo_->Peers().PeerAddrs(H('9')).at(0).Fails, 3);

  // The three misses are not asked for again so soon; the two are held.
  lines.clear();
  // With nothing left to want, the call returns before it looks at peers, so not even a summary is
  // logged.
  EXPECT_EQ(hydrateManifests(log, *repo_), 0);
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace kestrune::lake
