/*
 * Exercises the seeding hooks first as plain functions, then through a running peer server that
 * libtorrent, driven by a Python script, downloads from. The fixture builds a library in a
 * temporary folder, adds blobs to it and can serve it from a thread of the test process. Tests
 * that need their own seeding limits start the server as a child process over the same library
 * folder instead. Outcomes are judged by the script's exit status, the bytes it saved and the
 * lines the server logged.
 */
#include "engine/peersync/seedhooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/repo/replica.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/lines.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::peersync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelt::testkit::ChildProcess;

// The product alone repeats every 256 bytes; the slowly growing i / 509 makes distant stretches
// differ, so misplaced blocks show. Byte 0 is 0, while byte 16384 is 0 + 32 = 32.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return s;
}

// The file's bytes; "" when it cannot be read.
std::string readFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

class SeedHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }
  // A file added to the library as a user adds one.
  repo::FileRec Add(const std::string& name, const std::string& data) {
    const std::string src = dir_.Join("src-" + name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the library reads it.
    std::ofstream(src, std::ios::binary) << data;
    auto added = repo_->Files().addFileInner(src, name, "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    return *repo_->Catalog().FileRecord(added->Hash);
  }
  std::string Infohash(const repo::FileRec& f) {
    // The name is part of what is hashed, so equal bytes added under two names have two
    // infohashes.
    return *xfer::InfohashV2(f.Name, f.Length, f.PieceLength, *util::FromHex(f.Hash));
  }
  // The blob's .torrent, written beside the test's files.
  std::string TorrentPath(const repo::FileRec& f) {
    auto layer = repo_->PieceLayer(f.Hash);
    // A blob with no piece layer to read passes an empty one; in BitTorrent v2 a file that fits in
    // one piece has none.
    auto t = xfer::TorrentFile(f.Name, f.Length, f.PieceLength, *util::FromHex(f.Hash), layer ? *layer : "", {});
    EXPECT_TRUE(t);
    const std::string path = dir_.Join(f.Name + ".torrent");
    std::ofstream(path, std::ios::binary) << *t;
    return path;
  }
  // The btmh value is a multihash: 12 names SHA-256 and 20 is the length, 32 bytes in hex, so the
  // full v2 infohash must follow, not its 20-byte short form.
  std::string Magnet(const repo::FileRec& f) { return "magnet:?xt=urn:btmh:1220" + util::ToHex(Infohash(f)); }

  // The node's peer server over the library, with the hooks installed.
  void StartNode() {
    // Options and hooks are filled in before the server is first used. Listen runs here, before
    // the serving thread starts, so a test can ask for the port as soon as this returns.
    replica_ = std::make_unique<repo::Peer>(*repo_);
    srv_.Options.Library = "corvale";
    srv_.Local = replica_.get();
    srv_.Options.Log = lines_.Log();
    srv_.Hooks.SeedAllowed = SeedAllowed(*repo_);
    srv_.Hooks.SeedAllowedID = SeedAllowedID(*repo_);
    srv_.Hooks.ResolveFile = ResolveFile(*repo_);
    ASSERT_TRUE(srv_->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  void TearDown() override {
    // Tests that never called StartNode have no thread here and nothing to shut down. Otherwise
    // Serve has to return before the thread can be joined.
    if (serve_.joinable()) {
      EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    }
  }

  // libtorrent downloading source from port into a fresh folder.
  zelt::testkit::RunResult Download(int port, const std::string& save, const std::string& source,
                                    std::vector<std::string> extra = {}) {
    std::filesystem::create_directories(save);
    std::vector<std::string> argv{"/usr/bin/python3", SWARM_SCRIPT, "download", std::to_string(port), save, source};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return zelt::testkit::RunProgram(argv, {}, 90s);
  }

  // Members are destroyed in reverse order: the thread is joined first, then the server, the
  // replica it answers from, the library and at last the folder holding them all.
  zelt::testkit::TempDir dir_{"peersync_seed_test"};
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<repo::Peer> replica_;
  sync::testing::Lines lines_;
  sync::testing::ServerParts srv_;
  std::jthread serve_;
};

TEST_F(SeedHooksTest, AddressAndNodeRules) {
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = std::string(64, 'b'), .Host = "10.9.8.7", .Port = 7000}));
  const auto allowed = SeedAllowed(*repo_);
  const struct {
    const char* addr;
    bool want;
  } addrs[] = {
      {"127.0.0.1:5000", true}, {"[::1]:5000", true},      {"127.0.0.1", true},      {"::1", true},
      {"10.9.8.7:6881", true},  {"10.9.8.7", true},        {"127.0.0.2:5000", false}, {"localhost:5000", false},
      {"10.9.8.70:1", false},   {"[::ffff:127.0.0.1]:1", false}, {"", false},
  };
  for (const auto& c : addrs) EXPECT_EQ(allowed(c.addr), c.want) << c.addr;

  const auto known = SeedAllowedID(*repo_);
  EXPECT_TRUE(known(std::string(64, 'b')));
  EXPECT_FALSE(known(std::string(64, 'c')));
  EXPECT_FALSE(known(""));

  // A catalogue that cannot be read refuses.
  ASSERT_TRUE(repo_->DB().Exec("DROP TABLE known_peers"));
  // The same hook accepted this host above. It reads the table on each call, so the dropped table
  // turns the answer to false, while loopback is answered before any read.
  EXPECT_FALSE(allowed("10.9.8.7:1"));
  EXPECT_FALSE(known(std::string(64, 'b')));
  EXPECT_TRUE(allowed("127.0.0.1:1"));
}

