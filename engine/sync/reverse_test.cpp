/*
 * Tests reverse channels, in which the side that answers requests is the one that dials. In most
 * tests both real ends run over loopback TCP: the fixture starts a server with a hub,
 * serveReverseOnce or keepReverse dials it, and a test handler answers what the hub asks. Other
 * tests play one end by hand, HandSide for the serving side and HandHub for the hub, to send exact
 * frames or count those that arrive. Keepalives, abandonment and retry delays run on manual
 * clocks, so a test waits for a sleeper before it advances the time; request timeouts pass in real
 * time.
 */
#include "engine/sync/reverse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/merkle/merkle.h"
#include "engine/secure/secure.h"
#include "engine/sync/dial.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/served.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testing::Keys;

// Waits up to wait for pred; its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10s) {
  // The deadline is looked at only after pred has failed, so pred is tried at least once even with
  // a zero wait.
  const auto until = Steady::now() + wait;
  while (!pred()) {
    if (Steady::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  // Counts the arrival before blocking, so that WaitForEntered also sees handlers still stuck
  // here. Each waiter takes one pass on leaving: with eight waiting, Open(1) frees exactly one.
  void Wait() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ > 0; });
    --open_;
  }
  // Lets n waiters (present or future) through.
  void Open(int n = 1) {
    std::lock_guard lock(mu_);
    // Passes add up and stay until used, so Open(100) also lets later arrivals straight through.
    open_ += n;
    // Wakes all, because WaitForEntered sleeps on the same condition variable and a single wakeup
    // could reach a thread whose condition is still false.
    cv_.notify_all();
  }
  // Whether n waiters have come to the gate in all, within wait.
  bool WaitForEntered(int n, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Arrivals in all; it does not go down when a waiter leaves.
  int entered_ = 0;
  // Passes handed out and not yet used.
  int open_ = 0;
};

// 40,000 bytes of a pattern: three blocks, the last one short.
std::string blobBytes() {
  std::string b(40000, '\0');
  // i * 7 alone repeats every 256 bytes, which would make both full blocks equal. The i / 256 term
  // adds 64 to each byte from one 16384-byte block to the next, so the blocks differ.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 256);
  return b;
}
// The address under which FetchReverse asks for data: the Merkle root of its block hashes, in hex.
std::string rootOf(std::string_view data) {
  const auto leaves = merkle::BlockHashes(data);
  return util::ToHex(merkle::Bytes(merkle::MerkleRoot(leaves, merkle::kZeroHash)));
}

// A peer server with a hub, and the real serving side dialling it through
// the secure wire with a test handler; both on test clocks.
class ReverseTest : public ::testing::Test {
 protected:
  // The server's options and hooks are set before Start, and serving_ is filled after it because
  // the port is known only then. Some tests call this again by hand to restart the server with
  // other settings.
  void SetUp() override {
    served_ = std::make_unique<testing::Served>();
    served_->srv.Options.PrivSeed = hubKeys_.seed;
    served_->srv.Options.Pub = hubKeys_.pub;
    served_->srv.Hooks.Reverse = hub_;
    served_->srv.Hooks.OnHello = [this](const HelloInfo& h) {
      std::lock_guard lock(mu_);
      hellos_.push_back(h);
    };
    // Runs after the defaults, so a test can override them, for example by taking the hub away.
    if (configure_) configure_(served_->srv);
    served_->Start();
    serving_ = ReverseServing{.Host = "127.0.0.1",
                              .Port = served_->srv->Port(),
                              .Library = "corvale",
                              .Identity = {.NodeID = servingKeys_.id, .NodeName = "edge", .Invite = "",
                                           .KeyHolder = false, .Version = "1.2.3"},
                              .Sec = {.PrivSeed = servingKeys_.seed, .Pub = servingKeys_.pub,
                                      .ExpectNodeID = hubKeys_.id},
                              .Handler = [this](const bencode::Dict& req, const ReverseSend& send) {
                                return handle(req, send);
                              },
                              .Log = servingLines_.Log(),
                              .Clock = servingClock_};
  }
  void TearDown() override {
    // The serving side ends first, since its thread calls back into this fixture and dials the
    // server that goes next.
    stopServing();
    served_.reset();
  }

  // Opens the channel with serveReverseOnce and waits until the hub has it.
  void Open() {
    auto [ctx, cancel] = base::Context::WithCancel({});
    stop_ = cancel;
    // The context is copied into the lambda because the thread runs on after this method returns.
    ended_ = std::async(std::launch::async, [this, ctx = ctx] { return serveReverseOnce(ctx, serving_); });
    // Without this wait a test could ask before the hub has adopted the channel and get "no
    // reverse channel".
    ASSERT_TRUE(eventually([&] { return hub_->Has(servingKeys_.id); }));
  }
  // Does nothing when Open never ran, since stop_ and ended_ are then empty. Waiting on ended_
  // leaves it valid, so TearDown may run more than once.
  void stopServing() {
    if (stop_) stop_();
    if (ended_.valid()) ended_.wait();
  }

