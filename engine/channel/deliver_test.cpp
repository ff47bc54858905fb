#include "engine/channel/deliver.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/channel/channel.h"
#include "engine/channel/deliver_internal.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "tests/support/temp_dir.h"

namespace kestrune::channel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBee = "abcdef01" + std::string(56, '1');

// What the fake peer does with the next put: acknowledge every message,
// refuse, or drop the connection.
enum class Outcome { Ack, Refuse, Drop };

struct Script {
  std::mutex mu;
  std::deque<Outcome> next;  // Ack once it runs out
  int opens = 0;
  int closes = 0;
  std::vector<std::size_t> batches;  // messages per put
  std::vector<std::chrono::milliseconds> timeouts;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(Script& s) : s_(s) {}
  base::Result<std::string> ChanPut(const std::string&, std::string msgs,
                                    std::chrono::milliseconds timeout) override {
    std::lock_guard lock(s_.mu);
    auto parsed = json::parse(msgs);
    s_.batches.push_back(parsed.size());
    s_.timeouts.push_back(timeout);
    Outcome o = Outcome::Ack;
    if (!s_.next.empty()) {
      o = s_.next.front();
      s_.next.pop_front();
    }
    if (o == Outcome::Refuse) return std::unexpected(base::Error("channel \"ask\" is not open on bee", kChanRefused));
    if (o == Outcome::Drop) return base::Errorf("connection reset by peer");
    json ids = json::array();
    for (const auto& m : parsed) ids.push_back(m["_id"]);
    return ids.dump();
  }
  base::Result<std::string> ChanWait(const std::string&, std::int64_t, std::chrono::milliseconds) override {
    return base::Errorf("not scripted");
  }
  void Close() override {
    std::lock_guard lock(s_.mu);
    ++s_.closes;
  }

 private:
  Script& s_;
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir.Join("lib"), "corvale", "alpha", {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    repo = std::move(*r);
    ASSERT_TRUE(repo->Peers().RememberPeer(repo::PeerInfo{.NodeID = kBee, .Host = "127.0.0.1", .Port = 9, .Name = "bee"}));
    hub = Hub::New(*repo, {.Log = base::Logf([this](std::string_view l) { lines.emplace_back(l); }), .Clock = clock});
    ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
    ASSERT_TRUE(hub->Open("other", {"any"}, {}));
    dialer.Open = [this](const std::string&, int, const std::string& peer,
                         std::chrono::milliseconds) -> base::Result<std::unique_ptr<Session>> {
      EXPECT_EQ(peer, kBee);
      std::lock_guard lock(script.mu);
      ++script.opens;
      return std::make_unique<FakeSession>(script);
    };
    pusher = std::make_unique<detail::Pusher>(*hub, dialer);
  }
  void TearDown() override {
    pusher.reset();
    hub.reset();
    (void)repo->Close();
  }

  Message send(const std::string& ch = "ask", std::vector<Attachment> atts = {}) {
    auto m = hub->Send(ch, "bee", json("hello"), "", "", "", std::move(atts));
    EXPECT_TRUE(m) << m.error().Text();
    return m.value_or(Message{});
  }
  std::size_t puts() {
    std::lock_guard lock(script.mu);
    return script.batches.size();
  }
  std::size_t pending(const std::string& ch = "ask") { return hub->Queued(ch)[kBee].size(); }
  // The outbox document of a message as a fresh hub reads it.
  Message stored(const Message& m) {
    return Hub::New(*repo)->Send(m.Channel, "bee", json(nullptr), "", "", m.ID, {}).value_or(Message{});
  }

