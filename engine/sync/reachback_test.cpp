#include "engine/sync/reachback.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/manual_clock.h"
#include "engine/sync/round.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/served.h"
#include "engine/sync/testing/session_client.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/wait.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::WaitUntil;

// The probes' dial: which addresses it was asked for, what each gives, and
// a gate that holds every dial until it opens.
class Dials {
 public:
  base::Result<void> Dial(const std::string& host, int port) {
    const std::string at = host + ":" + std::to_string(port);
    std::unique_lock lock(mu_);
    asked_.push_back(at);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    if (dialable_.contains(at)) return base::Ok();
    return base::Errorf("dial tcp {}: connection refused", at);
  }
  void Dialable(const std::string& at) {
    std::lock_guard lock(mu_);
    dialable_.insert(at);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool WaitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }

 private:
  std::mutex mu_;  // guards every field
  std::condition_variable cv_;
  std::vector<std::string> asked_;
  std::set<std::string> dialable_;
  bool open_ = true;
};

HelloInfo helloFrom(const std::string& node, const std::string& host) {
  HelloInfo h;
  h.NodeID = node;
  h.Host = host;
  return h;
}

class ReachbackTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // A probe held at the gate would keep the prober from going.
  void TearDown() override {
    dials_.Release();
    rb_.reset();
  }
  void Make(std::size_t max_nodes = kReachbackNodes) {
    rb_ = std::make_unique<Reachback>(ReachbackOptions{
        .Address = [this](const std::string& node) {
          std::lock_guard lock(mu_);
          auto it = addresses_.find(node);
          return it == addresses_.end() ? std::pair<std::string, int>{} : it->second;
        },
        .Dial = [this](const std::string& host, int port, std::chrono::nanoseconds) { return dials_.Dial(host, port); },
        .Log = lines_.Log(),
        .Clock = clock_,
        .MaxNodes = max_nodes});
  }
  // Waits until the node has a verdict; the verdict (true: wants a reverse channel).
  std::optional<bool> Settled(const std::string& node) {
    EXPECT_TRUE(WaitUntil([&] { return rb_->WantsReverse(node).has_value(); }, 10s)) << node;
    return rb_->WantsReverse(node);
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  Dials dials_;
  testing::Lines lines_;
  std::mutex mu_;  // guards addresses_
  std::map<std::string, std::pair<std::string, int>> addresses_;
  std::unique_ptr<Reachback> rb_;
};

TEST_F(ReachbackTest, AHelloWithoutAnAddressIsNotDialableAtOnce) {
  rb_->Note(helloFrom("node-aaaaaaaaaa", "10.0.0.1"));
  EXPECT_EQ(rb_->WantsReverse("node-aaaaaaaaaa"), true);
  EXPECT_TRUE(dials_.Asked().empty());
  EXPECT_EQ(lines_.Wait("", 0ms), "reachback: node-aaaaa… named no address to dial back");
  // Already not dialable: said once.
  rb_->Note(helloFrom("node-aaaaaaaaaa", "10.0.0.1"));
  EXPECT_EQ(lines_.All().size(), 1u);
  EXPECT_EQ(rb_->Verdicts(), (std::map<std::string, bool>{{"node-aaaaaaaaaa", false}}));
  // No id, no state.
  rb_->Note(helloFrom("", "10.0.0.1"));
  EXPECT_EQ(rb_->Verdicts().size(), 1u);
}

