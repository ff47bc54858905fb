/*
 * Tests the manifest, the stream count, the seeder and the fetch by calling them on small stores
 * in temporary folders. Two kinds of program stand behind Fetch: a shell script that writes down
 * its arguments and exits with a chosen status, which shows what Fetch passes and how it judges
 * the outcome, and the real XFER_BIN, which moves bytes over loopback. The fetch tests add a file
 * at store A and replicate its record to store B, so B knows the hash and piece layer but must
 * still get the bytes.
 */
#include "engine/xfer/sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/net/net.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "engine/xfer/testing/bytes.h"
#include "engine/xfer/testing/probe.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::xfer {
namespace {

using namespace std::chrono_literals;

// The piece length the fetch tests expect for big.bin: its 2 * kMiB + 1000 bytes make three
// pieces, the last of them 1000 bytes long.
constexpr std::int64_t kMiB = 1048576;

using testing::Pattern;
using testing::ReadOrEmpty;


// Each store gets its own folder under dir, named after it, so two stores in one test share no
// files.
std::unique_ptr<repo::Repo> makeStore(const zelt::testkit::TempDir& dir, const std::string& name) {
  auto r = repo::Init(dir.Join(name), "corvale", name);
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}

// The file added to r under name; its hash.
std::string add(const zelt::testkit::TempDir& dir, repo::Repo& r, const std::string& name, const std::string& data) {
  const std::string src = dir.Join("src-" + name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the store reads the file.
  std::ofstream(src, std::ios::binary) << data;
  auto added = r.Files().addFileInner(src, name, "", {}, {});
  EXPECT_TRUE(added) << added.error().Text();
  return added->Hash;
}

// The v2 infohash is worked out from the record, then cut to its first kWireInfohash bytes, the
// form used in manifest lines, in the program's arguments and in handshakes.
std::string wireHex(repo::Repo& r, const std::string& hash) {
  auto f = r.Catalog().FileRecord(hash);
  return util::ToHex(InfohashV2(f->Name, f->Length, f->PieceLength, mustHex(hash))->substr(0, kWireInfohash));
}

// A stand-in program that records its arguments and the root file, then
// exits with status.
std::string recorder(const zelt::testkit::TempDir& dir, int status) {
  // The status is part of the name, so one test can use a failing and a succeeding recorder side
  // by side.
  const std::string path = dir.Join("recorder-" + std::to_string(status) + ".sh");
  // The tenth argument needs braces, since the shell reads $10 as $1 followed by a 0. It is the
  // root file, copied while the program runs because Fetch has removed it by the time it returns.
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir.Join("args") << "\ncp \"${10}\" " << dir.Join("roots-seen")
                      << " 2>/dev/null\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Manifest, ListsLiveHeldBlobsWithSoundRows) {
  zelt::testkit::TempDir dir("xfer_manifest");
  auto r = makeStore(dir, "a");
  const std::string path = dir.Join("manifest.txt");
  // An empty store still gives a manifest: zero rows and an empty file.
  ASSERT_EQ(WriteManifest(*r, path), 0);
  EXPECT_EQ(ReadOrEmpty(path), "");

  const std::string small = add(dir, *r, "small.bin", Pattern(100));
  const std::string deleted = add(dir, *r, "deleted.bin", Pattern(200, 1));
  const std::string gone = add(dir, *r, "gone.bin", Pattern(300, 2));
  const std::string odd = add(dir, *r, "odd.bin", Pattern(400, 3));
  // From here each row but this one is given a single reason to be left out. 16384 is a sound
  // piece length, so small.bin stays.
  ASSERT_TRUE(r->DB().Exec("UPDATE files SET piece_length = 16384 WHERE hash = ?", small));
  ASSERT_TRUE(r->DB().Exec("UPDATE files SET deleted = 1 WHERE hash = ?", deleted));
  // The record stays live while its blob is missing from disk, so a manifest built from the table
  // alone would list it.
  std::filesystem::remove(*r->BlobPath(gone));
  // 20000 is not a power of two, as BitTorrent v2 requires of a piece length.
  ASSERT_TRUE(r->DB().Exec("UPDATE files SET piece_length = 20000 WHERE hash = ?", odd));
  // The length and piece length of these rows are sound, so the hash alone must rule them out: one
  // would climb out of the blob folder, the other is short and upper-case.
  for (const char* bad : {"../../../../etc/passwd", "ABCDEF"}) {
    ASSERT_TRUE(r->DB().Exec("INSERT INTO files (hash, name, length, piece_length) VALUES (?, 'x', 1, 16384)",
                             std::string(bad)));
  }
  // Old content must be replaced, not added to.
  ASSERT_TRUE(base::WriteFile(path, "stale\n"));

  // Six rows are in the table now, and one is fit to be listed.
  ASSERT_EQ(WriteManifest(*r, path), 1);
  // The fields of a line in order: infohash in hex, piece length, file length, blob path.
  const std::string line = wireHex(*r, small) + " 16384 100 " + *r->BlobPath(small);
  EXPECT_EQ(ReadOrEmpty(path), line + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Reading back what was written ties the two formats together: a change to one side alone fails
  // here.
  auto back = ReadManifest(path);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(util::ToHex((*back)[0].Infohash), wireHex(*r, small));
  EXPECT_EQ((*back)[0].Path, *r->BlobPath(small));
}

TEST(Manifest, AMalformedLineFailsTheRead) {
  zelt::testkit::TempDir dir("xfer_manifest_read");
  const std::string ih(40, 'a');
  // Each line breaks one thing: no path, a piece length that is no power of two, 39 hex digits in
  // place of 40, a negative length, a fifth field, and 40 characters that are not all hex.
  for (const std::string& bad : {ih + " 16384 100", ih + " 20000 100 /p", ih.substr(1) + " 16384 100 /p",
                                ih + " 16384 -1 /p", ih + " 16384 100 /p extra", "zz" + ih.substr(2) + " 16384 1 /p"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(base::WriteFile(dir.Join("m"), bad + "\n"));
    EXPECT_FALSE(ReadManifest(dir.Join("m")));
  }
}

TEST(SidecarStreams, HalfTheProcessorsWithinFourToSixteenAndThePieces) {
  // Half of 6 is 3, raised to 4; half of 64 is 32, cut to 16; half of 12 is 6 and stands. The
  // piece count is applied last, so it may go below four: 8 processors and 2 pieces give 2. Zero
  // processors count as the minimum.
  const struct {
    int cpus;
    std::int64_t pieces;
    int want;
  } cases[] = {{6, 40, 4}, {64, 40, 16}, {64, 3, 3}, {12, 40, 6}, {0, 40, 4}, {8, 2, 2}};
  for (const auto& c : cases) EXPECT_EQ(SidecarStreams(c.cpus, c.pieces), c.want) << c.cpus << "/" << c.pieces;
}

// Store A holds the files and store B fetches them. A test that needs B to know a file goes
// through share; one that only seeds adds straight to A.
class SidecarFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = makeStore(dir_, "a");
    b_ = makeStore(dir_, "b");
  }
  // Added at A, its record and layer replicated to B.
  std::string share(const std::string& name, const std::string& data) {
    const std::string hash = add(dir_, *a_, name, data);
    auto ops = a_->OpsSince({});
    EXPECT_TRUE(ops);
    EXPECT_TRUE(b_->IngestOps(*ops).Err);
    EXPECT_TRUE(b_->Catalog().FileRecord(hash));
    return hash;
  }
  // The recorder writes this file with its first command, so its absence shows that the program
  // was not started.
  bool ran() { return std::filesystem::exists(dir_.Join("args")); }

  // Declared before the stores, so it is made first and destroyed after them; they live in folders
  // inside it.
  zelt::testkit::TempDir dir_{"xfer_sidecar"};
  std::unique_ptr<repo::Repo> a_, b_;
};

TEST_F(SidecarFetch, RefusalsBeforeTheProgramRuns) {
  // It would exit with 0, so a refusal below cannot come from the program's own status.
  const std::string program = recorder(dir_, 0);
  const std::string one = share("one.bin", Pattern(5000));
  const std::string big = share("big.bin", Pattern(2 * kMiB + 1000));
  auto single = Fetch(*b_, program, one, {"127.0.0.1"}, 1, 0);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Text(), "single-piece file " + one.substr(0, 10) + ": use the in-protocol fetch");
  // Both this hash and the next have the full 64 characters, so a check of the length alone would
  // let them through.
  EXPECT_FALSE(Fetch(*b_, program, "../" + big.substr(3), {"127.0.0.1"}, 1, 0));
  EXPECT_FALSE(Fetch(*b_, program, std::string(64, 'A'), {"127.0.0.1"}, 1, 0));

  // Read before the loop deletes the row, since the forged layer has to match its length.
  const std::string layer = *b_->PieceLayer(big);
  // The forged layer is as long as the real one, so only its content can give it away.
  const struct {
    const char* name;
    std::optional<std::string> layer;
    std::string want;
  } cases[] = {
      {"none stored", std::nullopt, "missing piece layer for " + big.substr(0, 10)},
      {"forged", std::string(layer.size(), 'x'), "piece layer for " + big.substr(0, 10) + " does not match its hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the replication or the case before left, so each case sets the layer itself.
    ASSERT_TRUE(b_->DB().Exec("DELETE FROM piece_layers WHERE hash = ?", big));
    if (c.layer) {
      ASSERT_TRUE(b_->DB().Exec("INSERT INTO piece_layers (hash, layer) VALUES (?, ?)", big, *c.layer));
    }
    auto got = Fetch(*b_, program, big, {"127.0.0.1"}, 1, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  ASSERT_TRUE(b_->DB().Exec("UPDATE files SET piece_length = 1000000 WHERE hash = ?", big));
  EXPECT_FALSE(Fetch(*b_, program, big, {"127.0.0.1"}, 1, 0));
  // Covers the calls above together: the refusals came before the program was started, and no root
  // file was left behind.
  EXPECT_FALSE(ran());
  EXPECT_FALSE(std::filesystem::exists(*b_->PartPath(big) + ".roots"));
}

TEST_F(SidecarFetch, TheProgramsWordIsCheckedAgainstTheHash) {
  const std::string data = Pattern(2 * kMiB + 1000);
  const std::string big = share("big.bin", data);
  const std::string part = *b_->PartPath(big);

  // The recorder opens no connection, so these addresses are only text to be passed on.
  auto failed = Fetch(*b_, recorder(dir_, 3), big, {"10.0.0.1", "10.0.0.2"}, 7001, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sidecar fetch failed: exit status 3");
  // The whole command line is compared: hosts joined by commas, port, infohash, piece length, file
  // length, the 3 streams asked for, 131072, then the partial file and the root file beside it. A
  // change in their order breaks the program that reads them.
  EXPECT_EQ(ReadOrEmpty(dir_.Join("args")), "fetch 10.0.0.1,10.0.0.2 7001 " + wireHex(*b_, big) + " 1048576 " +
                                             std::to_string(data.size()) + " 3 131072 " + part + " " + part +
                                             ".roots\n");
  // The root file is the stored piece layer, byte for byte.
  EXPECT_EQ(ReadOrEmpty(dir_.Join("roots-seen")), *b_->PieceLayer(big));
  // The root file goes even when the program fails.
  EXPECT_FALSE(std::filesystem::exists(part + ".roots"));

  // Exit status 0 over wrong bytes: refused, and the partial stays.
  std::string wrong = data;
  // One flipped bit in the second piece; the length stays right, so only hashing can find it.
  wrong[kMiB + 5] ^= 1;
  // The recorder downloads nothing, so the test puts at the partial path what a real program would
  // have left there.
  ASSERT_TRUE(base::WriteFile(part, wrong));
  auto lied = Fetch(*b_, recorder(dir_, 0), big, {"10.0.0.1"}, 7001, 3);
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error().Text(), "sidecar fetch gave bytes that do not match " + big.substr(0, 10) + " (partial kept)");
  EXPECT_EQ(ReadOrEmpty(part), wrong);
  EXPECT_FALSE(b_->HasBlobLocal(big));

  // Same program and same status as before; only the bytes differ, and now the blob is adopted.
  ASSERT_TRUE(base::WriteFile(part, data));
  ASSERT_TRUE(Fetch(*b_, recorder(dir_, 0), big, {"10.0.0.1"}, 7001, 3));
  EXPECT_EQ(ReadOrEmpty(*b_->BlobPath(big)), data);
}

// A started program may need a moment to bind its port, so dials of up to 1 s are repeated for up
// to 30 s.
bool listening(int port) {
  return zelt::testkit::WaitUntil([&] { return base::net::DialTCP("127.0.0.1", port, 1s).has_value(); }, 30s);
}

TEST_F(SidecarFetch, SeederAndFetcherMoveABlobBetweenStores) {
  const std::string data = Pattern(2 * kMiB + 1000, 5);
  const std::string big = share("big.bin", data);
  ASSERT_TRUE(a_->Peers().RememberPeer({.NodeID = std::string(64, 'e'), .Host = "127.0.0.3", .Port = 7000}));
  const int port = zelt::testkit::ClosedPort();
  std::vector<std::string> said;
  auto seeder = StartSeeder(*a_, XFER_BIN, port, base::Logf([&](std::string_view l) { said.emplace_back(l); }));
  ASSERT_TRUE(seeder) << seeder.error().Text();
  EXPECT_EQ(said, std::vector<std::string>{"sidecar seeding 1 blob(s) on port " + std::to_string(port)});
  ASSERT_TRUE(listening(port));

  // Only loopback and known peers are seeded, and only the manifest's blobs.
  const std::string ih = *util::FromHex(wireHex(*a_, big));
  // A full BitTorrent handshake is 68 bytes: 1 for the length, 19 of protocol name, 8 reserved, 20
  // of infohash and 20 of peer id.
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.1", port, ih).size(), 68u);
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.2", port, ih), "");
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.3", port, ih).size(), 68u) << "a known peer's host";
  // An allowed address asking for an infohash that is not in the manifest gets no full handshake
  // either.
  const std::string unknown = testing::HandshakeReplyFrom("127.0.0.1", port, std::string(20, 'u'));
  EXPECT_LT(unknown.size(), 68u);

  // A flipped byte at the holder fails the fetch and keeps what verified.
  const std::string blob = *a_->BlobPath(big);
  std::string flipped = data;
  flipped[kMiB + 7] ^= 1;
  ::chmod(blob.c_str(), 0644);
  // The blob is changed under the running seeder. The flipped byte lies in the second of three
  // pieces.
  ASSERT_TRUE(base::WriteFile(blob, flipped));
  auto bad = Fetch(*b_, XFER_BIN, big, {"127.0.0.1"}, port, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "sidecar fetch failed: exit status 1");
  EXPECT_TRUE(std::filesystem::exists(*b_->PartPath(big)));
  EXPECT_FALSE(b_->HasBlobLocal(big));

  ASSERT_TRUE(base::WriteFile(blob, data));
  // The partial file of the failed fetch is still in place, and the holder is named twice, which
  // must do no harm.
  auto got = Fetch(*b_, XFER_BIN, big, {"127.0.0.1", "127.0.0.1"}, port, 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ReadOrEmpty(*b_->BlobPath(big)), data);
  EXPECT_FALSE(std::filesystem::exists(*b_->PartPath(big) + ".roots"));
}

// Matches by prefix, since a seeder of listed blobs does not use the plain kManifestFile name.
std::vector<std::string> manifestsIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("xfer-manifest")) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(SidecarFetch, ASeederOfListedBlobsServesOnlyThemToItsHostsUntilStopped) {
  const std::string one = add(dir_, *a_, "one.bin", Pattern(3000, 1));
  const std::string two = add(dir_, *a_, "two.bin", Pattern(4000, 2));
  ASSERT_TRUE(a_->Peers().RememberPeer({.NodeID = std::string(64, 'e'), .Host = "127.0.0.3", .Port = 7000}));
  const int port = zelt::testkit::ClosedPort();
  std::vector<std::string> said;
  // The list names one blob twice and a hash the store does not have; both are dropped, leaving
  // the one blob reported below.
  auto seeder = StartSeeder(*a_, XFER_BIN, port, SeedOnly{.Hashes = {one, one, std::string(64, 'f')}, .Hosts = {"127.0.0.4"}},
                            base::Logf([&](std::string_view l) { said.emplace_back(l); }));
  ASSERT_TRUE(seeder) << seeder.error().Text();
  EXPECT_EQ(said, std::vector<std::string>{"sidecar seeding 1 blob(s) on port " + std::to_string(port)});
  const std::vector<std::string> manifests = manifestsIn(a_->Root());
  ASSERT_EQ(manifests.size(), 1u);
  // It has a manifest of its own, so it does not overwrite the one a seeder of the whole store
  // reads.
  EXPECT_NE(manifests[0], a_->Root() + "/" + std::string(kManifestFile));
  EXPECT_EQ(ReadOrEmpty(manifests[0]), wireHex(*a_, one) + " " + std::to_string(a_->Catalog().FileRecord(one)->PieceLength) +
                                        " 3000 " + *a_->BlobPath(one) + "\n");

  // Confirmed when it returns: no wait for the port.
  const std::string ih = *util::FromHex(wireHex(*a_, one));
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.1", port, ih).size(), 68u);
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.4", port, ih).size(), 68u) << "a listed host";
  // A host list takes the place of the known peers and does not add to them.
  EXPECT_EQ(testing::HandshakeReplyFrom("127.0.0.3", port, ih), "") << "a known peer it was not given";
  // This blob is in the store but was not listed.
  EXPECT_LT(testing::HandshakeReplyFrom("127.0.0.1", port, *util::FromHex(wireHex(*a_, two))).size(), 68u);

  (*seeder)->Stop();
  // Once Stop has returned the port is closed and the manifest is gone.
  EXPECT_FALSE(base::net::DialTCP("127.0.0.1", port, 2s).has_value());
  EXPECT_EQ(manifestsIn(a_->Root()), std::vector<std::string>{});
}

TEST_F(SidecarFetch, ASeederThatCannotTakeItsPortFailsToStart) {
  const std::string one = add(dir_, *a_, "one.bin", Pattern(3000, 1));
  // Port 0 lets the system pick a free port, which stays taken while this listener lives.
  auto taken = base::net::Listen(0);
  ASSERT_TRUE(taken) << taken.error().Text();
  auto seeder = StartSeeder(*a_, XFER_BIN, (*taken)->Port(), SeedOnly{.Hashes = {one}});
  ASSERT_FALSE(seeder);
  // An early exit of the program comes back as an error of StartSeeder, with its status, and its
  // manifest is removed too.
  EXPECT_EQ(seeder.error().Text(), "the seeder ended before it seeded: exit status 1");
  EXPECT_EQ(manifestsIn(a_->Root()), std::vector<std::string>{});
}

TEST_F(SidecarFetch, TheSeederServesNoPathOutsideTheStoresBlobFolder) {
  const std::string big = share("big.bin", Pattern(2 * kMiB + 1000, 6));
  // The copy has the store's layout, two digits of the hash as folder and the rest as name, so
  // only its place outside the store differs.
  const std::string copy = dir_.Join("elsewhere/" + big.substr(0, 2) + "/" + big.substr(2));
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(*a_->BlobPath(big), copy);
  const std::string manifest = a_->Root() + "/" + std::string(kManifestFile);
  ASSERT_TRUE(base::WriteFile(manifest, wireHex(*a_, big) + " 1048576 " + std::to_string(2 * kMiB + 1000) + " " +
                                            copy + "\n"));
  const int port = zelt::testkit::ClosedPort();
  // Started directly, so that it reads the manifest written here by hand.
  zelt::testkit::ChildProcess seeder(XFER_BIN, {"seed", std::to_string(port), manifest}, {});
  ASSERT_TRUE(listening(port)) << seeder.Err();
  EXPECT_LT(testing::HandshakeReplyFrom("127.0.0.1", port, *util::FromHex(wireHex(*a_, big))).size(), 68u);
  // The path is passed over with a message while the seeder itself keeps running.
  EXPECT_NE(seeder.Err().find("skipping manifest path " + copy), std::string::npos) << seeder.Err();
}

TEST_F(SidecarFetch, LibtorrentDownloadsFromTheSeederGivenOurTorrent) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const std::string data = Pattern(2 * kMiB + 1000, 9);
  const std::string big = add(dir_, *a_, "lt.bin", data);
  const int port = zelt::testkit::ClosedPort();
  auto seeder = StartSeeder(*a_, XFER_BIN, port);
  ASSERT_TRUE(seeder) << seeder.error().Text();
  ASSERT_TRUE(listening(port));
  auto f = a_->Catalog().FileRecord(big);
  // Built from the record and piece layer the seeder works from, so libtorrent asks for the
  // infohash being seeded.
  auto torrent = TorrentFile(f->Name, f->Length, f->PieceLength, mustHex(big), *a_->PieceLayer(big), {});
  ASSERT_TRUE(torrent);
  ASSERT_TRUE(base::WriteFile(dir_.Join("lt.torrent"), *torrent));
  const std::string save = dir_.Join("lt-save");
  std::filesystem::create_directories(save);
  auto run = zelt::testkit::RunProgram({"/usr/bin/python3", std::string(XFER_TEST_DIR) + "/libtorrent_swarm.py",
                                        "download", std::to_string(port), save, dir_.Join("lt.torrent"), "--timeout",
                                        "60"});
  ASSERT_EQ(run.status, 0) << run.err;
  // libtorrent saves the file under the name given in the torrent.
  EXPECT_EQ(ReadOrEmpty(save + "/lt.bin"), data);
}

}  // namespace
}  // namespace kestrune::xfer