  zelt::testkit::TempDir dir{"channel-push"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<repo::Repo> repo;
  std::shared_ptr<Hub> hub;
  std::vector<std::string> lines;
  Script script;
  Dialer dialer;
  std::unique_ptr<detail::Pusher> pusher;
};

TEST_F(PushTest, BacksOffAfterFailuresAndLogsOnce) {
  script.next = {Outcome::Drop, Outcome::Drop, Outcome::Drop};
  send();
  // (advance before the pass, puts expected after it)
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t puts;
  } steps[] = {{0ms, 1}, {999ms, 1}, {1ms, 2}, {1999ms, 2}, {1ms, 3}, {3999ms, 3}, {1ms, 4}, {0ms, 4}};
  for (const auto& s : steps) {
    clock->Advance(s.advance);
    pusher->Pass();
    EXPECT_EQ(puts(), s.puts) << "after " << s.advance.count() << " ms more";
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "channel ask: 1 message(s) for abcdef011111 wait: connection reset by peer");
  EXPECT_EQ(lines[1], "channel ask: abcdef011111 is reachable again");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(PushTest, ARecipientThatCollectsIsNotPushedTo) {
  send();
  (void)hub->Held({}, kBee, "other", 0, 0ms);  // a long poll on another channel
  pusher->Pass();
  clock->Advance(119s);
  pusher->Pass();
  EXPECT_EQ(puts(), 0u);
  clock->Advance(1s);
  pusher->Pass();
  EXPECT_EQ(puts(), 1u);
}

TEST_F(PushTest, SessionsAreKeptReplacedAndRetried) {
  // A refusal keeps the session open and in the table.
  script.next = {Outcome::Refuse};
  send();
  pusher->Pass();
  EXPECT_TRUE(pusher->HasSession(kBee));
  EXPECT_EQ(script.opens, 1);
  EXPECT_EQ(script.closes, 0);
  clock->Advance(1s);
  pusher->Pass();
  EXPECT_EQ(script.opens, 1);
  EXPECT_EQ(pending(), 0u);

  // A reused session that fails is retried once, on a fresh one.
  script.next = {Outcome::Drop};
  send();
  pusher->Pass();
  EXPECT_EQ(puts(), 4u);
  EXPECT_EQ(script.opens, 2);
  EXPECT_EQ(pending(), 0u);

  // A fresh session that fails is not retried.
  script.next = {Outcome::Drop, Outcome::Drop};
  send();
  pusher->Pass();  // the reused one drops, the fresh one drops too
  EXPECT_EQ(puts(), 6u);
  EXPECT_EQ(script.opens, 3);
  EXPECT_FALSE(pusher->HasSession(kBee));
  clock->Advance(1s);
  pusher->Pass();
  EXPECT_EQ(script.opens, 4);

  // Idle for 41 s: replaced before the put.
  clock->Advance(41s);
  send();
  pusher->Pass();
  EXPECT_EQ(script.opens, 5);
  EXPECT_EQ(script.closes, 4);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(PushTest, BatchesAndTheirReplyTime) {
  EXPECT_EQ(detail::putTimeout(1'000'000), 35s);
  EXPECT_EQ(detail::putTimeout(65'535), 20s);

  send();
  pusher->Pass();
  ASSERT_EQ(script.timeouts.size(), 1u);
  EXPECT_EQ(script.timeouts[0], 20s);
}

TEST_F(PushTest, GoneFilesFailAndMarksAreWrittenOnFlush) {
  auto a = hub->files().keep({Attachment{.Name = "n.txt", .Data = "bm90ZXM="}});
  ASSERT_TRUE(a);
  Message gone = send("ask", *a);
  Message fine = send();
  ASSERT_EQ(::unlink(hub->files().FilePath(a->front()).c_str()), 0);
  auto woken = hub->outSignal();
  pusher->Pass();
  EXPECT_TRUE(woken->Closed());  // the batch came out short and whole: the rest goes at once
  pusher->Pass();
  EXPECT_EQ(script.batches, std::vector<std::size_t>{1});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("channel ask: message " + gone.ID.substr(0, 12) + " cannot be delivered"));

  hub->Flush();
  auto docs = LakeDocs(*repo);
  auto g = json::parse(docs->Get(hub->Outbox("ask"), gone.ID).value());
  auto f = json::parse(docs->Get(hub->Outbox("ask"), fine.ID).value());
  EXPECT_EQ(g["status"], "failed");
  EXPECT_EQ(g["error"], "an attachment's bytes are gone from the sending node");
  EXPECT_EQ(f["status"], "delivered");
  EXPECT_TRUE(f["delivered_ts"].is_number());
}

}  // namespace
}  // namespace kestrune::channel
