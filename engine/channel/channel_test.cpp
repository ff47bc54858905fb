#include "engine/channel/channel.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "engine/keys/keys.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"

namespace kestrune::channel {
namespace {

using json = nlohmann::json;

const std::string kPeerA = "abcdef01" + std::string(56, '1');
const std::string kPeerB = "abcdef01" + std::string(56, '2');
const std::string kPeerC = "c0ffee00" + std::string(56, '3');

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir.Join("lib"), "corvale", "alpha", {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    repo = std::move(*r);
    for (auto [id, name] : {std::pair{kPeerA, "bee"}, {kPeerB, "wasp"}, {kPeerC, "moth"}}) {
      ASSERT_TRUE(repo->Peers().RememberPeer(repo::PeerInfo{.NodeID = id, .Host = "127.0.0.1", .Port = 9, .Name = name}));
    }
    hub = Hub::New(*repo);
  }
  void TearDown() override {
    hub.reset();
    (void)repo->Close();
  }

  // A message from peer into channel ch of this node.
  Message From(const std::string& peer, const std::string& ch, const std::string& id, std::int64_t seq) {
    return Message{.ID = id, .Channel = ch, .From = peer, .To = repo->Config().NodeID, .Body = json{{"n", seq}},
                   .TS = 1, .Seq = seq, .Status = "queued"};
  }