TEST_F(SeedHooksTest, ResolveFileFindsHeldBlobs) {
  const auto f = Add("a.bin", "hello");
  const auto resolve = ResolveFile(*repo_);
  // A v2 infohash has 32 bytes, but a BitTorrent handshake carries only the first 20, so the
  // lookup must work from the short form.
  auto s = resolve(Infohash(f).substr(0, 20));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path, *repo_->BlobPath(f.Hash));
  EXPECT_FALSE(resolve(std::string(20, 'x')));
}

TEST_F(SeedHooksTest, LibtorrentDownloadsFromTheTorrentAndFromTheMagnet) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const auto a = Add("a.bin", pattern(5));
  const auto b = Add("b.bin", pattern(5 << 20));
  // Guards the test's premise: b spans several pieces, while the 5 bytes of a fit in one, so both
  // shapes of torrent are covered.
  ASSERT_GT(b.Length, b.PieceLength);
  StartNode();
  int n = 0;
  for (const auto* f : {&a, &b}) {
    for (const std::string& source : {TorrentPath(*f), Magnet(*f)}) {
      SCOPED_TRACE(source);
      // Each of the four downloads gets its own folder, save0 to save3, so no earlier copy can
      // satisfy a later run.
      const std::string save = dir_.Join("save" + std::to_string(n++));
      auto run = Download(srv_->Port(), save, source);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
      EXPECT_TRUE(readFile(save + "/" + f->Name) == readFile(*repo_->BlobPath(f->Hash)));
    }
    EXPECT_NE(lines_.Wait("seeding " + f->Name + " to 127.0.0.1:"), "");
    // A whole last block is sent, padded with zeros, as libtorrent asks.
    const std::int64_t blocks = (f->Length + 16383) / 16384 * 16384;
    // For the 5-byte file, (5 + 16383) / 16384 * 16384 is 16384; the 5 MiB file is exactly 320
    // blocks and stays at 5242880.
    EXPECT_NE(lines_.Wait("seeded " + std::to_string(blocks) + " byte(s) of " + f->Name), "");
  }
}

TEST_F(SeedHooksTest, AnEncryptedAttemptFailsAndThePlainOneCompletes) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const auto a = Add("a.bin", pattern(5));
  StartNode();
  const std::string save = dir_.Join("save");
  auto run = Download(srv_->Port(), save, Magnet(a), {"--rc4"});
  // A zero status means the refused encrypted attempt did not end the download.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(save + "/a.bin"), pattern(5));
  const std::string line = lines_.Wait("encrypted handshake from 127.0.0.1:");
  EXPECT_NE(line.find("failed: no infohash this node serves matches the encrypted request"), std::string::npos)
      << line;
}

