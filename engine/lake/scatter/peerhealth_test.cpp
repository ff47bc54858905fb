// The failure memory, the partial slots, the possession refresh, and a
// peer's partial run against a real peer server.

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/net/net.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/testing/served.h"
#include "engine/util/hex.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using repo::testing::H;
using zelt::testkit::ScopedEnv;
using zelt::testkit::WaitUntil;

participant Peer(char id) {
  participant p;
  p.peer = repo::PeerInfo{.NodeID = H(id)};
  p.name = std::string(1, id);
  return p;
}

std::string Names(const std::vector<participant*>& ps) {
  std::string out;
  for (const participant* p : ps) out += p->name;
  return out;
}

class HealthTest : public testing::SqlTest {
 protected:
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  ScatterEnv Env() {
    return {.Repo = repo_.get(),
            .Library = "corvale",
            .Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "lib"},
            .Log = base::Logf([this](std::string_view l) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(l);
            })};
  }

  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(HealthTest, AFailureIsRememberedForAMinute) {
  auto clock = std::make_shared<base::ManualClock>();
  detail::setHealthClock(*repo_, clock);
  participant self;
  self.self = true;
  self.name = "l";
  participant a = Peer('a'), b = Peer('b'), c = Peer('c');
  const std::vector<participant*> all = {&a, &self, &b, &c};

  EXPECT_EQ(Names(liveFirst(*repo_, all)), "albc") << "none failed";
  notePeerTransportFailure(*repo_, H('a'));
  notePeerTransportFailure(*repo_, "");
  clock->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(peerRecentlyFailed(*repo_, H('a')));
  EXPECT_EQ(Names(liveFirst(*repo_, all)), "lbca") << "a failed 59 s ago";
  notePeerTransportFailure(*repo_, H('b'));
  notePeerTransportFailure(*repo_, H('c'));
  EXPECT_EQ(Names(liveFirst(*repo_, {&a, &b, &c})), "abc") << "all failed: as they were";
  notePeerAlive(*repo_, H('c'));
  EXPECT_EQ(Names(liveFirst(*repo_, all)), "lcab");

  clock->Advance(std::chrono::seconds(2));
  EXPECT_FALSE(peerRecentlyFailed(*repo_, H('a'))) << "61 s";
  EXPECT_TRUE(peerRecentlyFailed(*repo_, H('b')));
  // Back at the time of the failure, a kept entry would count again.
  detail::setHealthClock(*repo_, std::make_shared<base::ManualClock>());
  EXPECT_FALSE(peerRecentlyFailed(*repo_, H('a'))) << "the old entry is gone";
  EXPECT_FALSE(peerRecentlyFailed(*repo_, ""));
}

TEST_F(HealthTest, EachLibraryRemembersItsOwnFailures) {
  auto other = NewStore("other");
  notePeerTransportFailure(*repo_, H('a'));
  EXPECT_TRUE(peerRecentlyFailed(*repo_, H('a')));
  EXPECT_FALSE(peerRecentlyFailed(*other, H('a')));
  notePeerTransportFailure(*other, H('b'));
  EXPECT_FALSE(peerRecentlyFailed(*repo_, H('b')));
}

TEST_F(HealthTest, WithOneSlotTwoPartialsNeverOverlap) {
  ASSERT_FALSE(std::getenv("LIRSO_PARTIAL_SLOTS")) << "the slots are read once, unset";
  const std::string m = Member(*repo_, "SELECT range AS v FROM range(2000000)");
  const std::string sql = "SELECT count(DISTINCT v % 1000003) AS n, sum(v) AS s FROM t";
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> most{0};
  std::jthread watch([&] {
    while (!done) most = std::max(most.load(), runningPartials());
  });
  std::vector<base::Result<partialOut>> ran(3, partialOut{});
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 3; ++i) {
      runs.emplace_back([&, i] {
        ran[i] = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}}}, sql,
                                  fmt::format("{}/p{}.parquet", tmp_, i), true, 0);
      });
    }
  }
  done = true;
  watch.join();
  for (const auto& r : ran) ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(runningPartials(), 0);
}