  zelt::testkit::TempDir dir{"channel-hub"};
  std::unique_ptr<repo::Repo> repo;
  std::shared_ptr<Hub> hub;
};

TEST_F(HubTest, ResolveNamesNodes) {
  const auto& me = repo->Config();
  struct {
    std::string who;
    std::string id, name, error;
  } cases[] = {
      {"alpha", me.NodeID, "alpha", ""},
      {me.NodeID.substr(0, 8), me.NodeID, "alpha", ""},
      {"  moth ", kPeerC, "moth", ""},
      {"c0ffee00", kPeerC, "moth", ""},
      {kPeerA, kPeerA, "bee", ""},
      {std::string(64, 'e'), std::string(64, 'e'), "", ""},
      {"abcdef01", "", "", "\"abcdef01\" is 2 different peers; use a node id"},
      {"abcdef0", "", "",
       "no peer called \"abcdef0\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
      {"", "", "", "no node named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto got = hub->Resolve(c.who);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, c.id);
    EXPECT_EQ(got->second, c.name);
  }
}

TEST_F(HubTest, OpenAndTheStateFile) {
  ASSERT_TRUE(hub->Open("ask", {"bee", "any", "nobody-at-all"}, {"moth"}));
  EXPECT_EQ(hub->Channels()["ask"].From, std::vector<std::string>{"any"});
  EXPECT_EQ(hub->Channels()["ask"].CollectFrom, std::vector<std::string>{kPeerC});
  auto failed = hub->Open("two", {"nobody-at-all", "any"}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("no peer called \"nobody-at-all\""));
  EXPECT_EQ(hub->Open("two", {}, {}).error().Text(), "say who may send here: node ids or names, or 'any'");
  EXPECT_EQ(hub->Open("_x", {"any"}, {}).error().Text(),
            "channel name \"_x\": lower-case letters, digits, - and _, at most 48");

  const std::string state = repo->Root() + "/channels.json";
  EXPECT_TRUE(zelt::testkit::OwnerOnly(state));
  EXPECT_EQ(*base::ReadFile(state),
            "{\n \"channels\": {\n  \"ask\": {\n   \"from\": [\n    \"any\"\n   ],\n   \"collect_from\": [\n    \"" +
                kPeerC + "\"\n   ]\n  }\n }\n}");
  hub->setPulled("ask", kPeerC, 7);
  hub->setPulled("ask", kPeerC, 3);  // never lowered
  auto again = Hub::New(*repo);
  EXPECT_EQ(again->Channels()["ask"].CollectFrom, std::vector<std::string>{kPeerC});
  EXPECT_EQ(again->pulled("ask", kPeerC), 7);
  again->Close("ask");
  EXPECT_TRUE(again->Channels().empty());
  EXPECT_EQ(again->pulled("ask", kPeerC), 7);
}

// The library's collections, but for one outbox said to hold 100,001 queued
// messages to a peer, numbered from 1: what the hub asks of it is kept, and
// only the first few of what it may take are made, so that the test stays
// quick.
class FullOutbox final : public Docs {
 public:
  static constexpr std::int64_t kHeld = 100001, kMade = 3;
  struct Asked {
    json filter;
    std::string sort;
    bool desc = false;
    std::int64_t limit = 0;
  };

  FullOutbox(repo::Repo& r, std::string outbox, std::string to, std::vector<Asked>& asked)
      : lake_(LakeDocs(r)), outbox_(std::move(outbox)), to_(std::move(to)), asked_(asked) {}
  base::Result<void> Put(const std::string& c, const json& docs) override { return lake_->Put(c, docs); }
  base::Result<std::string> Get(const std::string& c, const std::string& id) override { return lake_->Get(c, id); }
  base::Result<std::vector<std::string>> Find(const std::string& c, const json& filter, const std::string& sort,
                                              bool desc, std::int64_t limit) override {
    if (c != outbox_) return lake_->Find(c, filter, sort, desc, limit);
    asked_.push_back({filter, sort, desc, limit});
    const std::int64_t n = std::min({limit > 0 ? limit : kHeld, kHeld, kMade});
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(Doc(desc ? kHeld - i : 1 + i));
    return out;
  }
  base::Result<void> Update(const std::string& c, const std::vector<std::string>& ids, const json& set) override {
    return lake_->Update(c, ids, set);
  }

 private:
  std::string Doc(std::int64_t seq) const {
    return json{{"_id", "m" + std::to_string(seq)}, {"channel", "ask"}, {"from", "x"}, {"to", to_},
                {"body", seq},  {"ts", 1},       {"seq", seq},    {"status", "queued"}}
        .dump();
  }
  std::unique_ptr<Docs> lake_;
  std::string outbox_, to_;
  std::vector<Asked>& asked_;
};

TEST_F(HubTest, AtMostAHundredThousandPendingAreLoaded) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  std::vector<FullOutbox::Asked> asked;
  auto full = Hub::New(*repo, {.Docs = std::make_unique<FullOutbox>(*repo, hub->Outbox("ask"), kPeerA, asked)});
  auto queued = full->Queued("ask")[kPeerA];
  // The pending list is read oldest first, cut at 100,000 by the store.
  auto pending = std::find_if(asked.begin(), asked.end(),
                              [](const FullOutbox::Asked& a) { return a.filter == json{{"status", "queued"}}; });
  ASSERT_NE(pending, asked.end());
  EXPECT_EQ(pending->sort, "seq");
  EXPECT_FALSE(pending->desc);
  EXPECT_EQ(pending->limit, 100000);
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(FullOutbox::kMade));
  EXPECT_EQ(queued.front().Seq, 1);
  EXPECT_EQ(queued.back().Seq, FullOutbox::kMade);
  // The counters come from the newest number held, past the loaded ones.
  auto sent = full->Send("ask", "bee", json(1), "", "", "", {});
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Seq, FullOutbox::kHeld + 1);
}

