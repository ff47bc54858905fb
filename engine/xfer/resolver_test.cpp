/*
 * Checks the seed index against a real repository made afresh for each test. Add stores a file
 * with its blob, Row writes a catalogue row alone, and IH computes the infohash a peer would name,
 * with the same InfohashV2 the resolver uses. The tests cover files added, tombstoned or unlinked
 * between lookups, rows that must be refused, and one resolver shared by several threads.
 */
#include "engine/xfer/resolver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"
#include "tests/support/temp_dir.h"

namespace kestrune::xfer {
namespace {

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }
  // A file added to the store as users add one: blob and catalogue row.
  repo::AddedFile Add(const std::string& name, const std::string& data) {
    const std::string src = dir_.Join("src-" + name);
    std::ofstream(src, std::ios::binary) << data;
    auto added = repo_->Files().addFileInner(src, name, "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    return *added;
  }
  // A catalogue row alone, with no blob behind it.
  void Row(const std::string& hash, const std::string& name, std::int64_t length, std::int64_t piece_length) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_TRUE(repo_->DB().Exec("INSERT OR REPLACE INTO files (hash, name, length, piece_length, deleted) "
                                 "VALUES (?, ?, ?, ?, 0)",
                                 hash, name, length, piece_length));
  }
  static std::string IH(const std::string& name, std::int64_t length, std::int64_t pl, const std::string& hash) {
    return InfohashV2(name, length, pl, mustHex(hash)).value();
  }

  // Declared before repo_ and so destroyed after it: the repository is closed before its folder
  // object goes.
  zelt::testkit::TempDir dir_{"xfer_resolver_test"};
  std::unique_ptr<repo::Repo> repo_;
};

TEST_F(ResolverTest, FindsHeldBlobsByTheWireInfohash) {
  // Made before any file is added, so the hits below show that rows are read at lookup and not at
  // construction.
  SeedResolver res(*repo_);
  const auto a = Add("a.bin", "hello");
  auto rec = repo_->Catalog().FileRecord(a.Hash);
  ASSERT_TRUE(rec);
  const std::string ih = IH("a.bin", 5, rec->PieceLength, a.Hash);

  auto f = res.Resolve(ih.substr(0, 20));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "a.bin");
  EXPECT_EQ(f->Length, 5);
  EXPECT_EQ(f->PieceLength, rec->PieceLength);
  EXPECT_EQ(f->Path, *repo_->BlobPath(a.Hash));
  EXPECT_EQ(f->Info, InfoDict("a.bin", 5, rec->PieceLength, *util::FromHex(a.Hash)).value());
  EXPECT_TRUE(res.Resolve(ih)) << "a 32-byte value is looked up by its first 20 bytes";
  // One byte short of the wire length, which Resolve refuses before it reads the index.
  EXPECT_FALSE(res.Resolve(ih.substr(0, 19)));

  // A row added later is found by the next lookup, and stays indexed when
  // the file is removed: only a blob gone from the disk turns it away.
  const auto b = Add("b.bin", "world");
  const std::string ib = IH("b.bin", 5, rec->PieceLength, b.Hash);
  EXPECT_TRUE(res.Resolve(ib));
  ASSERT_TRUE(repo_->Files().TombstoneFiles(std::vector<std::string>{b.Hash}));
  EXPECT_TRUE(res.Resolve(ib));
  ASSERT_EQ(::unlink(repo_->BlobPath(b.Hash)->c_str()), 0);
  EXPECT_FALSE(res.Resolve(ib));
}

TEST_F(ResolverTest, RowsThatAreNeverSeeded) {
  const auto a = Add("a.bin", "hello");
  const std::int64_t pl = repo_->Catalog().FileRecord(a.Hash)->PieceLength;
  // The same digits as a.Hash in upper case: another spelling of the same bytes, which must still
  // not be indexed.
  const std::string upper = [&] {
    std::string s = a.Hash;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  // Each bad piece length breaks a different rule: 49152 is a multiple of 16 KiB but no power of
  // two, 8192 is a power of two but too small, and 33554432 is one but too large.
  const struct {
    const char* why;
    std::string hash, name;
    std::int64_t pl;
  } cases[] = {
      {"blob not on disk", std::string(64, 'c'), "gone.bin", 16384},
      {"internal stores file", a.Hash, "_lirso_stores.x", pl},
      {"internal kafka offsets", a.Hash, "_lirso_kafka_offsets.t", pl},
      {"hash of 63 digits", a.Hash.substr(1), "short.bin", pl},
      {"hash in upper case", upper, "upper.bin", pl},
      {"piece length 0", a.Hash, "zero.bin", 0},
      {"piece length negative", a.Hash, "neg.bin", -16384},
      {"piece length not a power of two", a.Hash, "odd.bin", 3 * 16384},
      {"piece length under 16 KiB", a.Hash, "small.bin", 8192},
      {"piece length over 16 MiB", a.Hash, "huge.bin", std::int64_t{32} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new resolver for each case, because catchUp moves lastRowid_ past a row once read and an
    // older resolver would not look at the altered row again.
    SeedResolver res(*repo_);
    if (c.hash == a.Hash) {
      // The held blob's own row, so only the refusal rule can keep it out.
      ASSERT_TRUE(repo_->DB().Exec("UPDATE files SET name = ?, piece_length = ? WHERE hash = ?", c.name, c.pl, a.Hash));
      // Computed from the altered name and piece length, which is the key the row would have if it
      // were wrongly accepted.
      EXPECT_FALSE(res.Resolve(IH(c.name, 5, c.pl, a.Hash)));
      // Puts the good name and piece length back, so that the next case changes only what it means
      // to test.
      ASSERT_TRUE(repo_->DB().Exec("UPDATE files SET name = 'a.bin', piece_length = ? WHERE hash = ?", pl, a.Hash));
    } else {
      Row(c.hash, c.name, 5, c.pl);
      EXPECT_FALSE(res.Resolve(IH(c.name, 5, c.pl, c.hash)));
    }
  }
}

TEST_F(ResolverTest, SafeFromManyTasks) {
  const auto a = Add("a.bin", "hello");
  const std::string ih = IH("a.bin", 5, repo_->Catalog().FileRecord(a.Hash)->PieceLength, a.Hash);
  SeedResolver res(*repo_);
  std::atomic<int> found{0};
  {
    // The threads join when this scope closes, so the count is final when it is read: 4 threads of
    // 20 lookups give 80. Nothing was looked up before, so they also compete for the first
    // catch-up.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.emplace_back([&] {
        for (int k = 0; k < 20; ++k) found += res.Resolve(ih) ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(found.load(), 80);
}

}  // namespace
}  // namespace kestrune::xfer