  // Answers one request by its type. The returned dict is the final reply, an error travels back
  // as the reply's error text, and send carries the parts that go ahead of the reply. An estimate
  // doubles n, so a request with 21 gives a take of 42.
  base::Result<bencode::Dict> handle(const bencode::Dict& req, const ReverseSend& send) {
    const MsgType t = TypeOf(req);
    if (t == kMsgPing) {
      if (pingGate_) pingGate_->Wait();
      if (failPings_) return base::Errorf("the handler gave up");
      return bencode::Dict{};
    }
    if (t == kMsgEstimate) return bencode::Dict{{"take", IntKey(req, "n") * 2}, {"secs", secs_}};
    // The integer between the two strings must be skipped by the hub, which is expected to return
    // just "aa" and "bb".
    if (t == kMsgBlobs) return bencode::Dict{{"blobs", bencode::List{"aa", std::int64_t{7}, "bb"}}};
    if (t == kMsgQuery) {
      // The parsed views are not used further; parsing them makes a malformed query fail here.
      auto views = ParseViews(TextKey(req, "views"));
      if (!views) return std::unexpected(views.error());
      // Two parts of 6 bytes each give the 12 bytes the query test expects. The progress message
      // after them carries no data and must add nothing to the spill file.
      for (const char* part : {"first,", "second"}) {
        if (auto r = send({{"t", kMsgQueryPart}, {"data", part}}); !r) return std::unexpected(r.error());
      }
      (void)send({{"t", kMsgQueryProgress}});
      return queryResult_;
    }
    if (t == kMsgBlob) {
      if (blobGate_) blobGate_->Wait();
      std::string data = blobBytes();
      // Flipping one bit keeps the length at 40000, so only the check of the root can notice it.
      if (corrupt_) data[12345] ^= 1;
      // Sends 16384, 16384 and 7232 bytes; substr stops at the end of the data for the last part.
      for (std::size_t at = 0; at < data.size(); at += 16384) {
        auto r = send({{"t", kMsgBlobPart}, {"data", data.substr(at, 16384)}});
        if (!r) return std::unexpected(r.error());
      }
      return bencode::Dict{{"t", kMsgBlobResult}, {"ok", 1}};
    }
    return base::Errorf("unknown request {}", t);
  }

  Keys hubKeys_ = testing::FreshKeys();
  Keys servingKeys_ = testing::FreshKeys();
  std::shared_ptr<base::ManualClock> hubClock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::ManualClock> servingClock_ = std::make_shared<base::ManualClock>();
  testing::Lines hubLines_;
  testing::Lines servingLines_;
  std::unique_ptr<testing::Served> served_;
  // Must stay declared after hubLines_ and hubClock_, because members are initialised in
  // declaration order and this one uses both.
  std::shared_ptr<ReverseHub> hub_ = std::make_shared<ReverseHub>(hubLines_.Log(), hubClock_);
  ReverseServing serving_;

  // Guards hellos_, which the server's hook fills while the test thread may be reading it.
  std::mutex mu_;
  std::vector<HelloInfo> hellos_;

  // What the test handler answers.
  bencode::Value secs_ = std::int64_t{3};
  // Returned as it stands, with its own type and its ok or error fields, so a test can play any
  // outcome. It has no lock and is set only while no query is under way.
  bencode::Dict queryResult_;
  // Atomic, because tests change the flags while the serving threads are running.
  std::atomic<bool> failPings_{false};
  std::atomic<bool> corrupt_{false};
  // A null gate means the handler answers without waiting.
  Gate* pingGate_ = nullptr;
  Gate* blobGate_ = nullptr;

  std::function<void(testing::ServerParts&)> configure_;  // more settings before the server starts
  base::Context::CancelFunc stop_;
  std::future<base::Error> ended_;
};