TEST_F(HubTest, SendNumbersStoresAndRepeatsById) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  EXPECT_EQ(hub->Send("nope", "bee", json(1), "", "", "", {}).error().Text(),
            "channel \"nope\" is not open on this node: kestrune channel open nope --from <node|any>");
  EXPECT_EQ(hub->Send("ask", "alpha", json(1), "", "", "", {}).error().Text(),
            "that is this node: a message goes to another node");

  auto first = hub->Send("ask", "bee", json{{"q", "hi"}}, "t", "", "m1", {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->Status, "queued");
  EXPECT_EQ(first->To, kPeerA);
  auto again = hub->Send("ask", "bee", json("other"), "", "", "m1", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Seq, 1);
  EXPECT_EQ(again->Body, (json{{"q", "hi"}}));

  auto bad = hub->Send("ask", "bee", json(1), "", "", "", {Attachment{.Name = "x", .Type = "png", .Data = "AA=="}});
  ASSERT_FALSE(bad);
  auto next = hub->Send("ask", "moth", json(2), "", "", "", {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Seq, 2);  // the failed send used no number
  EXPECT_EQ(next->ID.size(), 24u);

  auto queued = hub->Queued("ask");
  ASSERT_EQ(queued[kPeerA].size(), 1u);
  ASSERT_EQ(queued[kPeerC].size(), 1u);
  // A fresh hub finds the counters and the pending list in the outbox.
  auto reloaded = Hub::New(*repo);
  EXPECT_EQ(reloaded->Queued("ask")[kPeerC].front().ID, next->ID);
  EXPECT_EQ(reloaded->Send("ask", "bee", json(3), "", "", "", {})->Seq, 3);
}

TEST_F(HubTest, AcceptDropsDuplicatesAndChecksTheSender) {
  EXPECT_EQ(hub->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m1", 1)}).error().Text(),
            "channel \"ask\" is not open on alpha");
  ASSERT_TRUE(hub->Open("ask", {"bee"}, {}));
  EXPECT_EQ(hub->Accept(kPeerC, "ask", {From(kPeerC, "ask", "m1", 1)}).error().Text(),
            "channel \"ask\" on alpha does not accept messages from c0ffee003333");

  // A message naming another sender, recipient or channel is skipped.
  Message forged = From(kPeerC, "ask", "f1", 1);
  Message elsewhere = From(kPeerA, "other", "f2", 1);
  auto acked = hub->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m1", 1), forged, elsewhere, From(kPeerA, "ask", "m2", 2)});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(*acked, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(hub->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m2", 2)}).value(), std::vector<std::string>{"m2"});

  // A fresh hub takes the sender's highest stored seq; an id below it that the
  // inbox lacks is still new.
  auto fresh = Hub::New(*repo);
  auto again = fresh->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m1", 1), From(kPeerA, "ask", "late", 1)});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"m1", "late"}));
  auto waited = fresh->Wait({}, "ask", 0, std::chrono::milliseconds(0));
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->Messages.size(), 3u);
  EXPECT_EQ(waited->Messages.back().ID, "late");
  EXPECT_EQ(waited->Messages.back().RSeq, 3);
  EXPECT_EQ(waited->Cursor, 3);
  EXPECT_TRUE(waited->Messages.back().Status.empty());

  // Attachments that fail to store fail the message; alone, the call fails.
  Message withBad = From(kPeerA, "ask", "m9", 9);
  withBad.Attachments = {Attachment{.Name = "x", .SHA256 = std::string(64, 'f')}};
  auto refused = fresh->Accept(kPeerA, "ask", {withBad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "message m9: attachment \"x\" came without its bytes");
}

TEST_F(HubTest, WaitLongPollsTheInbox) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  EXPECT_EQ(hub->Wait({}, "nope", 5, std::chrono::milliseconds(0)).error().Text(),
            "channel \"nope\" is not open on this node");
  ASSERT_TRUE(hub->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m1", 1)}));
  auto now = hub->Wait({}, "ask", -1, std::chrono::seconds(30));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Messages.empty());
  EXPECT_EQ(now->Cursor, 1);

  auto later = std::async(std::launch::async, [&] { return hub->Wait({}, "ask", 1, std::chrono::seconds(30)); });
  ASSERT_TRUE(hub->Accept(kPeerA, "ask", {From(kPeerA, "ask", "m2", 2)}));
  auto got = later.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].ID, "m2");
  EXPECT_EQ(got->Cursor, 2);

  auto [ctx, cancel] = base::Context::WithCancel({});
  auto gone = std::async(std::launch::async, [&, c = ctx] { return hub->Wait(c, "ask", 2, std::chrono::seconds(30)); });
  cancel();
  EXPECT_EQ(gone.get()->Cursor, 2);
}