// Only the host a hello came from is ever dialled, unless the local hook
// names an address.
TEST_F(ReachbackTest, TheCandidateIsTheGreetingHost) {
  struct Case {
    const char* name;
    std::string addr;
    std::int64_t aport, port, lport;
    std::pair<std::string, int> hook;
    std::string want;  // "" for no dial
  } cases[] = {
      {"advertised port at the greeting host", "10.9.9.9", 7100, 7000, 7200, {}, "10.0.0.1:7100"},
      {"a port without an address is not advertised", "", 7100, 7000, 0, {}, "10.0.0.1:7000"},
      {"the hook before the hello's ports", "", 0, 7000, 0, {"hub.local", 9000}, "hub.local:9000"},
      {"a hook without a host gives nothing", "", 0, 7000, 0, {"", 9000}, "10.0.0.1:7000"},
      {"the listening port last", "10.9.9.9", 0, 0, 7200, {}, "10.0.0.1:7200"},
      {"nothing at all", "10.9.9.9", 0, 0, 0, {"hub.local", 0}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string node = "node-" + std::to_string(n++);
    {
      std::lock_guard lock(mu_);
      addresses_[node] = c.hook;
    }
    HelloInfo h = helloFrom(node, "10.0.0.1");
    h.Addr = c.addr;
    h.AddrPort = c.aport;
    h.Port = c.port;
    h.ListenPort = c.lport;
    const std::size_t before = dials_.Asked().size();
    rb_->Note(h);
    EXPECT_EQ(Settled(node), true) << c.name;
    const auto asked = dials_.Asked();
    if (c.want.empty()) {
      EXPECT_EQ(asked.size(), before) << c.name;
    } else {
      ASSERT_EQ(asked.size(), before + 1) << c.name;
      EXPECT_EQ(asked.back(), c.want) << c.name;
    }
  }
}

TEST_F(ReachbackTest, AChangedAddressDropsTheVerdictUntilItsProbeEnds) {
  HelloInfo h = helloFrom("node-b", "10.0.0.2");
  h.Port = 7000;
  dials_.Dialable("10.0.0.2:7000");
  rb_->Note(h);
  EXPECT_EQ(Settled("node-b"), false);
  EXPECT_NE(lines_.Wait("reachback: node-b… is dialable at 10.0.0.2:7000"), "");

  dials_.Hold();
  h.Port = 7001;
  rb_->Note(h);
  ASSERT_TRUE(dials_.WaitAsked(2));
  EXPECT_EQ(rb_->WantsReverse("node-b"), std::nullopt);
  // A hello while the probe runs starts none.
  rb_->Note(h);
  dials_.Release();
  EXPECT_EQ(Settled("node-b"), true);
  EXPECT_NE(lines_.Wait("reachback: cannot dial node-b… at 10.0.0.2:7001 (dial tcp 10.0.0.2:7001: connection refused) "
                        "— it needs a reverse channel"),
            "");
  EXPECT_EQ(dials_.Asked().size(), 2u);
  // A later hello without an address keeps probing the last one.
  clock_->Advance(kNotDialableWindow);
  rb_->Note(helloFrom("node-b", "10.0.0.2"));
  ASSERT_TRUE(dials_.WaitAsked(3));
  EXPECT_EQ(dials_.Asked().back(), "10.0.0.2:7001");
}

// A verdict is renewed at a hello only once past its window.
TEST_F(ReachbackTest, VerdictWindows) {
  struct Case {
    bool dialable;
    std::chrono::seconds after;
    bool probed_again;
  } cases[] = {
      {true, 10min - 1s, false},
      {true, 10min, true},
      {false, 2min - 1s, false},
      {false, 2min, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string node = "node-w" + std::to_string(n);
    HelloInfo h = helloFrom(node, "10.0.1.1");
    h.Port = 7000 + n++;
    if (c.dialable) dials_.Dialable("10.0.1.1:" + std::to_string(h.Port));
    rb_->Note(h);
    EXPECT_EQ(Settled(node), !c.dialable);
    const std::size_t before = dials_.Asked().size();
    clock_->Advance(c.after);
    rb_->Note(h);
    if (c.probed_again) {
      EXPECT_TRUE(dials_.WaitAsked(before + 1)) << node;
    } else {
      EXPECT_EQ(dials_.Asked().size(), before) << node;
    }
    EXPECT_EQ(rb_->WantsReverse(node), !c.dialable) << node;
  }
  // Once the probes have ended: the same verdict again is not said again.
  rb_.reset();
  EXPECT_EQ(lines_.All().size(), 4u);
}

// Any hello can name a fresh id: the oldest verdict makes room, while a
// probe still running keeps its state.
TEST_F(ReachbackTest, TheStatesAreBounded) {
  Make(2);
  dials_.Hold();
  HelloInfo probing = helloFrom("node-p", "10.0.2.1");
  probing.Port = 7000;
  dials_.Dialable("10.0.2.1:7000");
  rb_->Note(probing);
  ASSERT_TRUE(dials_.WaitAsked(1));
  rb_->Note(helloFrom("node-old", "10.0.2.2"));
  clock_->Advance(1s);
  rb_->Note(helloFrom("node-new", "10.0.2.3"));
  EXPECT_EQ(rb_->Verdicts(), (std::map<std::string, bool>{{"node-new", false}}));
  dials_.Release();
  EXPECT_EQ(Settled("node-p"), false);
  EXPECT_EQ(rb_->Verdicts(), (std::map<std::string, bool>{{"node-new", false}, {"node-p", true}}));
}

// A server with a prober over a real session.
class ReachbackSessionTest : public ::testing::Test {
 protected:
  void Start(ReachbackOptions o) {
    o.Log = served_.lines.Log();
    rb_ = std::make_shared<Reachback>(std::move(o));
    served_.srv.Hooks.Reachback = rb_;
    served_.srv.Hooks.OnHello = [](const HelloInfo&) {};
    served_.Start();
  }
  testing::Served served_;
  std::shared_ptr<Reachback> rb_;
};

TEST_F(ReachbackSessionTest, AHelloWithoutAnAddressIsAnsweredWithRevwant) {
  Start({});
  testing::SessionClient c(served_.srv->Port(), std::nullopt);
  c.Send({{"t", kMsgHello}, {"node", "client-node-1"}, {"name", "c"}});
  c.Send({{"t", kMsgShape}});
  const bencode::Dict rev = c.Next();
  EXPECT_EQ(TypeOf(rev), kMsgRevWant);
  EXPECT_EQ(IntKey(rev, "want", -1), 1);
  EXPECT_EQ(TypeOf(c.Next()), kMsgShape);
}

// A loopback listener on one address only, that counts nothing but holds
// what it accepts in its backlog.
class BoundListener {
 public:
  BoundListener(const std::string& ip, int port)
      : fd_(zelt::testkit::ListenOn(ip, static_cast<std::uint16_t>(port), port_)) {}
  ~BoundListener() {
    if (fd_ >= 0) zelt::testkit::CloseSocket(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  // Whether a connection came, without waiting for one.
  bool Accepted() { return zelt::testkit::AcceptNow(fd_); }

 private:
  std::uint16_t port_ = 0;  // before fd_, which fills it
  int fd_;
};

TEST_F(ReachbackSessionTest, AnAdvertisedHostIsNotDialledButTheGreetingOneIs) {
  BoundListener elsewhere("127.0.0.2", 0);
  ASSERT_TRUE(elsewhere.ok());
  BoundListener greeting("127.0.0.1", elsewhere.Port());
  ASSERT_TRUE(greeting.ok());
  Start({});  // the real dial
  const int port = elsewhere.Port();
  testing::SessionClient c(served_.srv->Port(), std::nullopt);
  c.Send({{"t", kMsgHello}, {"node", "client-node-2"}, {"addr", "127.0.0.2"}, {"aport", port}});
  EXPECT_NE(served_.lines.Wait("reachback: client-nod… is dialable at 127.0.0.1:" + std::to_string(port)), "");
  EXPECT_TRUE(greeting.Accepted());
  EXPECT_FALSE(elsewhere.Accepted());
}

// The first round starts the probe and hears nothing; the next one hears
// the verdict.
TEST_F(ReachbackSessionTest, ADialableClientHearsSoOnItsSecondRound) {
  testing::Store client(served_.dir, "client");
  auto dials = std::make_shared<Dials>();
  dials->Hold();
  struct Release {
    std::shared_ptr<Dials> d;
    ~Release() { d->Release(); }
  } release{dials};
  dials->Dialable("127.0.0.1:7777");
  Start({.Address = [id = client.id.NodeID](const std::string& node) {
           return node == id ? std::pair<std::string, int>{"127.0.0.1", 7777}
                                           : std::pair<std::string, int>{};
         },
         .Dial = [dials](const std::string& host, int port, std::chrono::nanoseconds) { return dials->Dial(host, port); },
         .Log = {},
         .Clock = nullptr,
         .MaxNodes = kReachbackNodes});
  auto first = SyncWithSecure("127.0.0.1", served_.srv->Port(), "corvale", client.id, *client.peer, 10s, std::nullopt);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->PeerRev, -1);
  ASSERT_TRUE(dials->WaitAsked(1));
  dials->Release();
  ASSERT_TRUE(WaitUntil([&] { return rb_->Verdicts().contains(client.id.NodeID); }, 10s));
  auto second = SyncWithSecure("127.0.0.1", served_.srv->Port(), "corvale", client.id, *client.peer, 10s, std::nullopt);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->PeerRev, 0);
  EXPECT_EQ(dials->Asked().size(), 1u);
}

}  // namespace
}  // namespace kestrune::sync
