/*
 * Checks how documents map to shards, then drives subscriptions end to end, with a running server,
 * clients on its port and Publish called from the test itself. The usual path is Start for the
 * registry and server, Grant for a collection, Subscribed for an open lane, then Publish, whose
 * frames the client reads with Next. Grants live in a set that the registry's hook looks up each
 * time it is asked, so a test can withdraw one while a lane is open.
 */
#include "engine/sync/subs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/sync/server.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/served.h"
#include "engine/sync/testing/session_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using testing::Keys;
using zelt::testkit::WaitUntil;

// Divided by 4, 839689206 leaves 2 and 440920331 leaves 3, so those cases cannot pass by falling
// back to 0. The last count, 2^32, is above the hash and returns it whole; cut to 32 bits it would
// be 0.
TEST(ShardOfDoc, ByKeyTextOrId) {
  struct Case {
    std::string doc, key;
    std::int64_t shards, want;
  } cases[] = {
      // The number 7 shards as the text "7": FNV-1a 839689206.
      {R"({"k":7})", "k", 4, 839689206 % 4},
      {R"({"k":"7"})", "k", 4, 839689206 % 4},
      {R"({"k":7.0})", "k", 4, 839689206 % 4},
      {R"({"other":7})", "k", 4, 0},
      {R"({"k":null})", "k", 4, 0},
      {R"({"_id":"abc","k":7})", "", 4, 440920331 % 4},
      {R"({"_id":12})", "", 4, 0},
      {R"({"_id":"abc"})", "", 1, 0},
      {R"({"_id":"abc"})", "", 0, 0},
      {"not json", "k", 4, 0},
      {R"(["_id"])", "", 4, 0},
      // Past 32 bits the count is taken whole, never as a zero divisor.
      {R"({"_id":"abc"})", "", std::int64_t{1} << 32, 440920331},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardOfDoc(c.doc, c.key, c.shards), c.want) << c.doc << " by " << c.key;
}

// A missing key or a value that is not a list gives an empty vector, so a comparison fails instead
// of crashing. The items themselves must be texts.
std::vector<std::string> textsOf(const bencode::Dict& d, const std::string& key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end() || !it->second.AsList()) return out;
  for (const auto& v : *it->second.AsList()) out.push_back(*v.Str());
  return out;
}

// Documents numbered from..to-1, each {"_id":"d<i>","i":i} padded by pad bytes.
std::vector<std::string> docs(int from, int to, std::size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) {
    nlohmann::json d{{"_id", "d" + std::to_string(i)}, {"i", i}};
    if (pad) d["pad"] = std::string(pad, 'p');
    out.push_back(d.dump());
  }
  return out;
}

// A peer server with the secure wire and a subscription registry, and
// subscribers that prove their node ids.
class SubsTest : public ::testing::Test {
 protected:
  // Keys, cap and registry are set before served_.Start(). The hook is asked at the subscription
  // as well as in Publish on the test's thread, hence the lock. A queue_depth of 0 gives the
  // registry's default of 512.
  void Start(int queue_depth = 0, int max_conns = 256) {
    subs_ = std::make_shared<Subs>(SubsOptions{.Granted =
                                                   [this](const std::string& node, const std::string& coll) {
                                                     std::lock_guard lock(mu_);
                                                     return grants_.contains(node + "/" + coll);
                                                   },
                                               .Log = served_.lines.Log(),
                                               .QueueDepth = queue_depth});
    served_.srv.Options.PrivSeed = serverKeys_.seed;
    served_.srv.Options.Pub = serverKeys_.pub;
    served_.srv.Options.MaxConns = max_conns;
    served_.srv.Hooks.Subs = subs_;
    served_.Start();
  }
  void Grant(const std::string& coll, bool on = true) {
    std::lock_guard lock(mu_);
    if (on) {
      grants_.insert(client_.id + "/" + coll);
    } else {
      grants_.erase(client_.id + "/" + coll);
    }
  }
  // Each call makes a new connection with the same client key, so the grants apply to it. The
  // server must already be running, for its port.
  std::unique_ptr<testing::SessionClient> Secured() {
    return std::make_unique<testing::SessionClient>(
        served_.srv->Port(), SecCfg{.PrivSeed = client_.seed, .Pub = client_.pub, .ExpectNodeID = serverKeys_.id});
  }
  // A secured subscriber to colls whose lane is open.
  std::unique_ptr<testing::SessionClient> Subscribed(const bencode::Dict& sub) {
    auto c = Secured();
    c->Send(sub);
    EXPECT_EQ(TypeOf(c->Next()), kMsgSubOK);
    // The ok reply alone does not prove that the lane is in the registry yet, and a Publish before
    // that would miss it. Waiting for exactly one means no other lane may be live.
    EXPECT_TRUE(WaitUntil([&] { return subs_->Count() == 1; }, 10s));
    return c;
  }
  static bencode::Dict sub(bencode::List colls) { return {{"t", kMsgSub}, {"colls", std::move(colls)}}; }