TEST_F(ReverseTest, PingEstimateAndBlobsOverASecuredChannel) {
  Open();
  const std::string node = servingKeys_.id;
  EXPECT_TRUE(hub_->PingReverse(node, 10s));
  // Wait gives back an empty string when no matching line comes in time.
  EXPECT_NE(hubLines_.Wait("reverse channel open from 127.0.0.1:"), "");
  EXPECT_NE(hubLines_.Wait("(" + node.substr(0, 10) + "…)"), "");
  EXPECT_NE(servingLines_.Wait(fmt::format("reverse channel open to 127.0.0.1:{}", served_->srv->Port())), "");

  // The seconds may arrive as an integer or as decimal text. Text that is not a number, such as
  // "soon", counts as 0 and does not fail the estimate.
  const struct {
    bencode::Value secs;
    double want;
  } estimates[] = {{std::int64_t{3}, 3}, {"1.5", 1.5}, {"soon", 0}};
  for (const auto& c : estimates) {
    secs_ = c.secs;
    auto e = hub_->EstimateReverse(node, "corvale", "scan", 21, 500, 10s);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->Take, 42);
    EXPECT_DOUBLE_EQ(e->Seconds, c.want);
  }

  auto blobs = hub_->BlobsReverse(node, 10s);
  ASSERT_TRUE(blobs) << blobs.error().Text();
  EXPECT_EQ(*blobs, (std::vector<std::string>{"aa", "bb"}));

  // A handler failure comes back as the reply's error, and the channel serves on.
  failPings_ = true;
  auto failed = hub_->PingReverse(node, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "the handler gave up");
  failPings_ = false;
  EXPECT_TRUE(hub_->PingReverse(node, 10s));

  // No channel was opened under this id. The error shows its first 10 characters only.
  auto none = hub_->PingReverse("0123456789abcdef", 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no reverse channel from 0123456789");
}

TEST_F(ReverseTest, QueryStreamsIntoTheSpillFileAndChecksTheMembers) {
  Open();
  // Members are hashes plus paths: 2 + 1 in view a and 2 in view b make the 5 that the peer has to
  // report.
  const std::vector<ViewSpec> with_paths{
      {.View = "a", .Hashes = {"h1", "h2"}, .Paths = {"p1"}, .Key = "", .From = {}},
      {.View = "b", .Hashes = {"h3", "h4"}, .Paths = {}, .Key = "", .From = {}}};
  // With no paths in the query, a result that lacks the members count is accepted.
  const std::vector<ViewSpec> hashes_only{{.View = "a", .Hashes = {"h1", "h2"}, .Paths = {}, .Key = "", .From = {}}};
  const std::string bound_4_of_5 = "peer bound 4 of 5 member(s) — it dropped part of the query";
  const std::string too_old =
      "peer did not report which members it bound — it is too old to understand this query and would answer for a "
      "subset of it";
  const struct {
    const char* name;
    const std::vector<ViewSpec>& views;
    bencode::Dict result;
    std::string err;  // empty: success
    // True only for a peer error that carries retry = 1; a wrong or absent members count is not
    // worth another try.
    bool retryable;
    // The spill file goes when the peer reports an error. It stays when only the members check
    // fails, since by then the stream itself has ended well.
    bool spill_kept;
  } cases[] = {
      {"all bound", with_paths, {{"t", kMsgQueryResult}, {"ok", 1}, {"inRows", 9}, {"members", 5}}, "", false, true},
      {"4 of 5 bound", with_paths, {{"t", kMsgQueryResult}, {"ok", 1}, {"members", 4}}, bound_4_of_5, false, true},
      {"no members", with_paths, {{"t", kMsgQueryResult}, {"ok", 1}}, too_old, false, true},
      {"hashes only", hashes_only, {{"t", kMsgQueryResult}, {"ok", 1}, {"inRows", 9}}, "", false, true},
      {"peer failure", with_paths, {{"t", kMsgQueryResult}, {"error", "out of memory"}, {"retry", 1}}, "out of memory",
       true, false},
      {"peer refusal", with_paths, {{"t", kMsgQueryResult}, {"error", "bad views"}}, "bad views", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queryResult_ = c.result;
    // Each case has its own file, so one left by an earlier case cannot satisfy a later check.
    const std::string spill = served_->dir.Join(std::string("spill-") + c.name);
    auto r = hub_->QueryReverse(servingKeys_.id, "select 1", c.views, spill, 10s, 4);
    EXPECT_EQ(base::FileExists(spill), c.spill_kept);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Msg;
      EXPECT_EQ(r->Bytes, 12);
      EXPECT_EQ(r->InRows, 9);
      EXPECT_EQ(*base::ReadFile(spill), "first,second");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Msg, c.err);
      EXPECT_EQ(r.error().Retryable, c.retryable);
    }
  }
}