TEST_F(HubTest, AnOldCursorReadsTheInboxPastTheRing) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  std::vector<Message> many;
  for (int i = 1; i <= 600; ++i) many.push_back(From(kPeerA, "ask", "m" + std::to_string(i), i));
  ASSERT_TRUE(hub->Accept(kPeerA, "ask", many));
  auto old = hub->Wait({}, "ask", 10, std::chrono::milliseconds(0));
  ASSERT_TRUE(old) << old.error().Text();
  ASSERT_EQ(old->Messages.size(), 200u);
  for (std::size_t i = 0; i < old->Messages.size(); ++i) EXPECT_EQ(old->Messages[i].RSeq, 11 + std::int64_t(i));
  EXPECT_EQ(old->Cursor, 210);
  auto recent = hub->Wait({}, "ask", 590, std::chrono::milliseconds(0));
  ASSERT_EQ(recent->Messages.size(), 10u);
  EXPECT_EQ(recent->Messages.front().ID, "m591");
}

TEST_F(HubTest, HeldSettlesByCursorAndRecordsOnFlush) {
  ASSERT_TRUE(hub->Open("ask", {"moth"}, {}));
  auto refused = hub->Held({}, kPeerA, "ask", 0, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.error().Text(), "channel \"ask\" on alpha is not open to abcdef011111");
  EXPECT_TRUE(hub->collects(kPeerA));  // noted before the check
  auto m1 = hub->Send("ask", "moth", json(1), "", "", "", {});
  auto m2 = hub->Send("ask", "moth", json(2), "", "", "", {});
  auto held = hub->Held({}, kPeerC, "ask", 0, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  // The cursor 1 acknowledges the first.
  held = hub->Held({}, kPeerC, "ask", 1, std::chrono::milliseconds(0));
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().ID, m2->ID);
  EXPECT_EQ(hub->Queued("ask")[kPeerC].size(), 1u);
  hub->Flush();
  auto stored = Hub::New(*repo)->Send("ask", "moth", json(0), "", "", m1->ID, {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "delivered");
  EXPECT_EQ(Hub::New(*repo)->Queued("ask")[kPeerC].size(), 1u);
}

TEST_F(HubTest, LoadCutsBatchesAndFailsGoneFiles) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  // Stored copies written beforehand, so the sends go without their bytes.
  auto stored = [&](std::string bytes, std::string name) {
    Attachment a{.Name = std::move(name), .Type = "application/octet-stream",
                 .SHA256 = util::ToHex(keys::Sha256({bytes}))};
    EXPECT_TRUE(base::MkdirAll(repo->Root() + "/channel-files", 0700));
    EXPECT_TRUE(base::WriteFile(hub->files().FilePath(a), bytes, 0600));
    return a;
  };
  const std::string ten(10 << 20, 'x');
  auto big1 = hub->Send("ask", "bee", json(1), "", "", "", {stored(ten, "a.bin")});
  ASSERT_TRUE(big1) << big1.error().Text();
  auto big2 = hub->Send("ask", "bee", json(2), "", "", "", {stored(ten + "y", "b.bin")});
  ASSERT_TRUE(big2);
  auto small = hub->Send("ask", "bee", json(3), "", "", "", {});
  auto pending = hub->Queued("ask")[kPeerA];
  auto batch = hub->load("ask", pending);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].ID, big1->ID);
  EXPECT_EQ(batch[0].Attachments[0].Data, util::Base64Encode(ten));

  std::vector<std::string> lines;
  auto logged = Hub::New(*repo, {.Log = base::Logf([&](std::string_view l) { lines.emplace_back(l); })});
  ASSERT_EQ(::unlink(logged->files().FilePath(big1->Attachments[0]).c_str()), 0);
  // A message without attachments always joins the batch.
  auto rest = logged->load("ask", logged->Queued("ask")[kPeerA]);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].ID, big2->ID);
  EXPECT_EQ(rest[1].ID, small->ID);
  EXPECT_EQ(logged->Queued("ask")[kPeerA].size(), 2u);  // the gone one is settled
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("channel ask: message " + big1->ID.substr(0, 12) +
                                   " cannot be delivered, its attachment \"a.bin\" is gone from this node: "))
      << lines[0];
  logged->Flush();
  auto failed = Hub::New(*repo)->Send("ask", "bee", json(0), "", "", big1->ID, {});
  EXPECT_EQ(failed->Status, "failed");
}

}  // namespace
}  // namespace kestrune::channel