  testing::Served served_;
  Keys serverKeys_ = testing::FreshKeys();
  Keys client_ = testing::FreshKeys();
  std::shared_ptr<Subs> subs_;
  std::mutex mu_;  // guards grants_
  std::set<std::string> grants_;
};

TEST_F(SubsTest, RefusalsCloseTheConnection) {
  Start();
  // Each refusal has a single cause: the plain client has a grant and lacks the secure wire, while
  // the secured one asks for collections it has no grant on.
  Grant("granted-elsewhere");
  const std::string need_secure = "subscriptions need the secure wire and a node that serves them";
  {
    // A plain connection is refused even with a registry and a grant.
    testing::SessionClient plain(served_.srv->Port(), std::nullopt);
    plain.Send(sub({"granted-elsewhere"}));
    const bencode::Dict no = plain.Next();
    EXPECT_EQ(TypeOf(no), kMsgSubRefused);
    EXPECT_EQ(TextKey(no, "why"), need_secure);
    EXPECT_TRUE(plain.ClosedByServer());
  }
  {
    auto c = Secured();
    c->Send(sub({"notes", "mail"}));
    const bencode::Dict no = c->Next();
    EXPECT_EQ(TypeOf(no), kMsgSubRefused);
    EXPECT_EQ(TextKey(no, "why"),
              "no subscriber grant on notes, mail for this node — topic knowledge alone earns no firehose");
    EXPECT_TRUE(c->ClosedByServer());
  }
  EXPECT_EQ(subs_->Count(), 0);
}

TEST_F(SubsTest, WithoutARegistryEverySubIsRefused) {
  // The keys are set so that the secured client can connect; only the registry is absent, which
  // gives the same answer as a plain wire.
  served_.srv.Options.PrivSeed = serverKeys_.seed;
  served_.srv.Options.Pub = serverKeys_.pub;
  served_.Start();
  auto c = Secured();
  c->Send(sub({"notes"}));
  const bencode::Dict no = c->Next();
  EXPECT_EQ(TypeOf(no), kMsgSubRefused);
  EXPECT_EQ(TextKey(no, "why"), "subscriptions need the secure wire and a node that serves them");
}

TEST_F(SubsTest, OnlyGrantedCollectionsAreFed) {
  Start();
  Grant("notes");
  auto c = Secured();
  c->Send(sub({"notes", "mail"}));
  const bencode::Dict ok = c->Next();
  ASSERT_EQ(TypeOf(ok), kMsgSubOK);
  EXPECT_EQ(textsOf(ok, "colls"), std::vector<std::string>{"notes"});
  EXPECT_EQ(textsOf(ok, "refused"), std::vector<std::string>{"mail"});
  ASSERT_TRUE(WaitUntil([&] { return subs_->Count() == 1; }, 10s));
  EXPECT_TRUE(subs_->Wants("notes"));
  EXPECT_FALSE(subs_->Wants("mail"));
  EXPECT_NE(served_.lines.Wait("subs: " + client_.id.substr(0, 10) + "… subscribed to [notes]"), "");

  const Published none = subs_->Publish("mail", "c1", docs(0, 2));
  EXPECT_EQ(none.Queued + none.Dropped, 0);
  const Published one = subs_->Publish("notes", "c2", docs(0, 2));
  EXPECT_EQ(one.Queued, 1);
  const bencode::Dict pub = c->Next();
  EXPECT_EQ(TypeOf(pub), kMsgPub);
  EXPECT_EQ(TextKey(pub, "coll"), "notes");
  EXPECT_EQ(TextKey(pub, "commit"), "c2");
  EXPECT_EQ(IntKey(pub, "n"), 2);
  EXPECT_EQ(IntKey(pub, "total"), 2);
  EXPECT_EQ(TextKey(pub, "docs"), "[" + docs(0, 1)[0] + "," + docs(1, 2)[0] + "]");
  EXPECT_FALSE(pub.contains("gap"));
}