TEST_F(ReverseTest, FetchWritesOnlyBytesThatHashToTheAddress) {
  Open();
  const std::string hash = rootOf(blobBytes());
  // Neither parent folder exists yet, so the fetch has to create both.
  const std::string dest = served_->dir.Join("fetched/deep/blob");
  auto got = hub_->FetchReverse(servingKeys_.id, hash, dest, 10s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, 40000);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40000 bytes of binary.
  EXPECT_TRUE(*base::ReadFile(dest) == blobBytes());
#ifndef _WIN32  // mode bits mean nothing there
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits. A file readable by its owner alone, mode 0600, would fail
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  // The next fetch asks for the same address, but the handler now sends bytes with one bit
  // changed.
  corrupt_ = true;
  const std::string other = served_->dir.Join("fetched/other");
  auto bad = hub_->FetchReverse(servingKeys_.id, hash, other, 10s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "verification failed: 40000 byte(s) arrived and the root does not match");
  EXPECT_FALSE(base::FileExists(other));
  std::vector<std::string> left;
  // Listing the whole folder catches leftovers under any name, such as a partly written file
  // beside the target.
  for (const auto& e : std::filesystem::directory_iterator(served_->dir.Join("fetched"))) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"deep"}) << "nothing but the first fetch's folder stays";

  // Three ways to miss the form of an address: a path, 64 upper-case digits, and a hash one digit
  // short. The error quotes the input in full.
  for (const std::string& not_hash : {std::string("../../etc/passwd"), std::string(64, 'A'), hash.substr(1)}) {
    auto refused = hub_->FetchReverse(servingKeys_.id, not_hash, other, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "not a content address: \"" + not_hash + "\"");
  }
}

TEST_F(ReverseTest, ASecondOpeningReplacesTheFirstAndFailsItsWaitingRequests) {
  // Both gates stay shut until the second channel has taken over, so the two requests are certain
  // to be unanswered at that moment.
  Gate pings, blobs;
  pingGate_ = &pings;
  blobGate_ = &blobs;
  Open();
  const std::string node = servingKeys_.id;
  auto ping = std::async(std::launch::async, [&] { return hub_->PingReverse(node, 30s); });
  auto fetch = std::async(std::launch::async,
                          [&] { return hub_->FetchReverse(node, rootOf(blobBytes()), served_->dir.Join("b"), 30s); });
  // Both requests must have reached the first channel's handlers; one sent later could go out on
  // the second channel and succeed.
  ASSERT_TRUE(pings.WaitForEntered(1));
  ASSERT_TRUE(blobs.WaitForEntered(1));

  // The same node opens again while its first channel is busy.
  auto [ctx, cancel] = base::Context::WithCancel({});
  // Uses the same serving_, so the second opening has the same node id and shares the gates.
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return serveReverseOnce(ctx, serving_); });
  // Both calls return while their handlers are still blocked, so it is the hub that fails them.
  // The text tells a single reply ("mid-request") from a stream ("mid-stream").
  auto p = ping.get();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "reverse channel from " + node.substr(0, 10) + " closed mid-request");
  auto f = fetch.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "reverse channel from " + node.substr(0, 10) + " closed mid-stream");
  EXPECT_NE(hubLines_.Wait("reverse channel from " + node.substr(0, 10) + "… closed"), "");

  // The old handler at each gate uses one pass, and the ping on the new channel finds another
  // waiting.
  pings.Open(100);
  blobs.Open(100);
  EXPECT_TRUE(hub_->PingReverse(node, 10s));
  // Exactly one entry: the end of the first channel must not remove the second, which is held
  // under the same node id.
  EXPECT_EQ(hub_->Peers(), std::vector<std::string>{node});
  // TearDown stops only the opening made by Open, so this one has to be ended here.
  cancel();
  second.wait();
}

TEST_F(ReverseTest, NinthRequestWaitsForASlot) {
  Gate pings;
  pingGate_ = &pings;
  Open();
  std::vector<std::future<base::Result<void>>> sent;
  for (int i = 0; i < 9; ++i) {
    sent.push_back(std::async(std::launch::async, [&] { return hub_->PingReverse(servingKeys_.id, 30s); }));
  }
  // From here eight handlers are blocked at once, which fills all the slots.
  ASSERT_TRUE(pings.WaitForEntered(8));
  // The reader holds the ninth until a slot is free.
  EXPECT_FALSE(pings.WaitForEntered(9, 300ms));
  // One pass lets one handler finish, which frees one slot, and the count of arrivals moves from 8
  // to 9.
  pings.Open(1);
  ASSERT_TRUE(pings.WaitForEntered(9));
  // Eight are still at the gate: seven of the first eight, and the ninth.
  pings.Open(8);
  for (auto& s : sent) EXPECT_TRUE(s.get());
}

TEST_F(ReverseTest, AChannelIdlePastTheServersIdleLimitStaysOpen) {
  // The server's idle limit is 1 s here; keepalives come every 60 s of the serving clock.
  served_.reset();
  // Set before SetUp builds a new server, so that this server starts with the short limit.
  zelt::testkit::ScopedEnv short_limit("LIRSO_SYNC_TIMEOUT", "1");
  SetUp();
  Open();
  // 2.5 s of real time is well past the 1 s limit. The serving clock is never advanced, so no
  // keepalive can be what holds the channel open.
  EXPECT_EQ(hubLines_.Wait("closed", 2500ms), "");
  EXPECT_TRUE(hub_->Has(servingKeys_.id));
  EXPECT_TRUE(hub_->PingReverse(servingKeys_.id, 10s));
}