TEST_F(HealthTest, StaleBlobListsAreRefreshed) {
  struct Case {
    const char* name;
    const char* ttl;
    bool storedBefore;  // the peer's blob list was stored just now
    bool refreshed;
  } cases[] = {
      {"first seen", nullptr, false, true},
      {"fresh", nullptr, true, false},
      {"fresh with a TTL of 0", "0", true, true},
      {"fresh with a TTL below its age", "-5", true, false},
  };
  for (const Case& c : cases) {
    auto r = NewStore(fmt::format("refresh-{}", &c - cases));
    const repo::PeerInfo p{.NodeID = H('p'), .Host = "127.0.0.1", .Port = 9};
    ASSERT_TRUE(r->Peers().RememberPeer(p));
    if (c.storedBefore) {
      ASSERT_TRUE(r->Peers().StorePeerBlobs(H('p'), std::vector<std::string>{H('1')}));
    }
    notePeerTransportFailure(*r, H('p'));
    std::vector<std::string> dialled;
    PeerOps ops;
    ops.Round = [&](repo::Repo&, const std::string& host, int port,
                    std::chrono::nanoseconds timeout) -> base::Result<sync::Result> {
      EXPECT_EQ(timeout, std::chrono::seconds(8));
      dialled.push_back(fmt::format("{}:{}", host, port));
      sync::Result same;
      same.PeerBlobsSame = true;
      return same;
    };
    setPeerOps(*r, ops);
    ScopedEnv ttl("LIRSO_REFRESH_TTL", c.ttl ? std::optional<std::string>(c.ttl) : std::nullopt);
    ScatterEnv env = Env();
    env.Repo = r.get();
    refreshPossession(env, *r, {p});
    EXPECT_EQ(dialled.size(), c.refreshed ? 1u : 0u) << c.name;
    // An unchanged list stores nothing and still clears the failure.
    EXPECT_EQ(peerRecentlyFailed(*r, H('p')), !c.refreshed) << c.name;
    EXPECT_EQ(lastPossessionMs(*r, H('p')) != 0, c.storedBefore) << c.name;
    notePeerAlive(*r, H('p'));
  }
}

TEST_F(HealthTest, SettingsOfTheRefresh) {
  struct Case {
    const char* ttl;
    const char* wait;
    std::int64_t ttlMs, waitMs;
  } cases[] = {{nullptr, nullptr, 10000, 1500}, {"0", "0", 0, 0},     {"250", "20", 250, 20},
               {" 250", "00", 10000, 1500},     {"-1", "-1", 10000, 1500}, {"x", "2.5", 10000, 1500}};
  for (const Case& c : cases) {
    ScopedEnv ttl("LIRSO_REFRESH_TTL", c.ttl ? std::optional<std::string>(c.ttl) : std::nullopt);
    ScopedEnv wait("LIRSO_REFRESH_WAIT", c.wait ? std::optional<std::string>(c.wait) : std::nullopt);
    EXPECT_EQ(refreshTTL().count(), c.ttlMs) << (c.ttl ? c.ttl : "unset");
    EXPECT_EQ(refreshWait().count(), c.waitMs) << (c.wait ? c.wait : "unset");
  }
}

// A peer that takes connections and never answers, until told to hang up.
class SilentPeer {
 public:
  SilentPeer() {
    auto l = base::net::Listen(0);
    EXPECT_TRUE(l) << l.error().Text();
    ln_ = std::move(*l);
    task_ = std::jthread([this] {
      while (true) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(std::move(*c));
      }
    });
  }
  ~SilentPeer() {
    (void)ln_->Close();
    task_ = {};
    HangUp();
  }
  int Port() const { return ln_->Port(); }
  std::size_t Accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  void HangUp() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    conns_.clear();
  }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  std::mutex mu_;  // guards conns_
  std::vector<std::unique_ptr<base::net::Conn>> conns_;
  std::jthread task_;
};

TEST_F(HealthTest, TheRefreshWaitIsBounded) {
  SilentPeer silent;
  const repo::PeerInfo p{.NodeID = H('s'), .Host = "127.0.0.1", .Port = silent.Port(), .WireTls = 0};
  ASSERT_TRUE(repo_->Peers().RememberPeer(p));
  const auto failedLine = [this] {
    for (const std::string& l : lines()) {
      if (l.starts_with(fmt::format("sync {} failed on every known address", H('s')))) return true;
    }
    return false;
  };
  {
    ScopedEnv wait("LIRSO_REFRESH_WAIT", "100");
    refreshPossession(Env(), *repo_, {p});
    EXPECT_FALSE(failedLine()) << "returned while the round runs";
    ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() == 1; }, std::chrono::seconds(10)));
    silent.HangUp();
    EXPECT_TRUE(WaitUntil(failedLine, std::chrono::seconds(10))) << "the round goes on and reports";
  }
  lines_.clear();
  {
    ScopedEnv wait("LIRSO_REFRESH_WAIT", "0");
    std::atomic<bool> returned{false};
    std::jthread refresh([&] {
      refreshPossession(Env(), *repo_, {p});
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(returned) << "the round holds the wait";
    silent.HangUp();
    refresh.join();
    EXPECT_TRUE(failedLine());
  }
  EXPECT_EQ(lastPossessionMs(*repo_, H('s')), 0);
}

TEST_F(HealthTest, TheStoreWaitsForARefreshAtClose) {
  SilentPeer silent;
  auto r = NewStore("closing");
  const repo::PeerInfo p{.NodeID = H('s'), .Host = "127.0.0.1", .Port = silent.Port(), .WireTls = 0};
  ASSERT_TRUE(r->Peers().RememberPeer(p));
  ScopedEnv wait("LIRSO_REFRESH_WAIT", "50");
  ScatterEnv env = Env();
  env.Repo = r.get();
  refreshPossession(env, *r, {p});
  ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() == 1; }, std::chrono::seconds(10)));
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    EXPECT_TRUE(r->Close());
    closed = true;
  });
  EXPECT_FALSE(closed) << "the round still runs";
  silent.HangUp();
  closing.join();
  bool reported = false;
  for (const std::string& l : lines()) {
    reported = reported || l.find("failed on every known address") != std::string::npos;
  }
  EXPECT_TRUE(reported) << "the round ended before the store closed";
}

