#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "engine/qtransport/endpoint.h"
#include "engine/qtransport/testing/open.h"
#include "engine/qtransport/wire.h"
#include "tests/support/wait.h"

namespace kestrune::qtransport {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kToken = 0xA1B2C3D4;

using testing::Open;
std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A plain UDP socket standing for the far side of a punch: it notes when
// probes reach it and, when told to, answers the first one after a delay
// with bytes of the test's choosing (repeat times).
struct Answer {
  std::string Bytes;  // empty: silent
  std::chrono::milliseconds After{0};
  int Repeat = 1;
};

class FarSide {
 public:
  explicit FarSide(Answer a = {}) : answer_(std::move(a)) {
    auto s = base::net::ListenUDP(0);
    if (!s) throw std::runtime_error(s.error().Text());
    sock_ = std::move(*s);
    loop_ = std::jthread([this] { Loop(); });
  }
  ~FarSide() {
    (void)sock_->Close();
    loop_.join();
  }
  std::string Address() const { return Addr(sock_->Port()); }
  std::vector<Steady::time_point> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  void Loop() {
    std::vector<char> buf(2048);
    std::optional<Steady::time_point> send_at;
    base::net::UdpAddr to;
    for (;;) {
      if (send_at && Steady::now() >= *send_at) {
        for (int i = 0; i < answer_.Repeat; ++i) (void)sock_->WriteTo(answer_.Bytes, to);
        send_at.reset();
      }
      sock_->SetReadDeadline(send_at ? *send_at : Steady::now() + 50ms);
      auto got = sock_->ReadFrom(buf);
      if (!got) {
        if (got.error().Is(base::net::kClosed)) return;
        continue;
      }
      if (std::string_view(buf.data(), got->N) != Probe(kToken)) continue;
      std::lock_guard lock(mu_);
      if (probes_.empty() && !answer_.Bytes.empty()) {
        send_at = Steady::now() + answer_.After;
        to = got->From;
      }
      probes_.push_back(Steady::now());
    }
  }

  Answer answer_;
  std::unique_ptr<base::net::UdpConn> sock_;
  std::mutex mu_;
  std::vector<Steady::time_point> probes_;
  std::jthread loop_;
};

std::string Text(const base::Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string s;
  for (const auto& a : *r) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(Punch, TwoEndpointsWithOneTokenHearEachOther) {
  auto a = Open(), b = Open();
  base::Result<std::vector<std::string>> heard_by_a = base::Errorf("unset");
  std::jthread other([&] { heard_by_a = a->PunchAll({}, {Addr(b->Port())}, kToken); });
  auto heard_by_b = b->PunchLearn({}, {Addr(a->Port())}, kToken);
  other.join();
  EXPECT_EQ(Text(heard_by_a), Addr(b->Port()));
  EXPECT_EQ(Text(heard_by_b), Addr(a->Port()));
}

TEST(Punch, OnlyTheFirstEightCandidatesGetProbesAtOnceAndEveryTick) {
  // The 10th answers; the 1st too, so that a call has a candidate's answer.
  struct Case {
    const char* name;
    bool learn;
    std::uint32_t tenth_token;
    bool tenth_reported;
  };
  for (const Case& c : {Case{"all ignores a non-candidate", false, kToken, false},
                        Case{"learn reports it after the candidates", true, kToken, true},
                        Case{"learn wants the token", true, kToken + 1, false}}) {
    SCOPED_TRACE(c.name);
    auto ep = Open();
    std::vector<std::unique_ptr<FarSide>> far;
    std::vector<std::string> candidates;
    for (int i = 0; i < 12; ++i) {
      Answer a;
      if (i == 0) a = {Probe(kToken), 700ms};
      far.push_back(std::make_unique<FarSide>(a));
      candidates.push_back(far.back()->Address());
    }
    // The 10th is past the first 8, so it gets no probe: it answers on its
    // own, inside the 1st one's settle window.
    auto tenth = base::net::ListenUDP(0);
    ASSERT_TRUE(tenth);
    const std::string tenth_addr = Addr((*tenth)->Port());
    candidates[9] = tenth_addr;
    const auto start = Steady::now();
    std::jthread answer([&] {
      ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return far[0]->Probes().size() >= 3; }, 5s));
      (void)(*tenth)->WriteTo(Probe(c.tenth_token), {{127, 0, 0, 1}, ep->Port()});
    });
    auto got = c.learn ? ep->PunchLearn({}, candidates, kToken) : ep->PunchAll({}, candidates, kToken);
    answer.join();
    std::string want = candidates[0];
    if (c.tenth_reported) want += " " + tenth_addr;
    EXPECT_EQ(Text(got), want);
    const auto took = Steady::now() - start;
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      const auto probes = far[i]->Probes();
      if (i >= 8) {
        EXPECT_TRUE(probes.empty());
        continue;
      }
      // One at once, then one a tick while the call ran: the tenth answered
      // only after the first had three. Ticks keep to a schedule from the
      // call's start, so however late a probe comes, none comes early, and
      // the call's length bounds their number.
      ASSERT_GE(probes.size(), 3u);
      EXPECT_LE(probes.size(), static_cast<std::size_t>(took / 250ms) + 1);
      for (std::size_t k = 1; k < probes.size(); ++k) EXPECT_GE(probes[k] - start, static_cast<int>(k) * 250ms);
    }
  }
}