TEST_F(SubsTest, ACommitIsCutIntoFramesOfAThousand) {
  Start();
  Grant("notes");
  auto c = Subscribed(sub({"notes"}));
  const Published p = subs_->Publish("notes", "big", docs(0, 1001));
  EXPECT_EQ(p.Queued, 2);
  std::vector<std::int64_t> ns;
  std::int64_t next = 0;
  for (int f = 0; f < 2; ++f) {
    const bencode::Dict pub = c->Next();
    ns.push_back(IntKey(pub, "n"));
    EXPECT_EQ(IntKey(pub, "total"), 1001);
    // The running number checks order across the frame border: the first frame ends at 999 and the
    // second holds 1000.
    for (const auto& d : nlohmann::json::parse(TextKey(pub, "docs"))) EXPECT_EQ(d["i"], next++);
  }
  EXPECT_EQ(ns, (std::vector<std::int64_t>{1000, 1}));
  EXPECT_EQ(next, 1001);
}

TEST_F(SubsTest, ShardLanes) {
  Start();
  Grant("notes");
  struct Case {
    std::int64_t shard, shards;
    std::string key;
    std::int64_t total;
  } cases[] = {
      // Out of range: the whole feed, its key dropped too.
      {3, 3, "k", 6},
      {-1, 2, "", 6},
      // Keys 7 and "7" share a shard (2 of 4); the rest lack the key: shard 0.
      {2, 4, "k", 2},
      {0, 4, "k", 4},
      {1, 4, "k", 0},
  };
  const std::vector<std::string> feed{R"({"_id":"a","k":7})", R"({"_id":"b","k":"7"})", R"({"_id":"c"})",
                                      R"({"_id":"d"})",       R"({"_id":"e"})",         R"({"_id":"f"})"};
  // The totals follow from k: 7 and "7" both hash to shard 2 of 4, the four documents without k go
  // to shard 0, and shard 1 gets one empty frame. An out-of-range shard receives all six.
  for (const auto& c : cases) {
    auto s = Subscribed({{"t", kMsgSub},
                         {"colls", bencode::List{"notes"}},
                         {"shard", c.shard},
                         {"shards", c.shards},
                         {"key", c.key}});
    EXPECT_EQ(subs_->Publish("notes", "c", feed).Queued, 1);
    const bencode::Dict pub = s->Next();
    // The default of -1 tells a missing field from a true 0.
    EXPECT_EQ(IntKey(pub, "total", -1), c.total) << c.shard << " of " << c.shards;
    EXPECT_EQ(IntKey(pub, "n", -1), c.total);
    EXPECT_EQ(nlohmann::json::parse(TextKey(pub, "docs")).size(), static_cast<std::size_t>(c.total));
    // Dropping the client ends the lane. The count must reach 0 first, or the next Subscribed
    // could take the old lane for its own.
    s.reset();
    ASSERT_TRUE(WaitUntil([&] { return subs_->Count() == 0; }, 10s));
  }
}

