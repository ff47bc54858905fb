// Delivery between real stores on loopback, over the peer servers' secured
// sessions.

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/channel/channel.h"
#include "engine/channel/secure.h"
#include "engine/keys/keys.h"
#include "engine/peersync/store_server.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::channel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits in real time, up to deadline, for cond to hold.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds deadline = 30s) {
  return zelt::testkit::WaitUntil(cond, deadline);
}

// One store with its hub, its peer server (unless told not to serve) and
// its delivery loop.
struct Node {
  Node(const std::string& dir, const std::string& name, bool serve, std::shared_ptr<base::Clock> clock = {}) {
    auto r = repo::Init(dir, "corvale", name, {.Log = {}});
    if (!r) throw std::runtime_error(r.error().Text());
    repo = std::move(*r);
    hub = Hub::New(*repo, {.Log = base::Logf([this](std::string_view l) { note(l); }), .Clock = std::move(clock)});
    if (serve) {
      auto [ctx, cancel] = base::Context::WithCancel({});
      sync::ServerHooks hooks;
      ServeChannels(hooks, hub, ctx);
      server = peersync::NewServer(*repo, 0, {}, std::move(hooks));
      cancelServe = cancel;
      if (!server->Listen()) throw std::runtime_error("no listener");
      serving = std::jthread([this] { (void)server->Serve(); });
    }
    dialer = SecureDialer(*repo);
  }
  ~Node() {
    stop();
    if (cancelServe) cancelServe();
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 10s);
    serving = {};
    hub.reset();
    (void)repo->Close();
  }
  void run() {
    auto [ctx, cancel] = base::Context::WithCancel({});
    cancelRun = cancel;
    running = std::jthread([this, ctx] { Run(ctx, hub, dialer); });
  }
  void stop() {
    if (cancelRun) cancelRun();
    running = {};
  }
  void knows(Node& other) {
    ASSERT_TRUE(repo->Peers().RememberPeer(repo::PeerInfo{.NodeID = other.id(),
                                                  .Host = "127.0.0.1",
                                                  .Port = other.server ? other.server->Port() : 0,
                                                  .Name = other.repo->Config().NodeName}));
  }
  const std::string& id() const { return repo->Config().NodeID; }
  void note(std::string_view l) {
    std::lock_guard lock(mu);
    log.emplace_back(l);
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : log) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  json outboxDoc(const std::string& ch, const std::string& msgID) {
    auto d = LakeDocs(*repo)->Get(hub->Outbox(ch), msgID);
    return d && !d->empty() ? json::parse(*d) : json();
  }

  std::unique_ptr<repo::Repo> repo;
  std::shared_ptr<Hub> hub;
  std::unique_ptr<peersync::StoreServer> server;
  std::jthread serving;
  Dialer dialer;
  base::Context::CancelFunc cancelRun, cancelServe;
  std::jthread running;
  std::mutex mu;
  std::vector<std::string> log;
};

class LoopbackTest : public ::testing::Test {
 protected:
  zelt::testkit::TempDir dir{"channel-loop"};
};

const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'j') + "\xff\xd9";

TEST_F(LoopbackTest, APushReachesTheRecipientOnce) {
  Node a(dir.Join("a"), "ann", true), b(dir.Join("b"), "ben", true);
  a.knows(b);
  b.knows(a);
  ASSERT_TRUE(a.hub->Open("ask", {"ben"}, {}));
  ASSERT_TRUE(b.hub->Open("ask", {"ann"}, {}));
  a.run();
  b.run();

  auto sent = a.hub->Send("ask", "ben", json{{"q", "what is this"}}, "", "", "",
                          {Attachment{.Name = "shot.jpg", .Data = util::Base64Encode(kJPEG)}});
  ASSERT_TRUE(sent) << sent.error().Text();
  auto got = b.hub->Wait({}, "ask", 0, 20s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 1u);
  const Message& m = got->Messages[0];
  EXPECT_EQ(m.RSeq, 1);
  EXPECT_EQ(m.From, a.id());
  ASSERT_EQ(m.Attachments.size(), 1u);
  const std::string sum = util::ToHex(keys::Sha256({kJPEG}));
  EXPECT_EQ(m.Attachments[0].SHA256, sum);
  EXPECT_EQ(util::ToHex(keys::Sha256({base::ReadFile(m.Attachments[0].Path).value_or("")})), sum);
  ASSERT_TRUE(Eventually([&] { return a.outboxDoc("ask", sent->ID).value("status", "") == "delivered"; }));
  EXPECT_TRUE(a.outboxDoc("ask", sent->ID)["delivered_ts"].is_number());

  // Sent again by id: the stored message, nothing more at the recipient.
  auto again = a.hub->Send("ask", "ben", json("again"), "", "", sent->ID, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Seq, 1);
  EXPECT_TRUE(b.hub->Wait({}, "ask", 1, 0ms)->Messages.empty());
  EXPECT_TRUE(a.hub->Queued("ask").empty());
}