TEST_F(SeedHooksTest, APeerOfAnUnknownAddressIsRefused) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const auto a = Add("a.bin", pattern(5));
  StartNode();
  auto run = Download(srv_->Port(), dir_.Join("save"), Magnet(a), {"--bind", "127.0.0.2", "--timeout", "3"});
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_NE(lines_.Wait("refusing to seed to unknown peer 127.0.0.2:"), "");
  EXPECT_FALSE(lines_.Has("seeding a.bin"));
}

// The node in a process of its own, for the limits it reads once.
class SeedNode {
 public:
  // The child prints its port only after it is listening, so clients can connect once this
  // returns. From "port 6881" the 5 skips the word and its space, and atoi stops at the line's
  // end.
  SeedNode(const std::string& library, std::map<std::string, std::string> env, int slot_wait_ms)
      : child_(SEED_NODE_BIN, {library, std::to_string(slot_wait_ms)}, env) {
    EXPECT_TRUE(child_.WaitForOutput("port ", 20s)) << child_.Err();
    const std::string out = child_.Out();
    port_ = std::atoi(out.c_str() + out.find("port ") + 5);
  }
  int Port() const { return port_; }
  bool WaitFor(std::string_view text, std::chrono::milliseconds wait = 30s) { return child_.WaitForOutput(text, wait); }
  std::string Out() const { return child_.Out(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

TEST_F(SeedHooksTest, OneSeedSlotKeepsTheSecondPeerChokedUntilTheFirstGoes) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const auto b = Add("b.bin", pattern(4 << 20));
  const std::string torrent = TorrentPath(b);
  SeedNode node(dir_.Join("lib"), {{"LIRSO_SEED_SLOTS", "1"}}, 500);
  std::filesystem::create_directories(dir_.Join("first"));
  std::filesystem::create_directories(dir_.Join("second"));
  // The first holds the slot: it downloads slowly and prints its progress.
  ChildProcess first("/usr/bin/python3",
                     {SWARM_SCRIPT, "download", std::to_string(node.Port()), dir_.Join("first"), torrent, "--rate",
                      "65536", "--progress"},
                     {});
  // Reported progress proves that the first peer already has the only slot; starting the second
  // earlier would let either of them win it.
  ASSERT_TRUE(first.WaitForOutput("\"bytes\"", 30s)) << first.Err() << node.Out();
  ChildProcess second("/usr/bin/python3",
                      {SWARM_SCRIPT, "download", std::to_string(node.Port()), dir_.Join("second"), torrent,
                       "--ask-again", "1"},
                      {});
  EXPECT_TRUE(node.WaitFor("at capacity (1/1), 127.0.0.1:")) << node.Out();
  // This wait is three times the node's 500 ms slot wait, so the second peer stays unserved beyond
  // one whole wait.
  EXPECT_FALSE(second.WaitForOutput("\"done\"", 1500ms));
  // A killed process says no goodbye, so the slot has to come free through the loss of its
  // connection.
  first.Signal(SIGKILL);
  first.Wait(20s);
  EXPECT_EQ(second.Wait(60s), 0) << second.Err() << node.Out();
  EXPECT_TRUE(readFile(dir_.Join("second/b.bin")) == pattern(4 << 20));
}

TEST_F(SeedHooksTest, TheSeedRateLimitsADownload) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const auto b = Add("b.bin", pattern(4 << 20));
  const std::string torrent = TorrentPath(b);
  SeedNode node(dir_.Join("lib"), {{"LIRSO_SEED_LIMIT", "1MB"}}, 45000);
  auto run = Download(node.Port(), dir_.Join("save"), torrent);
  ASSERT_EQ(run.status, 0) << run.out << run.err << node.Out();
  // The script's last JSON object holds the timing. At 1 MiB a second, 4 MiB less the 256 KiB
  // burst leaves 3.75 MiB, so at least 3.75 seconds.
  const double seconds = nlohmann::json::parse(run.out.substr(run.out.rfind('{')))["seconds"].get<double>();
  // The bucket starts full with one burst of 256 KiB.
  EXPECT_GE(seconds, double((4 << 20) - (256 << 10)) / (1 << 20));
  EXPECT_TRUE(readFile(dir_.Join("save/b.bin")) == pattern(4 << 20));
}

}  // namespace
}  // namespace kestrune::peersync
