/*
 * Runs PushBlobWith against a served node with its hooks left alone, a served node whose pull hook
 * fetches from the temporary server, and a scripted peer that asks for the bytes inline. The last
 * test pushes hashes that have a catalogue row but cannot name a blob. The blobs come from add,
 * which writes a fixed byte pattern. Both tests in which the push succeeds dial the temporary port
 * afterwards and expect no answer.
 */
#include "engine/xfer/push_blob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/net/net.h"
#include "engine/sync/messages.h"
#include "engine/sync/testing/scripted.h"
#include "engine/sync/testing/served.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch.h"
#include "engine/xfer/testing/probe.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {
namespace {

using namespace std::chrono_literals;
using sync::testing::Served;
using sync::testing::Store;

// The file added to the store; its hash.
std::string add(Store& s, const zelt::testkit::TempDir& dir, const std::string& name, std::size_t n) {
  std::string data(n, '\0');
  // The pattern repeats only every 251 bytes, an odd period, so neighbouring blocks of a
  // power-of-two size differ and a swapped block would show. Byte 20, for example, is 260 % 251 =
  // 9.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 13 % 251);
  const std::string src = dir.Join("src-" + name);
  std::ofstream(src, std::ios::binary) << data;
  auto added = s.repo->Files().addFileInner(src, name, "", {}, {});
  EXPECT_TRUE(added) << added.error().Text();
  return added->Hash;
}

TEST(PushBlobWith, ToANodeOfThisSystemSwapsOpsAndIsRefused) {
  Served peer;
  repo::testing::Author theirs;
  peer.store.AddOps(theirs, 2);
  peer.Start();
  Store local(peer.dir, "pusher");
  const std::string hash = add(local, peer.dir, "p.bin", 3000);

  auto r = PushBlobWith(*local.repo, "corvale", local.id, hash, "127.0.0.1", peer.srv->Port(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer pull failed: push not supported");
  // Ops are swapped before the pull is asked for, so a failed push still leaves its mark on both
  // sides: the pusher holds the peer's two ops, and the peer has the file's record.
  EXPECT_EQ(local.Held(theirs.ID()), 2);
  EXPECT_TRUE(peer.store.repo->Catalog().FileRecord(hash));
}

TEST(PushBlobWith, ThePeerPullsFromATemporaryServerThatOnlyItAndLoopbackMayUse) {
  Served peer;
  std::mutex mu;
  int temp_port = 0;
  // Starts as a word rather than empty, so that the later check for an empty reply cannot pass
  // when the hook never ran.
  std::string from_elsewhere = "unset", pulled;
  peer.srv.Hooks.OnPull = [&](const std::string& hash, const std::string& host, int port,
                                const std::string&) -> base::Result<void> {
    auto f = peer.store.repo->Catalog().FileRecord(hash);
    if (!f) return std::unexpected(f.error());
    auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, mustHex(hash));
    const std::string elsewhere = testing::HandshakeReplyFrom("127.0.0.2", port, ih->substr(0, kWireInfohash));
    auto got = WireFetchEndpoint(*peer.store.repo, hash, {.Host = host, .Port = port}, 10s);
    // Taken only after the network calls, and needed because the hook may run on another thread
    // than the assertions that read these values.
    std::lock_guard lock(mu);
    temp_port = port;
    from_elsewhere = elsewhere;
    pulled = got ? "ok" : got.error().Text();
    return got;
  };
  // Makes an inline transfer fail, so a push that succeeds must have gone through the pull hook.
  peer.srv.Hooks.OnPullInline = [](const std::string&, const sync::PartReader&) -> base::Result<void> {
    return base::Errorf("not dialled back");
  };
  peer.Start();
  Store local(peer.dir, "pusher");
  const std::string hash = add(local, peer.dir, "p.bin", 40000);

  auto r = PushBlobWith(*local.repo, "corvale", local.id, hash, "127.0.0.1", peer.srv->Port(), {});
  ASSERT_TRUE(r) << r.error().Text();
  std::lock_guard lock(mu);
  EXPECT_EQ(pulled, "ok");
  EXPECT_EQ(from_elsewhere, "");
  EXPECT_TRUE(peer.store.repo->HasBlobLocal(hash));
  ASSERT_GT(temp_port, 0);
  EXPECT_FALSE(base::net::DialTCP("127.0.0.1", temp_port, 2s));
}

TEST(PushBlobWith, APeerThatAsksInlineGetsTheBlobOverThePushWithProgress) {
  zelt::testkit::TempDir dir("xfer_push_inline");
  Store local(dir, "pusher");
  const std::string hash = add(local, dir, "p.bin", 1536 * 1024);
  auto own = local.peer->Vector();
  ASSERT_TRUE(own);
  // The peer answers with the pusher's own vector, so neither side lacks ops and the pusher's next
  // message is the pull request.
  const std::string vector = *sync::encodeVector(*own);
  std::string streamed;
  std::int64_t asked_port = -1;
  sync::testing::Scripted peer([&](sync::testing::Side& s) {
    s.Next();  // hello
    s.Next();  // vector
    s.Send({{"t", sync::kMsgVector}, {"v", vector}});
    auto pull = s.Next();
    if (pull) asked_port = sync::IntKey(*pull, "port", -1);
    s.Send({{"t", sync::kMsgPullInline}, {"hash", hash}});
    while (auto d = s.Next()) {
      if (sync::TypeOf(*d) == sync::kMsgBlobEnd) break;
      streamed += sync::TextKey(*d, "data");
    }
    s.Send({{"t", sync::kMsgPullDone}, {"hash", hash}, {"ok", 1}});
  });
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto r = PushBlobWith(*local.repo, "corvale", local.id, hash, "127.0.0.1", peer.Port(),
                        [&](std::int64_t sent, std::int64_t total) { progress.emplace_back(sent, total); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(streamed, *local.repo->ReadBlob(hash));
  const std::int64_t size = 1536 * 1024;
  // 1536 KiB is 1572864 bytes, so progress is seen twice: at 1048576, and at the full size once
  // the remaining 524288 are sent.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1048576, size}, {size, size}}));
  // The pull request offers a port even though this peer chooses inline, so the server behind it
  // must be gone as well.
  ASSERT_GT(asked_port, 0);
  EXPECT_FALSE(base::net::DialTCP("127.0.0.1", static_cast<int>(asked_port), 2s));
}

TEST(PushBlobWith, ARecordWhoseHashCannotNameABlobIsRefused) {
  zelt::testkit::TempDir dir("xfer_push_fail");
  Store local(dir, "pusher");
  // Both values are 64 characters long, the first as 12 + 52, so a check of the length alone would
  // let them through.
  for (const std::string& hash : {"../../../../" + std::string(52, 'c'), std::string(64, 'C')}) {
    SCOPED_TRACE(hash);
    ASSERT_TRUE(local.repo->DB().Exec("INSERT INTO files (hash, name, length, piece_length) VALUES (?, 'x', 1, 16384)",
                                      hash));
    // Makes sure the row is found, so that the refusal below is not just a missing record.
    ASSERT_TRUE(local.repo->Catalog().FileRecord(hash));
    EXPECT_FALSE(PushBlobWith(*local.repo, "corvale", local.id, hash, "127.0.0.1", 9, {}));
  }
}

}  // namespace
}  // namespace kestrune::xfer