// Frames queue without waiting: while the subscriber reads nothing, its
// queue fills and frames are dropped; the next one that fits says how many.
TEST_F(SubsTest, AFullQueueDropsAndTheNextFrameCarriesTheGap) {
  Start(1);
  Grant("notes");
  auto c = Subscribed(sub({"notes"}));
  std::vector<Published> sent;
  // Large frames until the socket and the one-frame queue are full.
  for (int i = 0; i < 200 && (sent.empty() || sent.back().Dropped == 0); ++i) {
    sent.push_back(subs_->Publish("notes", "c" + std::to_string(sent.size()), docs(i, i + 1, 1 << 20)));
  }
  ASSERT_EQ(sent.back().Dropped, 1);
  // No result is assumed for these small frames; the expected list is built from what Publish
  // returned, with each commit named by its index in sent.
  for (int i = 0; i < 3; ++i) sent.push_back(subs_->Publish("notes", "c" + std::to_string(sent.size()), docs(0, 1)));
  EXPECT_NE(served_.lines.Wait("… queue full (1 frames) on notes — dropping; it will heal by scan"), "");

  // What reaches the subscriber is exactly what was queued, each frame with
  // the drops just before it.
  std::vector<std::pair<std::string, std::int64_t>> want;
  std::int64_t gap = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Results of queued, dropped, dropped, queued would give c0 with gap 0 and c3 with gap 2.
    if (sent[i].Queued == 1) {
      want.emplace_back("c" + std::to_string(i), gap);
      gap = 0;
    } else {
      ++gap;
    }
  }
  // Drops must be left over at the end, or the check of the last frame's gap would prove nothing.
  ASSERT_GT(gap, 0);
  std::vector<std::pair<std::string, std::int64_t>> got;
  while (got.size() < want.size()) {
    const bencode::Dict pub = c->Next();
    ASSERT_EQ(TypeOf(pub), kMsgPub);
    got.emplace_back(TextKey(pub, "commit"), IntKey(pub, "gap"));
  }
  EXPECT_EQ(got, want);
  // The queue is empty now: the next frame fits and carries what was lost.
  EXPECT_EQ(subs_->Publish("notes", "last", docs(0, 1)).Queued, 1);
  const bencode::Dict last = c->Next();
  EXPECT_EQ(TextKey(last, "commit"), "last");
  EXPECT_EQ(IntKey(last, "gap"), gap);
  // And the one after it carries none.
  EXPECT_EQ(subs_->Publish("notes", "after", docs(0, 1)).Queued, 1);
  EXPECT_FALSE(c->Next().contains("gap"));
}

TEST_F(SubsTest, AWithdrawnGrantClosesTheLaneAtTheNextPublish) {
  Start();
  Grant("notes");
  auto c = Subscribed(sub({"notes"}));
  Grant("notes", false);
  // The withdrawal goes unnoticed until this call, which asks the hook again, closes the lane and
  // skips it: nothing is queued and nothing counts as dropped.
  const Published p = subs_->Publish("notes", "c", docs(0, 1));
  EXPECT_EQ(p.Queued + p.Dropped, 0);
  EXPECT_TRUE(c->ClosedByServer());
  EXPECT_NE(served_.lines.Wait("subs: " + client_.id.substr(0, 10) + "… no longer granted notes — closing"), "");
  EXPECT_NE(served_.lines.Wait("… gone (0 frame(s) dropped over its life)"), "");
  EXPECT_TRUE(WaitUntil([&] { return subs_->Count() == 0; }, 10s));
  EXPECT_FALSE(subs_->Wants("notes"));
}

TEST_F(SubsTest, AnIdleLaneOutlivesTheIdleLimit) {
  // The server's idle limit is 1 s here.
  zelt::testkit::ScopedEnv short_limit("LIRSO_SYNC_TIMEOUT", "1");
  Start();
  Grant("notes");
  auto c = Subscribed(sub({"notes"}));
  // The wait is meant to run out: no "gone" line within 2.5 s means the silent lane outlasted the
  // 1 s limit more than twice over.
  EXPECT_EQ(served_.lines.Wait("gone", 2500ms), "");
  EXPECT_EQ(subs_->Publish("notes", "late", docs(0, 1)).Queued, 1);
  EXPECT_EQ(TextKey(c->Next(), "commit"), "late");
}

TEST_F(SubsTest, ALaneHoldsAPlaceOfTheConnectionCap) {
  Start(0, 1);
  Grant("notes");
  auto c = Subscribed(sub({"notes"}));
  auto other = base::net::DialTCP("127.0.0.1", served_.srv->Port(), 5s);
  ASSERT_TRUE(other);
  (*other)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  char b;
  // The open lane takes the sole place under a cap of one. The deadline could also fail this read,
  // so the error must be end of file, which shows a closed connection and not mere silence.
  auto r = (*other)->Read(std::span(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::net::kEOF)) << r.error().Text();
}

}  // namespace
}  // namespace kestrune::sync
