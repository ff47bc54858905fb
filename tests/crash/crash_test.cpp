// The catalogue survives being killed at any moment: a child imports files,
// appends operations, ingests a peer's batch or takes a peer's channel
// deliveries while this test kills it with SIGKILL at random moments,
// reopening the library after each kill.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/channel/channel.h"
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

// The seed of a test's random kills, printed so that a failure can be repeated.
std::uint64_t CrashSeed() {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ZELT_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("crash seed %llu (ZELT_CRASH_SEED repeats it)\n", static_cast<unsigned long long>(seed));
  return seed;
}

// A new library at lib, closed again; its own node id into *self when asked.
void MakeLibrary(const std::string& lib, std::string* self = nullptr) {
  auto r = repo::Init(lib, "crashlib", "node", {.Log = {}});
  ASSERT_TRUE(r) << r.error().Text();
  if (self != nullptr) *self = repo::testing::Author::Of(**r).ID();
  ASSERT_TRUE((*r)->Close());
}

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
  for (const auto& hash : acked.files) EXPECT_TRUE(store.Catalog().FileRecord(hash)) << "file " << hash << " lost";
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
  const std::uint64_t seed = CrashSeed();
  std::mt19937_64 rng(seed);

  zelt::testkit::TempDir dir("repo_crash_test");
  const std::string lib = dir.Join("lib");
  std::string self;
  ASSERT_NO_FATAL_FAILURE(MakeLibrary(lib, &self));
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
  // A temporary a kill leaves is gone once the store opens again.
  EXPECT_EQ(most_temporaries, 0);

  // A later import of the same bytes as a kill interrupted still works.
  auto r = repo::Open(lib, {.Log = {}});
  ASSERT_TRUE(r);
  const std::string again = dir.Join("again.txt");
  ASSERT_TRUE(base::WriteFile(again, "round 0 item 0\n"));
  auto added = (*r)->Files().AddFileFull(again, {.Name = "again.txt"});
  EXPECT_TRUE(added) << added.error().Text();
}

// Kills inside a peer's large ingest: batches many transactions long, with
// the log being copied back into the database beside them. Every batch the
// child acknowledged is there after each restart, and the ingest resumes
// where the last one held.
TEST(RepoCrash, KillsDuringALargePeerIngestLoseNothingAcknowledged) {
  const std::uint64_t seed = CrashSeed();
  std::mt19937_64 rng(seed);

  zelt::testkit::TempDir dir("repo_crash_ingest");
  const std::string lib = dir.Join("lib");
  std::string self;
  ASSERT_NO_FATAL_FAILURE(MakeLibrary(lib, &self));
  // Files with names, tags and meta: every index and the full-text rows grow.
  repo::testing::Author peer;
  std::vector<ops::Op> batch;
  for (int i = 0; i < 14000; ++i) {
    const std::string hash = util::ToHex(std::string(24, 'p') + std::to_string(100000000 + i / 2));
    if (i % 2 == 0) {
      batch.push_back(peer.Make(1700000000000 + i, "file_add",
                                {{"hash", hash}, {"name", "peer file " + std::to_string(i) + ".txt"}, {"length", i}}));
    } else {
      batch.push_back(peer.Make(1700000000000 + i, i % 4 == 1 ? "tag_add" : "meta_set",
                                {{"hash", hash}, {"tag", "t" + std::to_string(i % 97)}, {"key", "k"}, {"value", i}}));
    }
  }
  auto list = ops::EncodeList(batch);
  ASSERT_TRUE(list);
  const std::string peer_file = dir.Join("peer.json");
  ASSERT_TRUE(base::WriteFile(peer_file, *list));

  Acked acked;
  for (int round = 0; round < 12 && acked.peer < static_cast<std::int64_t>(batch.size()); ++round) {
    const auto into = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
    zelt::testkit::ChildProcess child(CRASH_CHILD, {"ingest", lib, peer_file}, {});
    ASSERT_TRUE(child.WaitUntil([&](const std::string& out) { return CountLines(out) >= 1; },
                                std::chrono::seconds(120)))
        << "round " << round << ": the child did not get going\n" << child.Err();
    std::this_thread::sleep_for(into);
    child.Signal(SIGKILL);
    child.Wait();
    acked.Read(child.Out());
    CheckLibrary(lib, acked, self, peer.ID());
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round << " (seed " << seed << ", kill " << into.count() << " ms in)";
      return;
    }
  }
  EXPECT_GT(acked.peer, 0);
}