TEST_F(ReverseTest, StopEndsTheChannelAndTheKeeper) {
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::jthread keeper([&, ctx = ctx] { keepReverse(ctx, serving_); });
  ASSERT_TRUE(eventually([&] { return hub_->Has(servingKeys_.id); }));
  cancel();
  keeper.join();
  // The hub learns of the end from the connection, so its entry may go slightly later than the
  // keeper does.
  EXPECT_TRUE(eventually([&] { return !hub_->Has(servingKeys_.id); }));
  // Being stopped is not a failure, so the keeper leaves without announcing another try.
  EXPECT_FALSE(servingLines_.Has("retry in"));
}

// A serving side played by hand: the sync session opened, over the secure
// wire with keys when given, and kMsgReverseOpen sent naming node.
struct HandSide {
  std::unique_ptr<detail::opened> o;
  // The number the hub chose for sync messages in its extension handshake. Messages sent to the
  // hub must carry the receiver's number, not the sender's.
  std::uint8_t hubExt = 0;

  // Uses EXPECT throughout because the fatal ASSERT macros cannot be used in a constructor; a
  // failed read of the handshake returns early instead.
  HandSide(int port, const std::optional<Keys>& k, const std::string& node) {
    auto raw = base::net::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(raw);
    (*raw)->SetDeadline(Steady::now() + 20s);
    // Without keys this stays empty and the session runs over plain TCP, where no node id is
    // proven.
    std::optional<SecCfg> sec;
    if (k) sec = SecCfg{.PrivSeed = k->seed, .Pub = k->pub, .ExpectNodeID = ""};
    auto opened = detail::openOver(std::move(*raw), "corvale", sec);
    EXPECT_TRUE(opened);
    o = std::move(*opened);
    // Nothing can be sent until hubExt is known, so any message ahead of the hub's extension
    // handshake is read and dropped.
    for (;;) {
      auto ext = o->w().ReadExt();
      EXPECT_TRUE(ext);
      if (!ext) return;
      if (ext->ID == wire::kExtHandshakeID) {
        hubExt = detail::syncIDOf(ext->Dict);
        break;
      }
    }
    EXPECT_TRUE(o->w().WriteExt(hubExt, {{"t", kMsgReverseOpen}, {"node", node}, {"name", "by hand"}, {"ver", "9"}}));
  }
  // The next request of the hub, hellos passed over.
  bencode::Dict Next() {
    for (;;) {
      auto ext = o->w().ReadExt();
      // The error is read only when the expectation fails, because the streamed text is not
      // evaluated on success.
      EXPECT_TRUE(ext) << ext.error().Text();
      if (!ext) return {};
      if (TypeOf(ext->Dict) != kMsgHello) return ext->Dict;
    }
  }
  void Send(const bencode::Dict& d) { EXPECT_TRUE(o->w().WriteExt(hubExt, d)); }
  // Whether the hub ended the connection (rather than letting it wait).
  bool ClosedByHub() {
    // Skips messages until a read fails. A timeout means the hub left the connection open up to
    // the 20 s deadline set in the constructor; any other error counts as closed.
    for (;;) {
      auto ext = o->w().ReadExt();
      if (!ext) return !ext.error().Is(base::net::kTimeout);
    }
  }
};

// Admits every connection but refuses every node, so a refusal can come only once the node id is
// known.
class RefusingGuard final : public AccessGuard {
 public:
  Admission Admit(const std::string&) override { return {.Release = nullptr, .Allowed = true, .Reason = ""}; }
  std::unique_ptr<ConnListener> Listener(std::unique_ptr<ConnListener> ln) override { return ln; }
  Verdict NodeOK(const std::string&) override { return {.Allowed = false, .Reason = "not on the list"}; }
};

