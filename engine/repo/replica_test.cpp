#include "engine/repo/replica.h"

#include <unistd.h>

#include <functional>

#include "base/file.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::Author;
using testing::H;
using testing::Internals;
using testing::StoreTest;
using namespace std::chrono_literals;
using List = std::vector<std::string>;

class ReplicaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Internals::SetBlobClock(*repo_, [this] { return now_; });
  }

  std::string AddFile(const std::string& name, const std::string& content) {
    const std::string path = tmp_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, content, 0644));
    auto res = repo_->Files().AddFileFull(path, {.Name = name});
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->Hash : std::string();
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
};

// The list follows the blobs held: new rows and adopted blobs are added as
// they come, vanished ones leave at the next full rebuild.
TEST_F(ReplicaTest, BlobListFollowsTheBlobsHeldHere) {
  const std::string a = AddFile("a.txt", "alpha");
  const std::string b = AddFile("b.txt", "bravo");
  const std::string c = AddFile("c.txt", "charlie");
  ASSERT_EQ(::unlink(repo_->BlobPath(b)->c_str()), 0);
  Peer p(*repo_);

  auto first = p.LocalBlobHashes();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(**first, (List{a, c}));
  const std::string digest = *p.LocalBlobDigest();
  EXPECT_EQ(digest, BlobDigest(List{a, c}));

  // An adopted blob is listed at once; a list handed out earlier stays as it was.
  const std::string part = *repo_->PartPath(b);
  ASSERT_TRUE(base::WriteFile(part, "bravo", 0644));
  ASSERT_TRUE(repo_->AdoptBlob(b, part));
  EXPECT_EQ(**p.LocalBlobHashes(), (List{a, c, b}));
  EXPECT_EQ(**first, (List{a, c}));
  EXPECT_EQ(*p.LocalBlobDigest(), BlobDigest(List{a, b, c}));

  // A new file is found once the cached list is 2 s old.
  const std::string d = AddFile("d.txt", "delta");
  EXPECT_EQ(**p.LocalBlobHashes(), (List{a, c, b}));
  now_ += 2s;
  EXPECT_EQ(**p.LocalBlobHashes(), (List{a, c, b, d}));

  // A removed file is announced until the list is rebuilt whole.
  ASSERT_TRUE(repo_->AppendOp("file_rm", {{"hash", a}}));
  now_ += 3s;
  EXPECT_EQ(**p.LocalBlobHashes(), (List{a, c, b, d}));
  now_ += 30s;
  EXPECT_EQ(**p.LocalBlobHashes(), (List{b, c, d}));
  EXPECT_EQ(*p.LocalBlobDigest(), BlobDigest(List{d, c, b}));
}

TEST_F(ReplicaTest, BlobDigestIgnoresOrderButNotDuplicatesOrBoundaries) {
  EXPECT_EQ(BlobDigest(List{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BlobDigest(List{H('b'), H('a')}), BlobDigest(List{H('a'), H('b')}));
  EXPECT_NE(BlobDigest(List{H('a'), H('a')}), BlobDigest(List{H('a')}));
  EXPECT_NE(BlobDigest(List{"ab"}), BlobDigest(List{"a", "b"}));
  // Sorted, each followed by a zero byte: SHA-256 of "a\0b\0".
  EXPECT_EQ(BlobDigest(List{"b", "a"}), "8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc9");
}

// A broken catalogue fails the call that met it, with what it was doing;
// the process goes on, and once mended the same call works.
TEST_F(ReplicaTest, CatalogueFailuresAreReturnedToTheCaller) {
  Peer p(*repo_);
  Author x;
  const ops::Op op = x.Make(1, "tag_add", {{"hash", H('a')}, {"tag", "t"}});
  const struct {
    std::string name;
    std::string breaks, mends;
    std::function<base::Result<void>()> call;
    std::string want;
  } cases[] = {
      {"vector", "ALTER TABLE vector_floor RENAME TO floor_gone",
       "ALTER TABLE floor_gone RENAME TO vector_floor",
       [&]() -> base::Result<void> {
         if (auto r = p.Vector(); !r) return std::unexpected(r.error());
         return base::Ok();
       },
       "reading the version vector: no such table: vector_floor"},
      {"ops since", "ALTER TABLE vector_floor RENAME TO floor_gone",
       "ALTER TABLE floor_gone RENAME TO vector_floor",
       [&]() -> base::Result<void> {
         if (auto r = p.OpsSince({}); !r) return std::unexpected(r.error());
         return base::Ok();
       },
       "reading the operations a peer lacks: no such table: vector_floor"},
      {"ingest", "CREATE TRIGGER boom BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "DROP TRIGGER boom",
       [&]() -> base::Result<void> {
         if (auto r = p.Ingest(std::vector{op}); !r) return std::unexpected(r.error());
         return base::Ok();
       },
       "ingesting 1 op(s): boom"},
      {"blob list", "ALTER TABLE files RENAME TO files_gone",
       "ALTER TABLE files_gone RENAME TO files",
       [&]() -> base::Result<void> {
         if (auto r = p.LocalBlobDigest(); !r) return std::unexpected(r.error());
         return base::Ok();
       },
       "listing the blobs held here: no such table: files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new operation and an older list, so that nothing is served from a cache.
    ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('b')}, {"tag", c.name}}));
    now_ += 3s;
    ASSERT_TRUE(repo_->DB().Exec(c.breaks));
    auto res = c.call();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Text().starts_with(c.want)) << res.error().Text();
    ASSERT_TRUE(repo_->DB().Exec(c.mends));
    EXPECT_TRUE(c.call());
  }
  EXPECT_EQ(p.Vector()->at(x.ID()), 1);
}

// Another writer holding the catalogue past the busy timeout makes the
// ingest take nothing, with one line, and the peer's next offer goes in.
TEST_F(ReplicaTest, BusyCatalogueSkipsTheIngest) {
  const std::string path = repo_->DB().Path();
  ASSERT_TRUE(repo_->DB().Close());
  auto db = util::Database::Open(path, {.busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(db) << db.error().Text();
  Internals::ReplaceDB(*repo_, std::move(*db));
  auto other = util::Database::Open(path);
  ASSERT_TRUE(other);
  auto tx = (*other)->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();

  Author x;
  const std::vector<ops::Op> list{x.Make(1, "tag_add", {{"hash", H('a')}, {"tag", "1"}}),
                                  x.Make(2, "tag_add", {{"hash", H('a')}, {"tag", "2"}})};
  Peer p(*repo_);
  ::testing::internal::CaptureStderr();
  auto counts = p.Ingest(list);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->Applied, 0);
  EXPECT_EQ(counts->Rejected, 0);
  EXPECT_TRUE(
      said.starts_with("repo: sync round skipped, storage busy (2 op(s) not ingested, "
                       "peer will re-offer): "))
      << said;
  EXPECT_NE(said.find("SQLITE_BUSY"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  // Readers are not held up by a writer.
  EXPECT_EQ(*p.Vector(), ops::VersionVector{});

  ASSERT_TRUE(tx->Rollback());
  counts = p.Ingest(list);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->Applied, 2);
  EXPECT_EQ(*p.Vector(), (ops::VersionVector{{x.ID(), 2}}));
}

}  // namespace
}  // namespace kestrune::repo
