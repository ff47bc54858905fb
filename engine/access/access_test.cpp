/*
 * Checks the guard through its public calls, with a policy file in a temporary directory and a
 * clock moved by hand, so that windows, bans and reload intervals pass without waiting. GuardTest
 * gives each test its own directory, clock and guard; most tests save a policy, open connections
 * through OpenAndClose and compare the refusal reason, where an empty string means admitted. The
 * listener test feeds scripted connections through the guard's wrapper instead. Normalize,
 * SourceOf and IsLoopbackIP are tested without a guard.
 */
#include "engine/access/access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "base/manual_clock.h"
#include "base/net/net.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::access {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifndef _WIN32
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}
#endif

class GuardTest : public ::testing::Test {
 protected:
  std::string PolicyPath() const { return dir_.Join("access.json"); }
  Guard& G() { return guard_; }
  // Writes the policy file as an editor would, a second later than the last
  // write, so that its modification time is new whatever the file system's
  // granularity.
  void WriteByHand(const std::string& text) {
    // The temporary stream is closed at the end of this statement, before the time is set; a later
    // flush would overwrite that time.
    std::ofstream(PolicyPath(), std::ios::trunc) << text;
    // The offset grows with each edit, so a second one in the same test is dated about two seconds
    // ahead and differs from the first.
    edits_ += 1s;
    std::filesystem::last_write_time(PolicyPath(), std::filesystem::file_time_type::clock::now() + edits_);
  }

  // Zero for the three limits means the defaults: 64 connections, 120 a minute, bans of 10
  // minutes.
  void Save(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
    ASSERT_TRUE(guard_.Save(allow, deny, 0, 0, 0, ""));
  }
  // Admits remote and lets the connection go at once; the refusal reason.
  std::string OpenAndClose(const std::string& remote) {
    auto a = guard_.Admit(remote);
    if (!a.Allowed) return a.Reason;
    // Brings the open count back down, so repeated calls can run into the rules and the rate limit
    // but not the connection cap.
    a.Release();
    return "";
  }