// Kills while a peer delivers into a channel and this node sends back: every
// message a reply acknowledged is in the inbox after each restart, with its
// attachment stored whole, and every message Send returned is in the outbox.
TEST(RepoCrash, KillsDuringChannelDeliveriesLoseNoAcknowledgedMessage) {
  const std::uint64_t seed = CrashSeed();
  std::mt19937_64 rng(seed);

  zelt::testkit::TempDir dir("repo_crash_channel");
  const std::string lib = dir.Join("lib");
  ASSERT_NO_FATAL_FAILURE(MakeLibrary(lib));
  std::set<std::string> received, sent;
  for (int round = 0; round < 8; ++round) {
    const std::size_t after = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
    const auto into = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    zelt::testkit::ChildProcess child(CRASH_CHILD, {"channel", lib, std::to_string(round)}, {});
    ASSERT_TRUE(child.WaitUntil([&](const std::string& out) { return CountLines(out) >= after; },
                                std::chrono::seconds(120)))
        << "round " << round << ": the child did not get going\n" << child.Err();
    std::this_thread::sleep_for(into);
    child.Signal(SIGKILL);
    child.Wait();
    std::istringstream out(child.Out());
    for (std::string line; std::getline(out, line);) {
      if (out.eof()) break;  // cut by the kill: never acknowledged
      if (line.starts_with("msg ")) received.insert(line.substr(4));
      if (line.starts_with("sent ")) sent.insert(line.substr(5));
    }

    auto r = repo::Open(lib, {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    {
      auto hub = channel::Hub::New(**r);
      auto docs = channel::LakeDocs(**r);
      // Each collection read once: every stored id, with its record.
      auto stored = [&](const std::string& collection) {
        std::map<std::string, channel::Message> by_id;
        auto found = docs->Find(collection, nlohmann::json::object(), "seq", false, 1'000'000);
        EXPECT_TRUE(found) << found.error().Text();
        if (!found) return by_id;
        for (const auto& text : *found) {
          auto m = channel::messageFrom(nlohmann::json::parse(text));
          EXPECT_TRUE(m) << m.error().Text();
          if (m) by_id[m->ID] = *m;
        }
        return by_id;
      };
      const auto inbox = stored(hub->Inbox("crash"));
      for (const auto& id : received) {
        auto it = inbox.find(id);
        if (it == inbox.end()) {
          ADD_FAILURE() << "round " << round << " (seed " << seed << "): message " << id << " lost";
          continue;
        }
        for (const auto& a : it->second.Attachments) {
          const std::string path = hub->files().FilePath(a);
          EXPECT_TRUE(fs::exists(path) && static_cast<std::int64_t>(fs::file_size(path)) == a.Size)
              << "round " << round << " (seed " << seed << "): attachment of " << id << " lost";
        }
      }
      const auto outbox = stored(hub->Outbox("crash"));
      for (const auto& id : sent) {
        EXPECT_TRUE(outbox.contains(id)) << "round " << round << " (seed " << seed << "): sent message " << id
                                         << " lost";
      }
    }
    ASSERT_TRUE((*r)->Close());
    if (HasFailure()) return;
  }
  EXPECT_FALSE(received.empty());
  EXPECT_FALSE(sent.empty());
}

TEST(RepoCrash, AnImportKilledHalfwayLeavesNoTemporaryOnceTheStoreOpens) {
  zelt::testkit::TempDir dir("repo_crash_import");
  const std::string lib = dir.Join("lib");
  ASSERT_NO_FATAL_FAILURE(MakeLibrary(lib));
  // The source is a pipe, so that the kill lands while the import copies
  // whatever the machine's speed: 256 MiB are offered, half of them taken.
  const std::string source = dir.Join("source");
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  zelt::testkit::ChildProcess child(CRASH_CHILD, {"import", lib, source}, {});
  ASSERT_TRUE(child.WaitForOutput("importing", std::chrono::seconds(60))) << child.Err();
  const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kOffered = std::size_t{256} << 20, kChunk = std::size_t{1} << 20;
  const std::string chunk(kChunk, 'z');
  for (std::size_t sent = 0; sent < kOffered / 2; sent += kChunk) {
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  const fs::path blobs = fs::path(lib) / ".lirso" / std::string(repo::kBlobsDir);
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(blobs)) {
      const std::string name = e.path().filename().string();
      n += name.starts_with(".import.") && name.ends_with(".tmp");
    }
    return n;
  };
  EXPECT_EQ(temporaries(), 1) << "the import copies into its temporary";
  child.Signal(SIGKILL);
  child.Wait();
  ::close(fd);
  EXPECT_EQ(child.Out(), "importing\n") << "the kill came before the import ended";

  auto r = repo::Open(lib, {.Log = {}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(temporaries(), 0);
  EXPECT_TRUE((*r)->Close());
}

}  // namespace