TEST_F(ReverseTest, OnlyAProvenNodeNamingItselfIsAdopted) {
  const struct {
    const char* name;
    bool secure;
    // The opening names a fresh id instead of the one whose keys secured the connection.
    bool other_node;
    bool guard;
    bool hub;
    bool adopted;
  } cases[] = {
      {"plain connection", false, false, false, true, false},
      {"another node than proven", true, true, false, true, false},
      {"refused by the guard", true, false, true, true, false},
      {"no hub", true, false, false, false, false},
      {"proven and matching", true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hooks are set before the server starts, so each case gets a new server. The new hub keeps a
    // peer adopted in one case out of the next.
    TearDown();
    hub_ = std::make_shared<ReverseHub>(hubLines_.Log(), hubClock_);
    // Holding c by reference works because SetUp calls this within the same turn of the loop.
    configure_ = [&](testing::ServerParts& srv) {
      if (!c.hub) srv.Hooks.Reverse = nullptr;
      if (c.guard) srv.Hooks.Access = std::make_shared<RefusingGuard>();
    };
    SetUp();
    {
      std::lock_guard lock(mu_);
      // hellos_ belongs to the fixture and outlives each server, so it is emptied for every case.
      hellos_.clear();
    }
    const std::string named = c.other_node ? testing::FreshKeys().id : servingKeys_.id;
    HandSide side(served_->srv->Port(), c.secure ? std::optional<Keys>(servingKeys_) : std::nullopt, named);
    if (!c.adopted) {
      // Checked before the lists, which would also be empty if the hub had simply not read the
      // opening yet.
      EXPECT_TRUE(side.ClosedByHub());
      EXPECT_TRUE(hub_->Peers().empty());
      std::lock_guard lock(mu_);
      EXPECT_TRUE(hellos_.empty());
    } else {
      ASSERT_TRUE(eventually([&] { return hub_->Has(named); }));
      EXPECT_EQ(hub_->Peers(), std::vector<std::string>{named});
      std::lock_guard lock(mu_);
      ASSERT_EQ(hellos_.size(), 1u);
      EXPECT_EQ(hellos_[0].NodeID, named);
      EXPECT_EQ(hellos_[0].Name, "by hand");
      EXPECT_EQ(hellos_[0].Version, "9");
      // The opening carried no host, so this one must come from the connection itself.
      EXPECT_EQ(hellos_[0].Host, "127.0.0.1");
      // The opening said nothing about this field or the next, and -1 marks them as unknown.
      EXPECT_EQ(hellos_[0].Tls, -1);
      EXPECT_EQ(hellos_[0].Kh, -1);
    }
    // The line appears in the guard's case alone. This message cuts the id to 8 characters, where
    // the hub's own cut it to 10.
    EXPECT_EQ(served_->lines.Has("refused reverse channel from " + named.substr(0, 8) + ": not on the list"), c.guard);
  }
}

TEST_F(ReverseTest, StrayAndLateRepliesAreDropped) {
  HandSide side(served_->srv->Port(), servingKeys_, servingKeys_.id);
  ASSERT_TRUE(eventually([&] { return hub_->Has(servingKeys_.id); }));
  const std::string node = servingKeys_.id;

  auto first = std::async(std::launch::async, [&] { return hub_->Do(node, {{"t", kMsgPing}}, 30s); });
  const bencode::Dict req = side.Next();
  EXPECT_EQ(TypeOf(req), kMsgPing);
  const std::int64_t id = IntKey(req, "id");
  // Numbering starts at 1, so the stray reply below names 101, an id that no request has.
  EXPECT_EQ(id, 1);
  side.Send({{"id", id + 100}, {"which", "stray"}});
  // A keepalive carries no id and must not be taken for the awaited reply.
  side.Send({{"t", kMsgKeepalive}});
  side.Send({{"id", id}, {"which", "mine"}});
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(TextKey(*got, "which"), "mine");

  // A request that times out is forgotten: its late reply goes nowhere.
  auto timed_out = hub_->Do(node, {{"t", kMsgPing}}, 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(), "reverse request to " + node.substr(0, 10) + " timed out");
  // The timed-out request had still been sent, so it has to be read off here; otherwise the next
  // call of Next would return it in place of the new one.
  const std::int64_t late = IntKey(side.Next(), "id");
  side.Send({{"id", late}, {"which", "late"}});
  auto next = std::async(std::launch::async, [&] { return hub_->Do(node, {{"t", kMsgPing}}, 30s); });
  const std::int64_t now = IntKey(side.Next(), "id");
  // Ids are not reused after a timeout, which is why the late reply cannot be matched to the next
  // request.
  EXPECT_EQ(now, late + 1);
  side.Send({{"id", now}, {"which", "next"}});
  auto n = next.get();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(TextKey(*n, "which"), "next");
}

TEST_F(ReverseTest, AnUndrainedStreamIsAbandonedOnTheClock) {
  HandSide side(served_->srv->Port(), servingKeys_, servingKeys_.id);
  ASSERT_TRUE(eventually([&] { return hub_->Has(servingKeys_.id); }));
  const std::string node = servingKeys_.id;

  Gate drain;
  std::atomic<int> taken{0};
  auto stream = std::async(std::launch::async, [&] {
    // False tells the hub that the stream is not finished. The callback never says otherwise, so
    // the call can end only in an error.
    return hub_->DoStream(node, {{"t", kMsgBlob}}, 500ms, [&](const bencode::Dict&) -> base::Result<bool> {
      if (taken++ == 0) drain.Wait();
      return false;
    });
  });
  const std::int64_t id = IntKey(side.Next(), "id");
  // One taken and stuck, sixteen queued, the eighteenth waits for room.
  side.Send({{"t", kMsgBlobPart}, {"id", id}, {"data", "x"}});
  // The first part has to be out of the queue before the rest is sent, or the count of 17 below
  // would not hold: 16 fill the queue and one is left waiting.
  ASSERT_TRUE(drain.WaitForEntered(1));
  for (int i = 0; i < 17; ++i) side.Send({{"t", kMsgBlobPart}, {"id", id}, {"data", "x"}});
  // The sleeper is the hub's wait for room in the queue. Its time is the manual clock's, so
  // nothing is abandoned until the clock is advanced.
  ASSERT_TRUE(hubClock_->WaitForSleepers(1, 10s));
  EXPECT_FALSE(hubLines_.Has("abandoned"));
  hubClock_->Advance(kReverseAbandon);
  EXPECT_NE(hubLines_.Wait(fmt::format("reverse request {} abandoned, nothing draining it", id)), "");

  // The channel reads on; what comes for the abandoned request is dropped.
  side.Send({{"t", kMsgBlobPart}, {"id", id}, {"data", "x"}});
  auto ping = std::async(std::launch::async, [&] { return hub_->Do(node, {{"t", kMsgPing}}, 30s); });
  const std::int64_t ping_id = IntKey(side.Next(), "id");
  side.Send({{"id", ping_id}});
  EXPECT_TRUE(ping.get());

  // The freed callback goes on with the 16 queued parts, 1 + 16 = 17 in all. The part that waited
  // for room and the one sent after it are not delivered, so the stream goes quiet and times out.
  drain.Open();
  auto r = stream.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reverse stream from " + node.substr(0, 10) + " went quiet for 500ms");
  EXPECT_EQ(taken, 17);
}

// A hub played by hand for the serving side: one secured connection, both
// handshakes answered, every extended message after them gathered.
class HandHub {
 public:
  // The listener is open before the thread starts, so Port can be used and dialled as soon as the
  // constructor returns.
  explicit HandHub(const Keys& k) : keys_(k) {
    auto ln = base::net::Listen(0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accept_ = std::jthread([this] { serve(); });
  }
  // Closing the listener and the connection makes a blocked Accept or read in serve return.
  // Without that, joining accept_ afterwards would hang.
  ~HandHub() {
    (void)ln_->Close();
    std::lock_guard lock(mu_);
    if (conn_) (void)conn_->Close();
  }
  int Port() const { return ln_->Port(); }
  // Waits until n messages of type t came.
  bool WaitFor(MsgType t, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count(t) >= n; });
  }
  int Count(MsgType t) {
    std::lock_guard lock(mu_);
    return count(t);
  }
  // Gives an empty dict when no such message has come, so callers use WaitFor first.
  bencode::Dict First(MsgType t) {
    std::lock_guard lock(mu_);
    for (const auto& m : got_) {
      if (TypeOf(m) == t) return m;
    }
    return {};
  }

 private:
  // Expects mu_ to be held by the caller, since it walks got_ while serve may be adding to it.
  int count(MsgType t) {
    int n = 0;
    for (const auto& m : got_) n += TypeOf(m) == t;
    return n;
  }
  // Takes a single connection through the secure, BitTorrent and extension handshakes in that
  // order, then gathers messages until a read fails. A failed step ends the thread without a word
  // and shows up as a WaitFor that times out.
  void serve() {
    auto c = ln_->Accept();
    if (!c) return;
    std::unique_ptr<base::net::Conn> raw = std::move(*c);
    char first;
    // One byte comes ahead of the secure handshake and is taken off here, so that secure::Server
    // starts at the handshake proper.
    if (!base::net::ReadFull(*raw, {&first, 1})) return;
    auto sess = secure::Server(raw, keys_.seed, keys_.pub);
    if (!sess) return;
    {
      std::lock_guard lock(mu_);
      conn_ = std::move(sess->conn);
    }
    wire::Conn w(*conn_);
    if (!w.ReadHandshake() || !w.WriteHandshake(LibraryInfohash("corvale"), std::string(20, 'h'))) return;
    // Announces id 1 for sync messages, the number the serving side must then put on what it
    // sends.
    if (!w.ExtHandshake({{"lirso_sync", 1}})) return;
    for (;;) {
      auto ext = w.ReadExt();
      if (!ext) return;
      if (ext->ID == wire::kExtHandshakeID) continue;
      std::lock_guard lock(mu_);
      got_.push_back(std::move(ext->Dict));
      cv_.notify_all();
    }
  }

  Keys keys_;
  std::unique_ptr<base::net::Listener> ln_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<base::net::Conn> conn_;
  std::vector<bencode::Dict> got_;
  // Declared last, so it is destroyed, and thereby joined, before the members that its thread
  // uses.
  std::jthread accept_;
};