TEST_F(LoopbackTest, ABurstArrivesOnceEachInOrder) {
  Node a(dir.Join("a"), "ann", true), b(dir.Join("b"), "ben", true);
  a.knows(b);
  b.knows(a);
  ASSERT_TRUE(a.hub->Open("ask", {"ben"}, {}));
  ASSERT_TRUE(b.hub->Open("ask", {"ann"}, {}));
  // The burst enters the outbox in one write, as a thousand sends would
  // leave it; the hub finds it there when it first looks at the channel.
  constexpr int kBurst = 1000;
  json docs = json::array();
  for (int i = 1; i <= kBurst; ++i) {
    docs.push_back(messageDoc(Message{.ID = fmt::format("{:024x}", i), .Channel = "ask", .From = a.id(),
                                      .FromName = "ann", .To = b.id(), .Body = json(i), .TS = 1, .Seq = i,
                                      .Status = "queued"}));
  }
  ASSERT_TRUE(LakeDocs(*a.repo)->Put(a.hub->Outbox("ask"), docs));
  a.run();
  b.run();
  std::vector<Message> got;
  std::int64_t cursor = 0;
  while (got.size() < kBurst) {
    auto w = b.hub->Wait({}, "ask", cursor, 20s);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_FALSE(w->Messages.empty()) << "after " << got.size();
    cursor = w->Cursor;
    got.insert(got.end(), w->Messages.begin(), w->Messages.end());
  }
  ASSERT_EQ(got.size(), std::size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(got[i].RSeq, i + 1);
    EXPECT_EQ(got[i].Seq, i + 1);
  }
  EXPECT_TRUE(b.hub->Wait({}, "ask", cursor, 0ms)->Messages.empty());
}

TEST_F(LoopbackTest, AHubWithoutAServerCollects) {
  Node a(dir.Join("a"), "ann", true);
  auto clock = std::make_shared<base::ManualClock>();
  Node c(dir.Join("c"), "cal", false, clock);
  c.knows(a);
  a.knows(c);
  ASSERT_TRUE(a.hub->Open("ask", {"cal"}, {}));
  ASSERT_TRUE(c.hub->Open("ask", {"ann"}, {"ann"}));
  a.run();
  c.run();

  auto first = a.hub->Send("ask", "cal", json("one"), "", "", "", {});
  ASSERT_TRUE(first);
  auto got = c.hub->Wait({}, "ask", 0, 25s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), 1u);
  // The collector's next long-poll names its cursor, which settles the message.
  ASSERT_TRUE(Eventually([&] { return a.outboxDoc("ask", first->ID).value("status", "") == "delivered"; }));

  // With nowhere to store its attachment the message stays pending at the
  // holder, and comes once the collector can store it.
  const std::string files = c.repo->Root() + "/channel-files";
  fs::remove_all(files);
  ASSERT_TRUE(base::WriteFile(files, "in the way"));
  auto second = a.hub->Send("ask", "cal", json("two"), "", "", "",
                            {Attachment{.Name = "shot.jpg", .Data = util::Base64Encode(kJPEG)}});
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(Eventually([&] { return c.logged("mail from " + a.id().substr(0, 12) + " refused here"); }));
  ASSERT_TRUE(clock->WaitForSleepers(2, 10s));
  EXPECT_EQ(a.hub->Queued("ask")[c.id()].size(), 1u);
  fs::remove(files);
  clock->Advance(10s);
  got = c.hub->Wait({}, "ask", 1, 25s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].ID, second->ID);
  ASSERT_TRUE(Eventually([&] { return a.hub->Queued("ask").empty(); }));
}

}  // namespace
}  // namespace kestrune::channel
