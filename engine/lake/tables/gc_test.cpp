/*
 * Checks which blob files count as orphans and what a removing run deletes. The tests put
 * catalogued files, loose copies and unfinished downloads into one blob folder, then compare the
 * report with the files and piece rows left behind. File ages are set by hand on either side of
 * the 600 s limit, so no test has to wait.
 */
#include "engine/lake/tables/gc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "engine/lake/tables/gc_internal.h"
#include "engine/lake/tables/sql.h"
#include "engine/lake/testing/sql_fixture.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;

// Adds helpers for placing uncatalogued files of a chosen age, building manifests of a chosen size
// and counting the piece rows of a hash.
class GCTest : public testing::SqlTest {
 protected:
  // A Parquet file at path, in the blob folder without a catalogue record;
  // listings take any held manifest for a table, so it must be readable.
  void Loose(const std::string& path, std::chrono::seconds age = std::chrono::seconds(0)) {
    // Written once and copied from then on, so all loose files have the same size and the orphan
    // bytes are a multiple of it.
    if (parquet_.empty()) parquet_ = WriteParquet("SELECT 3 AS k");
    ASSERT_TRUE(base::MkdirAll(std::filesystem::path(path).parent_path().string()));
    std::filesystem::copy_file(parquet_, path);
    // Set after the copy, which would otherwise leave the new file with a time of its own.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  }
  // The padding alone carries the text past a size limit: with 1 << 20 characters of it, the whole
  // is longer than 1 MiB.
  std::string Manifest(const std::vector<std::string>& members, std::size_t pad) {
    return nlohmann::json{{"lirsoTable", 1}, {"members", members}, {"pad", std::string(pad, 'x')}}.dump();
  }
  std::string Rows(const std::string& h) {
    return Value(*repo_, "SELECT count(*) FROM partial_pieces WHERE hash = '" + h + "'");
  }
  std::string parquet_;
};

TEST_F(GCTest, OnlyOrphansGoAndPartialsTakeTheirPieces) {
  // These two members are catalogued files themselves, so they are live already and add nothing to
  // ManifestMembers.
  Table(*repo_, "T.table", {Member(*repo_, "SELECT 1 AS k"), Member(*repo_, "SELECT 2 AS k")});
  // Small enough to be read whatever its type, so it makes 'a' live.
  AddRaw(*repo_, "small.bin", Manifest({H('a')}, 10));
  // Over 1 MiB a manifest is read only when typed as JSON.
  AddRaw(*repo_, "big.bin", Manifest({H('b')}, 1 << 20));
  // As large as big.bin but read as JSON, so it makes 'd' live while 'b' stays an orphan.
  AddRaw(*repo_, "big.json", Manifest({H('d')}, 1 << 20));
  // 'c' is named by no manifest at all.
  for (char c : {'a', 'b', 'c', 'd'}) Loose(*repo_->BlobPath(H(c)));
  // A download left for longer than a fetch may take, and one still going.
  Loose(*repo_->PartPath(H('5')), std::chrono::seconds(kLivePartialSecs + 1));
  // Just written, so it counts as a download in progress and keeps its rows.
  Loose(*repo_->PartPath(H('6')));
  for (char c : {'5', '6'}) {
    for (int idx : {0, 2}) {
      ASSERT_TRUE(repo_->DB().Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)", H(c), idx));
    }
  }

  // Counting first shows that a run without remove reports the orphans but leaves files and rows
  // alone.
  const GCReport count = GCBlobs(*repo_, false);
  ASSERT_TRUE(count.Err) << count.Err.error().Text();
  // The table's manifest and two members, three raw files, four loose blobs and two partials.
  EXPECT_EQ(count.Walked, 12);
  // The blobs 'b' and 'c' and the old partial '5'.
  EXPECT_EQ(count.Orphans, 3);
  // Three files of the table, three raw files, the blobs 'a' and 'd', and the fresh partial '6'.
  EXPECT_EQ(count.Live, 9);
  EXPECT_EQ(count.OrphanBytes, 3 * static_cast<std::int64_t>(std::filesystem::file_size(parquet_)));
  EXPECT_EQ(count.Removed, 0);
  // The hashes 'a' and 'd', which the catalogue itself does not list.
  EXPECT_EQ(count.ManifestMembers, 2);
  EXPECT_THAT(count.Samples, ElementsAre("555555555555", "bbbbbbbbbbbb", "cccccccccccc"));
  EXPECT_EQ(Rows(H('5')), "2");

  const GCReport removed = GCBlobs(*repo_, true);
  ASSERT_TRUE(removed.Err) << removed.Err.error().Text();
  EXPECT_EQ(removed.Removed, 3);
  for (char c : {'b', 'c'}) EXPECT_FALSE(repo_->HasBlobLocal(H(c)));
  for (char c : {'a', 'd'}) EXPECT_TRUE(repo_->HasBlobLocal(H(c)));
  EXPECT_FALSE(base::FileExists(*repo_->PartPath(H('5'))));
  // The piece rows go together with the partial file, so a later fetch does not start from pieces
  // that no longer exist.
  EXPECT_EQ(Rows(H('5')), "0");
  EXPECT_TRUE(base::FileExists(*repo_->PartPath(H('6'))));
  EXPECT_EQ(Rows(H('6')), "2");

  // The table still answers with both of its rows, so its manifest and members survived the
  // removal.
  auto n = SqlRun(*repo_, "SELECT count(*) AS n FROM T", true);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*n), nlohmann::json::parse(R"([{"n": 2}])"));
  EXPECT_EQ(GCBlobs(*repo_, true).Orphans, 0);
}

// These names hold no hash, so it is the ".tmp" ending that gives them the age check: at 0 s the
// file stays, at 601 s it is removed.
TEST_F(GCTest, AnImportUnderWayKeepsItsTemporaryFile) {
  const std::string blobs = repo_->Root() + "/" + std::string(repo::kBlobsDir);
  Loose(blobs + "/.import.0a1b2c.tmp");
  Loose(blobs + "/.import.ffeedd.tmp", std::chrono::seconds(kLivePartialSecs + 1));
  const GCReport removed = GCBlobs(*repo_, true);
  ASSERT_TRUE(removed.Err) << removed.Err.error().Text();
  EXPECT_EQ(removed.Removed, 1);
  EXPECT_TRUE(base::FileExists(blobs + "/.import.0a1b2c.tmp"));
  EXPECT_FALSE(base::FileExists(blobs + "/.import.ffeedd.tmp"));
}

TEST_F(GCTest, LiveHashesCoverEveryVersion) {
  const std::string v1 = AddRaw(*repo_, "doc.txt", "one");
  // Update makes this a second version of doc.txt, and the hash of the first must stay live.
  auto v2 = repo_->Files().AddFileFull(WriteParquet("SELECT 1 AS k"), {.Name = "doc.txt", .Update = v1});
  ASSERT_TRUE(v2) << v2.error().Text();
  auto live = liveHashes(*repo_);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->first.contains(v1) && live->first.contains(v2->Hash));
  // Neither version is a manifest, so no member hashes are added.
  EXPECT_EQ(live->second, 0);
}

}  // namespace
}  // namespace kestrune::lake
