// The catalogue survives being killed at any moment: a child imports files,
// appends operations and ingests a peer's batch while this test kills it with
// SIGKILL at random moments, reopening the library after each kill.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 30;

// What the children reported committed, over every round.
struct Acked {
  std::set<std::string> files;
  std::int64_t op = 0;    // highest sequence number of this node's operations
  std::int64_t peer = 0;  // the peer's operations held up to this one
  std::size_t lines = 0;

  void Read(const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // A line cut by the kill was never acknowledged.
      if (in.eof()) break;
      ++lines;
      if (line.starts_with("file ")) files.insert(line.substr(5));
      if (line.starts_with("op ")) op = std::max<std::int64_t>(op, std::stoll(line.substr(3)));
      if (line.starts_with("peer ")) peer = std::max<std::int64_t>(peer, std::stoll(line.substr(5)));
    }
  }
};

std::size_t CountLines(const std::string& out) { return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')); }

// The name a blob's content gives it.
std::string ContentHash(const std::string& path) {
  auto hashes = merkle::HashBlocksFile(path);
  if (!hashes) return "unreadable: " + hashes.error().Text();
  auto tree = merkle::FileTree(hashes->Leaves, hashes->Length, merkle::PieceLengthFor(hashes->Length));
  if (!tree) return "no tree: " + tree.error().Text();
  return util::ToHex(tree->PiecesRoot);
}

// Checks the library after a kill; returns how many of the store's import
// temporaries are lying in the blob folder.
int CheckLibrary(const std::string& lib, const Acked& acked, const std::string& self, const std::string& peer) {
  auto r = repo::Open(lib, {.Log = {}});
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return 0;
  repo::Repo& store = **r;
  auto check = store.DB().QueryRow("PRAGMA integrity_check");
  EXPECT_TRUE(check && check->Text(0) == "ok") << (check ? check->Text(0) : check.error().Text());
  for (const auto& hash : acked.files) EXPECT_TRUE(store.FileRecord(hash)) << "file " << hash << " lost";
  auto vector = store.Vector();
  EXPECT_TRUE(vector);
  if (vector) {
    EXPECT_GE((*vector)[self], acked.op) << "operations of this node lost";
    EXPECT_GE((*vector)[peer], acked.peer) << "operations of the peer lost";
  }
  auto ops_held = store.DB().QueryRow("SELECT count(*) FROM ops WHERE node_id = ?", self);
  EXPECT_TRUE(ops_held && ops_held->Int(0) >= acked.op) << "a gap in this node's operations";

  int temporaries = 0;
  const fs::path blobs = store.Root() + "/" + std::string(repo::kBlobsDir);
  for (const auto& e : fs::recursive_directory_iterator(blobs)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // A blob's path is its hash with the fan-out folders in between.
    std::string hash = fs::relative(e.path(), blobs).string();
    std::erase(hash, '/');
    if (name.starts_with(".import.") && name.ends_with(".tmp")) {
      ++temporaries;
      continue;
    }
    EXPECT_EQ(ContentHash(e.path().string()), hash) << "blob " << e.path() << " does not match its name";
  }
  EXPECT_TRUE(store.Close());
  return temporaries;
}

TEST(RepoCrash, KillsAtRandomMomentsLoseNothingAcknowledged) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ZELT_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("crash seed %llu (ZELT_CRASH_SEED repeats it)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  zelt::testkit::TempDir dir("repo_crash_test");
  const std::string lib = dir.Join("lib");
  std::string self;
  {
    auto r = repo::Init(lib, "crashlib", "node", {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    self = repo::testing::Author::Of(**r).ID();
    ASSERT_TRUE((*r)->Close());
  }
  repo::testing::Author peer;
  std::vector<ops::Op> batch;
  for (int i = 0; i < 600; ++i)
    batch.push_back(peer.Make(1700000000000 + i, "tag_add",
                              {{"hash", repo::testing::H("0123456789abcdef"[i % 16])}, {"tag", "p" + std::to_string(i)}}));
  auto list = ops::EncodeList(batch);
  ASSERT_TRUE(list);
  const std::string peer_file = dir.Join("peer.json");
  ASSERT_TRUE(base::WriteFile(peer_file, *list));

  Acked acked;
  int most_temporaries = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The moment: after a random number of acknowledged changes, then a
    // random few milliseconds into whatever the child does next.
    const std::size_t after = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
    const auto into = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    zelt::testkit::ChildProcess child(CRASH_CHILD, {lib, peer_file, std::to_string(round)}, {});
    ASSERT_TRUE(child.WaitUntil([&](const std::string& out) { return CountLines(out) >= after; },
                                std::chrono::seconds(60)))
        << "round " << round << ": the child did not get going\n" << child.Err();
    std::this_thread::sleep_for(into);
    child.Signal(SIGKILL);
    child.Wait();
    acked.Read(child.Out());
    const int temporaries = CheckLibrary(lib, acked, self, peer.ID());
    most_temporaries = std::max(most_temporaries, temporaries);
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round << " (seed " << seed << ", kill after " << after << " lines + "
                    << into.count() << " us)";
      return;
    }
  }
  EXPECT_GT(acked.files.size(), static_cast<std::size_t>(kRounds));
  // A temporary left by a kill is never one a later import reuses (each has a
  // new random name), and none may pile up beyond one per kill.
  EXPECT_LE(most_temporaries, kRounds);

  // A later import of the same bytes as a kill interrupted still works.
  auto r = repo::Open(lib, {.Log = {}});
  ASSERT_TRUE(r);
  const std::string again = dir.Join("again.txt");
  ASSERT_TRUE(base::WriteFile(again, "round 0 item 0\n"));
  auto added = (*r)->AddFileFull(again, {.Name = "again.txt"});
  EXPECT_TRUE(added) << added.error().Text();
}

}  // namespace
