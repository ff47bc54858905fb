/*
 * Exercises the blob half of the store on real files under a temporary directory: where a blob
 * lies, adopting downloads, reading blobs that are missing, and the file and piece layer records.
 * The tests make a download, pass it to AdoptBlob and then look at the disk, the partial_pieces
 * table and the search index to see that all three agree. Those on missing blobs also check the
 * exact log lines.
 */
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::H;
using testing::StoreTest;

class BlobsTest : public StoreTest {
 protected:
  std::string Download(std::string_view content) {
    // The counter gives each download its own path, so a second one never overwrites the first
    // before it is adopted.
    const std::string path = tmp_ + "/download-" + std::to_string(++n_);
    EXPECT_TRUE(base::WriteFile(path, content, 0644));
    return path;
  }
  void PartialPieces(const std::string& hash, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(repo_->DB().Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)",
                                   hash, i));
    }
  }
  std::string PartialCount(const std::string& hash) {
    return Value(*repo_, "SELECT count(*) FROM partial_pieces WHERE hash = '" + hash + "'");
  }

  int n_ = 0;
};

TEST_F(BlobsTest, PathsOfABlob) {
  const std::string h = H('e');
  // The first two digits of the hash name the directory and the other 62 the file.
  EXPECT_EQ(*repo_->BlobPath(h), repo_->Root() + "/blobs/ee/" + std::string(62, 'e'));
  EXPECT_EQ(*repo_->PartPath(h), *repo_->BlobPath(h) + ".part");
  // Text that is not a hash is refused before it can form a path, so dots and slashes cannot lead
  // out of the blob directory.
  EXPECT_FALSE(repo_->PartPath("ee/../../x"));
  EXPECT_FALSE(repo_->HasBlob(h));
  EXPECT_FALSE(repo_->HasBlobLocal(h));
  EXPECT_FALSE(repo_->HasBlob("../config.json"));
}

TEST_F(BlobsTest, AdoptingMovesTheDownloadClearsPiecesAndIndexesContent) {
  const std::string h = H('a');
  ASSERT_TRUE(repo_->AppendOp(
      "file_add", {{"hash", h}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"length", 17}}));
  PartialPieces(h, 3);
  // Pieces of another blob, which the adoption of h must leave alone.
  PartialPieces(H('b'), 1);
  EXPECT_TRUE(Search(*repo_, "marmalade").empty());

  const std::string dl = Download("orange marmalade");
  ASSERT_TRUE(repo_->AdoptBlob(h, dl));
  EXPECT_FALSE(base::FileExists(dl));
  EXPECT_TRUE(repo_->HasBlob(h));
  EXPECT_EQ(*repo_->ReadBlob(h), "orange marmalade");
  EXPECT_EQ(PartialCount(h), "0");
  EXPECT_EQ(PartialCount(H('b')), "1");
  EXPECT_EQ(Search(*repo_, "marmalade"), std::vector<std::string>{h});
}

TEST_F(BlobsTest, AdoptingABlobHeldAlreadyStillClearsItsPieces) {
  const std::string h = H('c');
  ASSERT_TRUE(repo_->AdoptBlob(h, Download("same")));
  PartialPieces(h, 2);
  const std::string dl = Download("same");
  ASSERT_TRUE(repo_->AdoptBlob(h, dl));
  EXPECT_FALSE(base::FileExists(dl));
  EXPECT_EQ(*repo_->ReadBlob(h), "same");
  EXPECT_EQ(PartialCount(h), "0");

  // A rename that fails while the blob is there leaves the blob as it was.
  PartialPieces(h, 1);
  // A directory cannot be renamed over a regular file, so the rename fails while the blob exists.
  // AdoptBlob takes that as the blob having arrived already: it goes on to clear the pieces and
  // reports success.
  const std::string dir = tmp_ + "/in-the-way";
  ASSERT_TRUE(base::MkdirAll(dir + "/child"));
  ASSERT_TRUE(repo_->AdoptBlob(h, dir));
  EXPECT_EQ(*repo_->ReadBlob(h), "same");
  EXPECT_EQ(PartialCount(h), "0");

  auto missing = repo_->AdoptBlob(H('d'), tmp_ + "/never-written");
  ASSERT_FALSE(missing);
  // Finding the prefix at position 0 means the text starts with it; the rest depends on the
  // system's error message.
  EXPECT_EQ(missing.error().Text().rfind("rename " + tmp_ + "/never-written ", 0), 0u)
      << missing.error().Text();
  EXPECT_FALSE(repo_->HasBlob(H('d')));
}