class PeerPartialTest : public testing::SqlTest {
 protected:
  // The served node holds one member of t, and this node knows it.
  void Serve(sync::testing::Served& served, bool serving, int wireTls) {
    repo::Repo& theirs = *served.store.repo;
    member_ = Member(theirs, "SELECT range AS v FROM range(10)");
    if (serving) {
      served.srv.Hooks.OnQuery = [&theirs, this](const std::string& sql, const std::vector<sync::ViewSpec>& views,
                                                 int threads, const std::string&)
          -> std::expected<sync::PartialResult, sync::QueryError> {
        const std::string out = fmt::format("{}/served-{}.parquet", tmp_, ++served_);
        auto ran = RunPartialToFile(theirs, views, sql, out, true, threads);
        if (!ran) return std::unexpected(sync::QueryError{.Msg = ran.error().Text()});
        return sync::PartialResult{.Path = out, .InRows = ran->inRows};
      };
    }
    served.srv.Options.PrivSeed = *util::FromHex(theirs.Config().PrivateKey);
    served.srv.Options.Pub = *util::FromHex(theirs.Config().PublicKey);
    ASSERT_TRUE(theirs.Peers().RememberPeer({.NodeID = repo_->Config().NodeID, .Host = "127.0.0.1", .Port = 1, .WireTls = 1}));
    served.Start();
    peer_ = {.NodeID = theirs.Config().NodeID, .Host = "127.0.0.1", .Port = served.srv->Port(), .WireTls = wireTls};
    ASSERT_TRUE(repo_->Peers().RememberPeer(peer_));
  }

  partialRun Run(const std::string& out, const std::set<std::string>& encrypted = {}) {
    participant pt;
    pt.peer = peer_;
    pt.name = "served";
    const ScatterEnv env{.Repo = repo_.get(), .Library = "corvale"};
    const std::vector<lake::Table> tables;
    const queryRun q{.r = *repo_, .env = env, .sql = "SELECT sum(v) AS s, count(*) AS n FROM t", .tables = tables,
                     .encrypted = encrypted};
    return runOnePartial(q, pt, {{.View = "t", .Hashes = {member_}}}, out, 0);
  }

  std::string member_;
  repo::PeerInfo peer_;
  int served_ = 0;
};

TEST_F(PeerPartialTest, ASecuredPeerRunsThePartial) {
  sync::testing::Served served;
  Serve(served, true, 1);
  const std::string out = tmp_ + "/from-peer.parquet";
  partialRun ran = Run(out, {"t"});
  ASSERT_FALSE(ran.err) << ran.err->Text();
  EXPECT_EQ(ran.inRows, 10);
  auto rows = runDuckTimed(kInProc, {}, fmt::format("SELECT * FROM read_parquet({})", SqlLiteral(out)), true,
                           std::chrono::seconds(0));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(json::parse(*rows), json::parse(R"([{"s": "45", "n": 10}])"));
}

TEST_F(PeerPartialTest, APeerThatServesNoSQLIsWorthAnotherTry) {
  sync::testing::Served served;
  Serve(served, false, 1);
  partialRun ran = Run(tmp_ + "/none.parquet");
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err->Text(), "peer does not serve SQL (serve --sql)");
  EXPECT_TRUE(ran.retryable);
}

TEST_F(PeerPartialTest, AnEncryptedViewNeverGoesOverAPlainConnection) {
  sync::testing::Served served;
  Serve(served, true, 0);
  partialRun locked = Run(tmp_ + "/locked.parquet", {"t"});
  ASSERT_TRUE(locked.err);
  EXPECT_NE(locked.err->Text().find("not sent over a plain connection"), std::string::npos) << locked.err->Text();
  EXPECT_FALSE(locked.retryable);
  partialRun plain = Run(tmp_ + "/plain.parquet");
  EXPECT_FALSE(plain.err) << plain.err->Text();
}

}  // namespace
}  // namespace kestrune::lake