TEST(Punch, WhatCountsAsAnAnswer) {
  const std::string head = std::string(1, kProbeLead) + std::string(kProbeMagic);
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // one far side each, in candidate order
    std::string all, learn;                // indexes of the reported far sides, or the failure
  };
  const std::string silent_learn = "error: no probe with our token came back in 8s";
  const std::string silent_all = "error: no probe came back from any of 2 candidate(s) in 8s";
  const std::vector<Case> cases = {
      {"the head alone counts only for all", {{head}, {}}, "0", silent_learn},
      {"another token counts only for all", {{Probe(kToken + 7)}, {}}, "0", silent_learn},
      {"a shorter head counts for neither", {{head.substr(0, 4)}, {}}, silent_all, silent_learn},
      {"other traffic counts for neither", {{std::string("\x01\x01\x00\x00", 4)}, {}}, silent_all, silent_learn},
      {"repeats count once", {{Probe(kToken), 0ms, 3}, {}}, "0", "0"},
      {"a second answer within the window joins in candidate order",
       {{Probe(kToken), 300ms}, {Probe(kToken), 200ms}}, "0 1", "0 1"},
      {"a second answer after the window is left out", {{Probe(kToken), 2200ms}, {Probe(kToken), 200ms}}, "1", "1"},
  };
  for (const Case& c : cases) {
    for (const bool learn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (learn ? " (learn)" : " (all)"));
      auto ep = Open();
      std::vector<std::unique_ptr<FarSide>> far;
      std::vector<std::string> candidates;
      for (const auto& a : c.answers) {
        far.push_back(std::make_unique<FarSide>(a));
        candidates.push_back(far.back()->Address());
      }
      const std::string& want_idx = learn ? c.learn : c.all;
      const bool answered = !want_idx.starts_with("error");
      // A silent call ends when this context does, well before the budget; an
      // answered one must end with its settle window, long before the context.
      auto [ctx, cancel] = base::Context::WithTimeout({}, answered ? 6000ms : 1500ms);
      auto got = learn ? ep->PunchLearn(ctx, candidates, kToken) : ep->PunchAll(ctx, candidates, kToken);
      std::string want = want_idx;
      if (answered) {
        want.clear();
        for (char ch : want_idx)
          if (ch != ' ') want += (want.empty() ? "" : " ") + candidates[ch - '0'];
        EXPECT_FALSE(ctx.Done()) << "the call waited for its context instead of its settle window";
      }
      EXPECT_EQ(Text(got), want);
    }
  }
}

TEST(Punch, Failures) {
  auto ep = Open();
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;
  };
  for (const Case& c : {Case{"none", {}, "no address to punch to"},
                        Case{"no IPv4 form", {"[::1]:5000", "nosuch.invalid:5000", "[fe80::1]:7000"},
                             "no candidate resolved"}}) {
    SCOPED_TRACE(c.name);
    const auto start = Steady::now();
    auto got = ep->PunchAll({}, c.candidates, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_LT(Steady::now() - start, 1s);
  }
  {
    SCOPED_TRACE("a cancelled context ends a silent punch at once");
    FarSide silent;
    auto [ctx, cancel] = base::Context::WithTimeout({}, 1s);
    const auto start = Steady::now();
    auto got = ep->PunchAll(ctx, {"[::1]:5000", silent.Address()}, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "no probe came back from any of 1 candidate(s) in 8s");
    EXPECT_LT(Steady::now() - start, 1300ms);
    EXPECT_FALSE(silent.Probes().empty());
  }
}

TEST(Punch, SilenceFailsAtTheEndOfTheBudget) {
  auto ep = Open();
  FarSide silent;
  const auto start = Steady::now();
  auto got = ep->PunchLearn({}, {silent.Address()}, kToken);
  const auto took = Steady::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no probe with our token came back in 8s");
  EXPECT_GE(took, kPunchBudget);
  EXPECT_LT(took, kPunchBudget + 1s);
  // One probe at once and one at every tick: 33 in 8 s, give or take the last.
  const auto n = silent.Probes().size();
  EXPECT_GE(n, 32u);
  EXPECT_LE(n, 33u);
}

TEST(Punch, PunchAndDial) {
  {
    SCOPED_TRACE("a hole without QUIC behind it");
    auto ep = Open();
    FarSide no_quic({Probe(kToken)});
    auto [ctx, cancel] = base::Context::WithTimeout({}, 3s);
    auto c = ep->PunchAndDial(ctx, {no_quic.Address()}, kToken);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().starts_with("holes opened to [" + no_quic.Address() +
                                             "] but QUIC would not connect through any: "))
        << c.error().Text();
  }
  {
    SCOPED_TRACE("a serving endpoint punching back");
    auto dialler = Open(), server = Open();
    std::jthread serving([&] {
      (void)server->Serve({}, [](std::unique_ptr<base::net::Conn> c) {
        char b[5];
        if (base::net::ReadFull(*c, b)) (void)c->Write(std::string_view(b, 5));
      });
    });
    std::jthread back([&] { (void)server->PunchAll({}, {Addr(dialler->Port())}, kToken); });
    auto [ctx, cancel] = base::Context::WithTimeout({}, 10s);
    auto c = dialler->PunchAndDial(ctx, {Addr(server->Port())}, kToken);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->Write("hello"));
    char b[5];
    ASSERT_TRUE(base::net::ReadFull(**c, b));
    EXPECT_EQ(std::string_view(b, 5), "hello");
    (void)(*c)->Close();
    back.join();
    (void)server->Close();
  }
}

}  // namespace
}  // namespace kestrune::qtransport
