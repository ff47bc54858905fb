#include "engine/sync/push.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <utility>

#include "engine/sync/dial.h"
#include "engine/sync/testing/scripted.h"
#include "engine/sync/testing/served.h"
#include "tests/support/closed_port.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using testing::Served;
using testing::Store;

constexpr std::int64_t kMiB = 1048576;

// A file of n bytes that are not all alike.
std::string writeFile(const zelt::testkit::TempDir& dir, const std::string& name, std::int64_t n) {
  std::string bytes(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 % 251);
  const std::string path = dir.Join(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PushWith, ToANodeOfThisSystemSwapsOpsAndIsRefused) {
  Served peer;
  repo::testing::Author theirs, ours;
  peer.store.AddOps(theirs, 2);
  peer.Start();
  Store local(peer.dir, "pusher");
  local.AddOps(ours, 3);

  auto r = PushWith("127.0.0.1", peer.srv->Port(), "corvale", local.id, *local.peer,
                    {.Hash = repo::testing::H('b'), .Port = 9, .Sec = std::nullopt, .Timeout = 10s, .Inline = std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer pull failed: push not supported");
  EXPECT_EQ(local.Held(theirs.ID()), 2);
  EXPECT_EQ(peer.store.Held(ours.ID()), 3);
}

// A peer server with both pull handlers, recording what they were given.
struct PullPeer {
  PullPeer() {
    served.srv.Hooks.OnPull = [this](const std::string& hash, const std::string& host, int port,
                                     const std::string&) -> base::Result<void> {
      std::lock_guard lock(mu);
      pulls.push_back(hash + " " + host + ":" + std::to_string(port));
      return base::Ok();
    };
    served.srv.Hooks.OnPullInline = [this](const std::string& hash, const PartReader& next) -> base::Result<void> {
      std::string got;
      for (;;) {
        auto part = next();
        if (!part) {
          std::lock_guard lock(mu);
          readerError = part.error().Text();
          cv.notify_all();
          return std::unexpected(part.error());
        }
        if (!*part) break;
        got += **part;
        std::lock_guard lock(mu);
        ++parts;
      }
      std::lock_guard lock(mu);
      inlined[hash] = std::move(got);
      return base::Ok();
    };
    served.Start();
  }
  Served served;
  // The reader's failure, waited for up to 10 s; "" when none came.
  std::string WaitReaderError() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return !readerError.empty(); });
    return std::exchange(readerError, "");
  }
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::vector<std::string> pulls;
  std::map<std::string, std::string> inlined;
  int parts = 0;
  std::string readerError;
};

TEST(PushWith, InlineOnlyWhenThePusherCannotBeDialledBack) {
  PullPeer peer;
  Store local(peer.served.dir, "pusher");
  auto listening = base::net::Listen(0);
  ASSERT_TRUE(listening);
  const struct {
    const char* name;
    int port;
    std::int64_t size;
    bool inlined;
    int parts;
  } cases[] = {
      {"port 0 is never dialled", 0, 5 * kMiB / 2, true, 3},
      {"empty file", 0, 0, true, 0},
      {"closed port", zelt::testkit::ClosedPort(), 1000, true, 1},
      {"reachable port", (*listening)->Port(), 1000, false, 0},
  };
  char mark = 'c';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = repo::testing::H(mark++);
    const std::string path = writeFile(peer.served.dir, hash, c.size);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    {
      std::lock_guard lock(peer.mu);
      peer.pulls.clear();
      peer.parts = 0;
    }
    auto r = PushWith("127.0.0.1", peer.served.srv->Port(), "corvale", local.id, *local.peer,
                      {.Hash = hash,
                       .Port = c.port,
                       .Sec = std::nullopt,
                       .Timeout = 10s,
                       .Inline = InlineSource{path, [&](std::int64_t sent, std::int64_t size) {
                                                progress.emplace_back(sent, size);
                                              }}});
    ASSERT_TRUE(r) << r.error().Text();
    std::lock_guard lock(peer.mu);
    if (c.inlined) {
      EXPECT_TRUE(peer.pulls.empty());
      EXPECT_EQ(peer.inlined[hash], readFile(path));
      EXPECT_EQ(peer.parts, c.parts);
      ASSERT_EQ(progress.size(), static_cast<std::size_t>(c.parts));
      for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i], std::make_pair(std::min(static_cast<std::int64_t>(i + 1) * kMiB, c.size), c.size));
      }
      EXPECT_TRUE(peer.served.lines.Has("peer server: cannot dial 127.0.0.1:" + std::to_string(c.port) +
                                        " back, taking " + hash.substr(0, 10) + "… inline"));
    } else {
      EXPECT_EQ(peer.pulls, std::vector<std::string>{hash + " 127.0.0.1:" + std::to_string(c.port)});
      EXPECT_FALSE(peer.inlined.contains(hash));
      EXPECT_TRUE(progress.empty());
    }
  }
}