TEST_F(BlobsTest, ReadingABlobThatIsNotHeld) {
  // The start differs from the rest so that the message can be seen to quote just the first ten
  // digits.
  const std::string h = "0123456789" + std::string(54, 'f');
  auto read = repo_->ReadBlob(h);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "blob is not held locally and no blob tier has it: 0123456789");

  ::testing::internal::CaptureStderr();
  // Asked for twice, h is logged once, while another hash gets a line of its own. The failed
  // ReadBlob above does not use up that first report. An invalid hash is logged as well, but
  // returns an empty path.
  EXPECT_EQ(repo_->BlobPathEnsured(h), *repo_->BlobPath(h));
  EXPECT_EQ(repo_->BlobPathEnsured(h), *repo_->BlobPath(h));
  EXPECT_EQ(repo_->BlobPathEnsured(H('9')), *repo_->BlobPath(H('9')));
  EXPECT_EQ(repo_->BlobPathEnsured("not a hash"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "blob tier: blob is not held locally and no blob tier has it: 0123456789\n"
            "blob tier: blob is not held locally and no blob tier has it: 9999999999\n"
            "blob tier: invalid blob hash \"not a hash\"\n");

  // Once the blob is there the same call returns a path that can be read and logs nothing.
  ASSERT_TRUE(repo_->AdoptBlob(h, Download("now here")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*base::ReadFile(repo_->BlobPathEnsured(h)), "now here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A store given a log of its own writes its lines there and nothing to the
// standard error stream.
TEST_F(BlobsTest, LinesGoToTheLogTheStoreWasMadeWith) {
  // Declared before the store so that it outlives it, since the log callback holds a reference to
  // it.
  std::vector<std::string> lines;
  auto r = Init(tmp_ + "/logged", "corvale", "logged",
                {.Log = base::Logf([&](std::string_view l) { lines.emplace_back(l); })});
  ASSERT_TRUE(r) << r.error().Text();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((*r)->BlobPathEnsured(H('9')), *(*r)->BlobPath(H('9')));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "blob tier: blob is not held locally and no blob tier has it: 9999999999"});
}

TEST_F(BlobsTest, FileRecordsIncludeRemovedFiles) {
  auto unknown = repo_->Catalog().FileRecord(H('1'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown file " + H('1'));
  auto none = repo_->Catalog().FileRecord("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unknown file ");

  ASSERT_TRUE(repo_->AppendOp("file_add", {{"hash", H('1')},
                                           {"name", "a.csv"},
                                           {"mime", "text/csv"},
                                           {"length", 5},
                                           {"piece_length", 1 << 20}}));
  // The removal sets the deleted flag but keeps the row's description, which the checks below read
  // back.
  ASSERT_TRUE(repo_->Files().TombstoneFiles(std::vector<std::string>{H('1')}));
  auto rec = repo_->Catalog().FileRecord(H('1'));
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Hash, H('1'));
  EXPECT_EQ(rec->Name, "a.csv");
  EXPECT_EQ(rec->Mime, "text/csv");
  EXPECT_EQ(rec->Length, 5);
  EXPECT_EQ(rec->PieceLength, 1 << 20);
  EXPECT_GT(rec->Ts, 0);
  EXPECT_TRUE(rec->Deleted);
}

TEST_F(BlobsTest, APieceLayerIsOnlyThereForManyPieces) {
  auto none = repo_->PieceLayer(H('2'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no piece layer for " + H('2'));

  // At 1 MiB a piece, 2097157 bytes make two full pieces and one of 5 bytes. The layer holds a
  // 32-byte hash for each, 96 bytes in all.
  const std::string content((1 << 20) * 2 + 5, 'z');
  const std::string src = tmp_ + "/three-pieces";
  ASSERT_TRUE(base::WriteFile(src, content));
  auto add = repo_->Files().addFileInner(src, "", "", {}, {});
  ASSERT_TRUE(add) << add.error().Text();
  auto layer = repo_->PieceLayer(add->Hash);
  ASSERT_TRUE(layer) << layer.error().Text();
  EXPECT_EQ(layer->size(), 3u * 32u);
}

}  // namespace
}  // namespace kestrune::repo