TEST_F(ReverseTest, ServingSideOpensWithItsIdentityAndKeepsAliveEveryMinute) {
  HandHub hand(hubKeys_);
  // Only the port changes: HandHub holds the hub's own keys, so the pinned node id still matches.
  serving_.Port = hand.Port();
  auto [ctx, cancel] = base::Context::WithCancel({});
  auto ended = std::async(std::launch::async, [&, ctx = ctx] { return serveReverseOnce(ctx, serving_); });
  ASSERT_TRUE(hand.WaitFor(kMsgReverseOpen, 1));
  const bencode::Dict open = hand.First(kMsgReverseOpen);
  EXPECT_EQ(TextKey(open, "node"), servingKeys_.id);
  EXPECT_EQ(TextKey(open, "name"), "edge");
  EXPECT_EQ(TextKey(open, "ver"), "1.2.3");
  // Only the presence of these keys is checked, not their values.
  for (const char* key : {"addr", "aport", "res"}) EXPECT_TRUE(open.contains(key)) << key;

  for (int n = 1; n <= 3; ++n) {
    // The serving side must already be asleep; a sleep begun after the clock moved would miss the
    // advance.
    ASSERT_TRUE(servingClock_->WaitForSleepers(1, 10s));
    // Shows that none is sent early: at n = 1 no keepalive has come before the first interval is
    // over.
    EXPECT_EQ(hand.Count(kMsgKeepalive), n - 1);
    servingClock_->Advance(kReverseKeepalive);
    ASSERT_TRUE(hand.WaitFor(kMsgKeepalive, n));
  }
  cancel();
  EXPECT_FALSE(ended.get().Text().empty());
}