  std::chrono::seconds edits_{0};
  zelt::testkit::TempDir dir_{"access-test"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Comes last because its initializer uses dir_ and clock_, and members are built in order of
  // declaration.
  Guard guard_{PolicyPath(), clock_};
};

TEST(NormalizeTest, CanonicalFormsAndErrors) {
  // An empty err marks an entry that must be accepted and come out as want; otherwise the message
  // must match err in full.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {" LAN ", "lan", ""},
      {"Tailscale", "tailscale", ""},
      {"node:ABCDEF0123", "node:abcdef0123", ""},
      {"node:abc", "", "node id too short: give at least eight hex characters"},
      {"NODE:abcdef0123", "", "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"NODE:abcdef0123\""},
      {"10.1.2.3/8", "10.0.0.0/8", ""},
      {"fe80::1/10", "fe80::/10", ""},
      {"2001:DB8::1", "2001:db8::1", ""},
      {"::ffff:192.0.2.1", "192.0.2.1", ""},
      {"10.0.0.0/33", "", "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"10.0.0.0/33\""},
      {"   ", "", "empty entry"},
      {"example.com", "", "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"example.com\""},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST_F(GuardTest, LoopbackOnTheDenyListIsAdmittedAndCounted) {
  Save({}, {"127.0.0.1", "loopback", "::1"});
  auto v4 = G().Admit("127.0.0.1:40000");
  auto v6 = G().Admit("[::1]:40001");
  ASSERT_TRUE(v4.Allowed) << v4.Reason;
  ASSERT_TRUE(v6.Allowed) << v6.Reason;
  // A copy of the counts, so indexing it with a missing key adds nothing to the guard.
  auto open = G().Stats().open;
  // The two loopback addresses are counted apart, because the key is the host as text.
  EXPECT_EQ(open["127.0.0.1"], 1);
  EXPECT_EQ(open["::1"], 1);
  v4.Release();
  v4.Release();  // only the first call counts
  EXPECT_FALSE(G().Stats().open.contains("127.0.0.1"));
  EXPECT_EQ(G().Stats().open["::1"], 1);
}

TEST_F(GuardTest, DenyWinsOverAllowAndTheAllowListLimits) {
  Save({"10.0.0.0/8"}, {"10.1.0.0/16"});
  EXPECT_EQ(OpenAndClose("10.1.2.3:5000"), "denied by 10.1.0.0/16");
  EXPECT_EQ(OpenAndClose("10.2.0.1:5000"), "");
  EXPECT_EQ(OpenAndClose("[::ffff:10.2.0.1]:5000"), "");
  EXPECT_EQ(OpenAndClose("192.168.1.1:5000"), "not on the allow list");
  auto denied = G().Stats().denied;
  EXPECT_EQ(denied["10.1.2.3"].count, 1);
  EXPECT_EQ(denied["10.1.2.3"].reason, "denied by 10.1.0.0/16");
}

TEST_F(GuardTest, AStrangerTooFastIsBannedAndUnbanBansAgainInTheSameWindow) {
  // The ban message gives local time, so the zone is fixed for the comparison below.
  zelt::testkit::ScopedEnv tz("TZ", "UTC");
  const std::string s = "203.0.113.7:1000";
  // Uses up the 120 attempts of one window; the next is the 121st and sets the ban.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(OpenAndClose(s), "") << i;
  EXPECT_EQ(OpenAndClose(s), "over 120 new connections a minute, banned for 10m0s");
  clock_->Advance(5s);
  EXPECT_EQ(OpenAndClose(s), "banned until 09:10:00");  // the clock starts at 09:00:00 UTC
  EXPECT_EQ(G().Stats().bans.size(), 1u);
  // Only 5 s of the window have passed and its count stands at 121, so the next attempt is the
  // 122nd and bans again at once.
  G().Unban("203.0.113.7");
  EXPECT_THAT(OpenAndClose(s), HasSubstr("over 120 new connections a minute"));
  // A ban ends by time, and the next window starts afresh.
  clock_->Advance(11min);
  // The second ban was set at 09:00:05 and ends at 09:10:05; it is now 09:11:05.
  EXPECT_EQ(OpenAndClose(s), "");
}

TEST_F(GuardTest, TrustedSourcesAreNeverBannedButHeldToTheConnectionLimit) {
  G().SetTrusted([](const std::string& source) { return source == "198.51.100.4"; });
  // Well past the 120 that would ban a stranger, all within one window.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(OpenAndClose("198.51.100.4:9"), "") << i;
  std::vector<sync::AccessGuard::Admission> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(G().Admit("198.51.100.4:9"));
    ASSERT_TRUE(held.back().Allowed);
  }
  EXPECT_EQ(OpenAndClose("198.51.100.4:9"), "already holds 64 connections");
  // Leaves 63 open, so one more fits.
  held.back().Release();
  EXPECT_EQ(OpenAndClose("198.51.100.4:9"), "");
  // The last element was released above already; its second call does nothing, and the count still
  // ends at exactly zero.
  for (auto& a : held) a.Release();
  EXPECT_TRUE(G().Stats().open.empty());
}

TEST_F(GuardTest, NodeRules) {
  Save({"node:abcdef12"});
  // A node rule holds no network, so an allow list of node rules alone matches no address.
  // Loopback and vouched sources still get in, as the next lines show.
  EXPECT_EQ(OpenAndClose("10.0.0.1:1"), "not on the allow list");
  EXPECT_EQ(OpenAndClose("127.0.0.1:1"), "");
  // The vouch is given with port 7 and used from port 1: only the host counts.
  G().VouchAddr("10.0.0.2:7");
  EXPECT_EQ(OpenAndClose("10.0.0.2:1"), "");

  struct Case {
    std::vector<std::string> allow, deny;
    std::string id;
    bool ok;
    std::string reason;
  } cases[] = {
      {{"node:abcdef12"}, {}, "ABCDEF1234567890", true, ""},
      {{"node:abcdef12"}, {}, "00000000aa", false, "node not on the allow list"},
      {{"node:abcdef12", "lan"}, {"node:deadbeef"}, "00000000aa", true, ""},
      {{"node:abcdef12", "lan"}, {"node:deadbeef"}, "deadbeef99", false, "node denied by node:deadbeef"},
      {{}, {}, "anything", true, ""},
  };
  for (const auto& c : cases) {
    // Takes effect without moving the clock, since Save loads the file itself.
    Save(c.allow, c.deny);
    auto v = G().NodeOK(c.id);
    EXPECT_EQ(v.Allowed, c.ok) << c.id;
    EXPECT_EQ(v.Reason, c.reason) << c.id;
  }
}

TEST_F(GuardTest, TheRefusalTableKeepsTheNewest500) {
  Save({"10.0.0.0/8"});
  for (int i = 0; i < 501; ++i) {
    // Gives each refusal its own millisecond, so that the oldest record is well defined.
    clock_->Advance(1ms);
    ASSERT_EQ(OpenAndClose(fmt::format("192.0.{}.{}:1", i / 256, i % 256)), "not on the allow list");
  }
  auto denied = G().Stats().denied;
  EXPECT_EQ(denied.size(), 500u);
  EXPECT_FALSE(denied.contains("192.0.0.0"));
  EXPECT_TRUE(denied.contains("192.0.0.1"));
  EXPECT_TRUE(denied.contains("192.0.1.244"));
}

TEST_F(GuardTest, AFloodOfSourcesIsForgottenAMinuteLater) {
  std::vector<std::string> lines;
  G().SetLogf(base::Logf([&](std::string_view l) { lines.emplace_back(l); }));
  // One entry for the vouched map, which must also be gone after the two hours below.
  G().Vouch("198.51.100.1");
  // With no allow list each source is admitted as a stranger and leaves one window entry.
  for (int i = 0; i < 50'000; ++i) ASSERT_EQ(OpenAndClose(fmt::format("10.{}.{}.1:1", i / 256, i % 256)), "");
  Save({"lan"});
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_EQ(OpenAndClose(fmt::format("203.{}.{}.1:1", i / 256, i % 256)), "not on the allow list");
  }
  EXPECT_EQ(lines.size(), 50'000u);  // one line per source and minute
  // 50,000 windows, 50,000 log times, 500 refusal records and one vouch make 100,501.
  EXPECT_GT(G().TrackedForTest(), 100'000u);
  clock_->Advance(2h);
  // The sweep runs inside Admit, so this single connection clears out what has expired.
  EXPECT_EQ(OpenAndClose("10.0.0.9:1"), "");
  EXPECT_LE(G().TrackedForTest(), 501u);  // the refusal records, and this source's window
}

TEST_F(GuardTest, SaveStoresCanonicalListsByARename) {
  // The first two entries normalize to the same network, so the file lists it once.
  Save({"10.1.2.3/8", "10.0.0.0/8", "lan"});
  // Stays open across the second Save, so that the old file can be told from the one then found at
  // the path.
  base::Fd first(base::OpenFd(PolicyPath(), O_RDONLY));
  ASSERT_GE(first.get(), 0);
  EXPECT_EQ(base::ReadFile(PolicyPath()).value(),
            "{\n  \"allow\": [\n    \"10.0.0.0/8\",\n    \"lan\"\n  ],\n  \"deny\": [],\n  \"maxConnsPerIP\": 0,\n"
            "  \"ratePerMinute\": 0,\n  \"banMinutes\": 0\n}\n");
#ifndef _WIN32  // mode bits mean nothing there
  EXPECT_EQ(Mode(PolicyPath()), 0644u);
#endif
  EXPECT_EQ(G().Policy().allow, (std::vector<std::string>{"10.0.0.0/8", "lan"}));

  ASSERT_TRUE(G().Save({"lan"}, {"10.9.0.0/16", "10.9.0.0/16"}, 8, 30, 2, "office"));
  EXPECT_FALSE(base::IsFileAt(first.get(), PolicyPath())) << "replaced, not rewritten in place";
#ifndef _WIN32
  EXPECT_EQ(Mode(PolicyPath()), 0644u);
#endif
  auto p = G().Policy();
  EXPECT_EQ(p.deny, std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_EQ(p.maxConnsPerIP, 8);
  EXPECT_EQ(p.note, "office");

  // The first entry is valid and the second is not, and still nothing of the call takes effect:
  // the note remains "office".
  auto bad = G().Save({"lan", "nowhere"}, {}, 0, 0, 0, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("\"nowhere\""));
  EXPECT_EQ(G().Policy().note, "office");
}

TEST_F(GuardTest, AFileThatDoesNotParseKeepsThePolicyAndADeletedOneGivesTheDefaults) {
  std::vector<std::string> lines;
  G().SetLogf(base::Logf([&](std::string_view l) { lines.emplace_back(l); }));
  Save({"10.0.0.0/8"});
  // The limit has the wrong type, so the whole file is rejected, including its valid allow list.
  WriteByHand(R"({"allow": ["lan"], "maxConnsPerIP": "many"})");
  clock_->Advance(1s);
  // Save counts as a check, and one second later the two-second interval is still running. Had the
  // edit been loaded, "lan" would have admitted this address.
  EXPECT_EQ(OpenAndClose("192.168.0.1:1"), "not on the allow list");  // not looked at yet
  clock_->Advance(1s);
  // Two seconds after Save the file is read, fails to parse and leaves the saved list in force.
  EXPECT_EQ(G().Policy().allow, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("access: " + PolicyPath() + " does not parse (json: cannot unmarshal string"),
                                    EndsWith("); keeping the previous policy"))));

  // A hand edit that parses, with keys in any case and entries to clean.
  WriteByHand(R"({"ALLOW": ["192.168.0.0/16", "bogus"], "note": "by hand"})");
  clock_->Advance(2s);
  // "bogus" is dropped when the rules are compiled, while the network beside it works.
  EXPECT_EQ(OpenAndClose("192.168.0.1:1"), "");
  EXPECT_EQ(OpenAndClose("10.0.0.1:1"), "not on the allow list");

  std::filesystem::remove(PolicyPath());
  clock_->Advance(2s);
  auto p = G().Policy();
  EXPECT_TRUE(p.allow.empty());
  EXPECT_EQ(p.note, "");
  // With the file gone the allow list is empty again, so the address refused above is admitted.
  EXPECT_EQ(OpenAndClose("10.0.0.1:1"), "");
}

TEST_F(GuardTest, StatsJSONHasEveryObjectAndTheDefaults) {
  // No file exists here, so the policy shows zeros while the defaults object gives the limits that
  // apply. The keys of defaults are expected in alphabetical order, the others in the order they
  // are written.
  auto j = StatsJSON(G().Stats());
  EXPECT_EQ(j.dump(), "{\"open\":{},\"bans\":{},\"denied\":{},\"policy\":{\"allow\":[],\"deny\":[],\"maxConnsPerIP\":0,"
                      "\"ratePerMinute\":0,\"banMinutes\":0},\"path\":" +
                          nlohmann::json(PolicyPath()).dump() + ",\"defaults\":{\"banMinutes\":10,\"maxConnsPerIP\":64,\"ratePerMinute\":120}}");
}

// Connections handed out by a listener the test fills.
class ScriptedConn final : public base::net::Conn {
 public:
  // The counter belongs to the test, so it can still be read after the connection is destroyed, as
  // a refused one is inside Accept.
  ScriptedConn(std::string remote, int* closes) : remote_(std::move(remote)), closes_(closes) {}
  // Read and Write fail because admission needs only the remote address and Close.
  base::Result<std::size_t> Read(std::span<char>) override { return base::Errorf("none"); }
  base::Result<void> Write(std::string_view) override { return base::Errorf("nothing is written here"); }
  base::Result<void> Close() override {
    ++*closes_;
    return base::Ok();
  }
  void SetReadDeadline(base::net::TimePoint) override {}
  void SetWriteDeadline(base::net::TimePoint) override {}
  std::string LocalAddr() const override { return "10.0.0.1:7000"; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::string remote_;
  int* closes_;
};

class ScriptedListener final : public sync::ConnListener {
 public:
  std::deque<std::unique_ptr<base::net::Conn>> queue;
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    // An empty queue gives an error instead of waiting, which ends the wrapper's accept loop.
    if (queue.empty()) return base::Errorf("listener closed");
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
  base::Result<void> Close() override { return base::Ok(); }
  int Port() const override { return 7000; }
};

TEST_F(GuardTest, TheGuardedListenerClosesRefusedConnectionsAndReleasesOnClose) {
  Save({}, {"192.0.2.0/24"});
  int refusedCloses = 0, admittedCloses = 0;
  auto inner = std::make_unique<ScriptedListener>();
  // The refused connection comes first, so a single Accept has to pass over it to reach the
  // admitted one.
  inner->queue.emplace_back(std::make_unique<ScriptedConn>("192.0.2.9:1", &refusedCloses));
  inner->queue.emplace_back(std::make_unique<ScriptedConn>("198.51.100.2:1", &admittedCloses));
  auto ln = G().Listener(std::move(inner));
  EXPECT_EQ(ln->Port(), 7000);

  auto c = ln->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->RemoteAddr(), "198.51.100.2:1");
  // Only Close raises the counter, so this shows a real close and not just destruction.
  EXPECT_EQ(refusedCloses, 1);
  EXPECT_EQ(G().Stats().denied["192.0.2.9"].reason, "denied by 192.0.2.0/24");
  EXPECT_EQ(G().Stats().open["198.51.100.2"], 1);
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(admittedCloses, 1);
  // The connection object is still alive in c, so it was Close that released the count, not the
  // destructor.
  EXPECT_TRUE(G().Stats().open.empty());
  EXPECT_FALSE(ln->Accept());  // the wrapped listener's failure comes through
}

TEST(SourceTest, HostOfTheRemoteAddress) {
  EXPECT_EQ(SourceOf("10.0.0.1:80"), "10.0.0.1");
  EXPECT_EQ(SourceOf("[::1]:80"), "::1");
  // Without a port the split fails and the whole text is taken as the host.
  EXPECT_EQ(SourceOf("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(SourceOf(""), "");
  EXPECT_TRUE(IsLoopbackIP("127.8.9.10"));
  EXPECT_TRUE(IsLoopbackIP("[::1]"));
  // Names are not resolved; only literal addresses can be loopback.
  EXPECT_FALSE(IsLoopbackIP("localhost"));
}

}  // namespace
}  // namespace kestrune::access