TEST(PushWith, InlineFailuresAbortThePush) {
  PullPeer peer;
  Store local(peer.served.dir, "pusher");
  const std::string missing = peer.served.dir.Join("missing");
  const std::string open_err = "open " + missing + ": No such file or directory";
  const struct {
    const char* name;
    std::optional<InlineSource> src;
    std::string err, reader;
  } cases[] = {
      {"no source", std::nullopt, "peer cannot dial back and this push carries no bytes",
       "pusher: pusher has no bytes to stream"},
      {"no path", InlineSource{"", nullptr}, "peer cannot dial back and this push carries no bytes",
       "pusher: pusher has no bytes to stream"},
      {"missing file", InlineSource{missing, nullptr}, open_err, "pusher: " + open_err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PushWith("127.0.0.1", peer.served.srv->Port(), "corvale", local.id, *local.peer,
                      {.Hash = repo::testing::H('d'), .Port = 0, .Sec = std::nullopt, .Timeout = 10s, .Inline = c.src});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // The peer's handler learns why from the abort.
    EXPECT_EQ(peer.WaitReaderError(), c.reader);
  }
}

TEST(PushWith, HandlerFailureArrivesAsTheRefusal) {
  Served peer;
  peer.srv.Hooks.OnPull = [](const std::string&, const std::string&, int, const std::string&) -> base::Result<void> {
    return base::Errorf("disk full");
  };
  peer.Start();
  Store local(peer.dir, "pusher");
  auto r = PushWith("127.0.0.1", peer.srv->Port(), "corvale", local.id, *local.peer,
                    {.Hash = repo::testing::H('e'), .Port = 0, .Sec = std::nullopt, .Timeout = 10s, .Inline = std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer pull failed: disk full");
}

// What the pusher writes, seen by a scripted peer that asks for the bytes inline.
TEST(PushWith, InlineStreamOnTheWire) {
  zelt::testkit::TempDir dir("push_wire");
  Store local(dir, "pusher");
  auto own = local.peer->Vector();
  ASSERT_TRUE(own);
  const std::string vector = *encodeVector(*own);
  const struct {
    const char* name;
    std::int64_t size;
    bencode::Dict done;
    std::string err;  // "" for success
  } cases[] = {
      {"ok", 5 * kMiB / 2, {{"t", kMsgPullDone}, {"ok", 1}}, ""},
      {"neither ok nor error", 10, {{"t", kMsgPullDone}}, ""},
      {"error", 10, {{"t", kMsgPullDone}, {"error", "bad hash"}}, "peer pull failed: bad hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile(dir, c.name, c.size);
    testing::Scripted peer([&](testing::Side& s) {
      s.Next();  // hello
      s.Next();  // vector
      // The pusher holds nothing this peer lacks.
      s.Send({{"t", kMsgVector}, {"v", vector}});
      s.Next();  // pull
      s.Send({{"t", kMsgPullInline}, {"hash", "h"}});
      while (auto d = s.Next()) {
        if (TypeOf(*d) == kMsgBlobEnd) break;
      }
      s.Send(c.done);
    });
    auto r = PushWith("127.0.0.1", peer.Port(), "lib", local.id, *local.peer,
                      {.Hash = "h", .Port = 7, .Sec = std::nullopt, .Timeout = 10s, .Inline = InlineSource{path, nullptr}});
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    const auto got = peer.Got();
    std::vector<MsgType> types;
    std::vector<std::int64_t> seqs, sizes, want_seqs, want_sizes;
    for (const auto& d : got) {
      types.push_back(TypeOf(d));
      if (types.back() != kMsgBlobPart) continue;
      seqs.push_back(IntKey(d, "seq", -1));
      sizes.push_back(static_cast<std::int64_t>(TextKey(d, "data").size()));
    }
    for (std::int64_t left = c.size, seq = 0; left > 0; left -= kMiB, ++seq) {
      want_seqs.push_back(seq);
      want_sizes.push_back(std::min(left, kMiB));
    }
    std::vector<MsgType> want_types{kMsgHello, kMsgVector, kMsgPull};
    want_types.insert(want_types.end(), want_seqs.size(), kMsgBlobPart);
    want_types.emplace_back(kMsgBlobEnd);
    ASSERT_EQ(types, want_types);
    EXPECT_EQ(seqs, want_seqs);
    EXPECT_EQ(sizes, want_sizes);
    EXPECT_EQ(IntKey(got[0], "port", -1), 0);
    EXPECT_EQ(TextKey(got[0], "node"), local.id.NodeID);
    EXPECT_EQ(TextKey(got[2], "hash"), "h");
    EXPECT_EQ(IntKey(got[2], "port"), 7);
    EXPECT_EQ(IntKey(got.back(), "bytes"), c.size);
  }
}

TEST(PushWith, FailuresOfTheOpening) {
  zelt::testkit::TempDir dir("push_open");
  Store local(dir, "pusher");
  {  // a peer without the sync extension
    testing::Scripted peer([](testing::Side&) {}, false);
    auto r = PushWith("127.0.0.1", peer.Port(), "lib", local.id, *local.peer,
                      {.Hash = "h", .Port = 7, .Sec = std::nullopt, .Timeout = 5s, .Inline = std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "peer does not support lirso_sync");
  }
  {  // a peer that hangs up mid-push
    testing::Scripted peer([](testing::Side& s) { s.Next(); });
    auto r = PushWith("127.0.0.1", peer.Port(), "lib", local.id, *local.peer,
                      {.Hash = "h", .Port = 7, .Sec = std::nullopt, .Timeout = 5s, .Inline = std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("mid-push: ")) << r.error().Text();
  }
  const int closed = zelt::testkit::ClosedPort();
  EXPECT_FALSE(PushWith("127.0.0.1", closed, "lib", local.id, *local.peer,
                        {.Hash = "h", .Port = 7, .Sec = std::nullopt, .Timeout = 2s, .Inline = std::nullopt}));
  bool counted = false;
  for (const auto& f : dialler().DialFailures()) {
    counted = counted || (f.Op == "push" && f.Peer == "127.0.0.1:" + std::to_string(closed));
  }
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace kestrune::sync