TEST_F(ReverseTest, ServingSideRefusesAHubOfAnotherKey) {
  HandHub hand(testing::FreshKeys());
  serving_.Port = hand.Port();
  const base::Error err = serveReverseOnce(base::Context{}, serving_);
  EXPECT_TRUE(err.Text().starts_with("secure: ")) << err.Text();
  // The opening, which carries the node's identity, must not reach a hub that failed the key
  // check.
  EXPECT_EQ(hand.Count(kMsgReverseOpen), 0);

  // Without its own keys the serving side refuses with a plain reason and does not fall back to an
  // unsecured connection.
  serving_.Sec.PrivSeed.clear();
  EXPECT_EQ(serveReverseOnce(base::Context{}, serving_).Text(), "reverse channels need this node's keys");
}

TEST_F(ReverseTest, KeeperBacksOffOnTheClockAndRecordsItsDialFailures) {
  // Nothing listens on this port, so every dial fails and the keeper goes straight to its next
  // wait.
  const int port = zelt::testkit::ClosedPort();
  serving_.Port = port;
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::jthread keeper([&, ctx = ctx] { keepReverse(ctx, serving_); });
  auto ended = [&] {
    std::vector<std::string> out;
    for (auto& l : servingLines_.All()) {
      if (l.find(" ended: ") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  // The wait doubles from 2 s up to 64 s and then stays there. The log writes 64 s as 1m4s.
  const std::vector<std::pair<const char*, std::chrono::seconds>> waits{
      {"2s", 2s}, {"4s", 4s}, {"8s", 8s}, {"16s", 16s}, {"32s", 32s}, {"1m4s", 64s}, {"1m4s", 64s}, {"1m4s", 64s}};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The line announcing a retry is awaited first and the sleeper after it; the clock may move
    // only once the keeper is asleep.
    ASSERT_TRUE(eventually([&] { return ended().size() == i + 1; })) << i;
    const std::string line = ended()[i];
    EXPECT_TRUE(line.starts_with(fmt::format("reverse channel to 127.0.0.1:{} ended: ", port))) << line;
    EXPECT_TRUE(line.ends_with(fmt::format("(retry in {})", waits[i].first))) << line;
    ASSERT_TRUE(servingClock_->WaitForSleepers(1, 10s));
    servingClock_->Advance(waits[i].second);
  }
  // Eight waits lie between nine failed dials, so one more line follows the last advance.
  ASSERT_TRUE(eventually([&] { return ended().size() == waits.size() + 1; }));
  cancel();
  keeper.join();

  const std::string peer = fmt::format("127.0.0.1:{}", port);
  bool recorded = false;
  for (const auto& f : dialler().DialFailures()) {
    if (f.Op == "reverse" && f.Peer == peer) {
      recorded = true;
      // The nine failures are counted in one record for this operation and peer.
      EXPECT_EQ(f.N, static_cast<std::int64_t>(waits.size() + 1));
      EXPECT_FALSE(f.Err.empty());
    }
  }
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace kestrune::sync
