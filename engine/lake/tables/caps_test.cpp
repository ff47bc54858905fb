
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/caps_internal.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using zelt::testkit::ScopedEnv;
using Env = std::optional<std::string>;

constexpr std::int64_t kKiB = std::int64_t{1} << 10;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kTiB = std::int64_t{1} << 40;
constexpr std::int64_t k16GiB = 16 * kGiB;
// 16 GiB × 60 / 100 in whole MB, with one partial slot.
const std::string kDefaultCap16GiB = "SET memory_limit='9830MB';";
// 16 GiB × 85 / 100 bytes, with one partial slot.
constexpr std::int64_t kDefaultLimit16GiB = 14602888806;

// Every variable of the caps unset, whatever the machine running the tests has.
class CapsEnv : public ::testing::Test {
 private:
  ScopedEnv slots_{"LIRSO_PARTIAL_SLOTS", std::nullopt};
  ScopedEnv threads_{"LIRSO_DUCKDB_THREADS", std::nullopt};
  ScopedEnv memory_{"LIRSO_DUCKDB_MEMORY", std::nullopt};
  ScopedEnv rss_{"LIRSO_DUCKDB_RSS_MAX", std::nullopt};
};

TEST_F(CapsEnv, PartialSlots) {
  const std::pair<Env, std::int64_t> cases[] = {
      {std::nullopt, 1}, {"2", 2}, {" 2", 1}, {"2 ", 1}, {"0", 1}, {"-3", 1}, {"x", 1}, {"", 1},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("LIRSO_PARTIAL_SLOTS", value);
    EXPECT_EQ(partialSlots(), want) << value.value_or("(unset)");
  }
}

TEST_F(CapsEnv, ThreadCap) {
  const std::pair<Env, std::string> cases[] = {
      {"4", "SET threads=4;"}, {" 4 ", "SET threads=4;"}, {"+4", "SET threads=+4;"},
      {"0", ""},               {"-1", ""},                {"word", ""},
      {"4x", ""},              {"", ""},                  {std::nullopt, ""},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("LIRSO_DUCKDB_THREADS", value);
    EXPECT_EQ(ThreadCapStmt(), want) << value.value_or("(unset)");
  }
}

TEST_F(CapsEnv, MemoryCap) {
  struct Case {
    Env memory;
    std::string on16GiB;
    std::string onUnknown;  // total memory unknown
  };
  const Case cases[] = {
      {"8GB", "SET memory_limit='8GB';", "SET memory_limit='8GB';"},
      {"512 MiB", "SET memory_limit='512 MiB';", "SET memory_limit='512 MiB';"},
      {"2.5g", "SET memory_limit='2.5g';", "SET memory_limit='2.5g';"},
      {" 2.5g\n", "SET memory_limit='2.5g';", "SET memory_limit='2.5g';"},
      // Forms DuckDB refuses, made into ones of the same meaning.
      {"75%", "SET memory_limit='12884901888B';", ""},
      {"12.5 %", "SET memory_limit='2147483648B';", ""},
      {"8", "SET memory_limit='8B';", "SET memory_limit='8B';"},
      {"512 Mi", "SET memory_limit='512 MiB';", "SET memory_limit='512 MiB';"},
      {"1.5TI", "SET memory_limit='1.5TIB';", "SET memory_limit='1.5TIB';"},
      // No match: the default cap.
      {"8 gigabytes", kDefaultCap16GiB, ""},
      {"-1GB", kDefaultCap16GiB, ""},
      {"1,5g", kDefaultCap16GiB, ""},
      {"8gbb", kDefaultCap16GiB, ""},
      {"", kDefaultCap16GiB, ""},
      {std::nullopt, kDefaultCap16GiB, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LIRSO_DUCKDB_MEMORY", c.memory);
    EXPECT_EQ(detail::memoryCapStmtFor(k16GiB), c.on16GiB) << c.memory.value_or("(unset)");
    EXPECT_EQ(detail::memoryCapStmtFor(0), c.onUnknown) << c.memory.value_or("(unset)");
  }
}

TEST_F(CapsEnv, SixteenGiBOverTwoSlots) {
  ScopedEnv slots("LIRSO_PARTIAL_SLOTS", "2");
  // 16 GiB × 60 / 100 / 2 = 5153960755 bytes, 4915.19 MB.
  EXPECT_EQ(detail::memoryCapStmtFor(k16GiB), "SET memory_limit='4915MB';");
  // 16 GiB × 85 / 100 / 2.
  EXPECT_EQ(detail::rssLimitBytesFor(k16GiB), 7301444403);
}

// The guard's limit, and with it the default memory cap: both or neither.
TEST_F(CapsEnv, RssMax) {
  struct Case {
    Env rss;
    std::int64_t limit16GiB;
    std::string cap16GiB;
    std::int64_t limitUnknown;  // total memory unknown: never a default cap
  };
  const Case cases[] = {
      {std::nullopt, kDefaultLimit16GiB, kDefaultCap16GiB, 0},
      {"", kDefaultLimit16GiB, kDefaultCap16GiB, 0},
      {"1.5G", 1610612736, kDefaultCap16GiB, 1610612736},
      {" 1.5G ", 1610612736, kDefaultCap16GiB, 1610612736},
      {"100B", 0, "", 0},
      {"0", 0, "", 0},
      {"-1G", 0, "", 0},
      {"lots", 0, "", 0},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LIRSO_DUCKDB_RSS_MAX", c.rss);
    const std::string label = c.rss.value_or("(unset)");
    EXPECT_EQ(detail::rssLimitBytesFor(k16GiB), c.limit16GiB) << label;
    EXPECT_EQ(detail::memoryCapStmtFor(k16GiB), c.cap16GiB) << label;
    EXPECT_EQ(detail::rssLimitBytesFor(0), c.limitUnknown) << label;
    EXPECT_EQ(detail::memoryCapStmtFor(0), "") << label;
  }
  // A cap the user asked for stands without the guard.
  ScopedEnv off("LIRSO_DUCKDB_RSS_MAX", "0");
  ScopedEnv memory("LIRSO_DUCKDB_MEMORY", "8GB");
  EXPECT_EQ(detail::memoryCapStmtFor(k16GiB), "SET memory_limit='8GB';");
}

TEST_F(CapsEnv, PrependThreadCap) {
  struct Case {
    Env threads, memory;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"4", "8GB", {"SET threads=4;", "SET memory_limit='8GB';", "SELECT 1", "SELECT 2"}},
      {"4", std::nullopt, {"SET threads=4;", "SELECT 1", "SELECT 2"}},
      {std::nullopt, "8GB", {"SET memory_limit='8GB';", "SELECT 1", "SELECT 2"}},
      {std::nullopt, std::nullopt, {"SELECT 1", "SELECT 2"}},
  };
  // No guard, so no default cap on whatever machine runs this.
  ScopedEnv off("LIRSO_DUCKDB_RSS_MAX", "0");
  for (const Case& c : cases) {
    ScopedEnv threads("LIRSO_DUCKDB_THREADS", c.threads);
    ScopedEnv memory("LIRSO_DUCKDB_MEMORY", c.memory);
    EXPECT_EQ(prependThreadCap({"SELECT 1", "SELECT 2"}), c.want);
  }
}

// Every unit the memory pattern admits, in both cases, with and without white
// space and a fraction, and the default caps: each statement made must be one
// that the real DuckDB takes.
TEST_F(CapsEnv, DuckDBTakesEveryCapStatement) {
  std::set<std::string> statements;
  const char* units[] = {"",  "%",  "k",  "ki", "kb", "kib", "m",  "mi", "mb",
                         "mib", "g", "gi", "gb", "gib", "t", "ti", "tb", "tib"};
  for (const std::string unit : units) {
    std::string upper;
    for (char ch : unit) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& u : {unit, upper}) {
      for (const char* space : {"", " ", "\t"}) {
        for (const char* number : {"3", "2.5"}) {
          ScopedEnv memory("LIRSO_DUCKDB_MEMORY", number + std::string(space) + u);
          statements.insert(detail::memoryCapStmtFor(k16GiB));
          statements.insert(MemoryCapStmt());
        }
      }
    }
  }
  statements.insert(detail::memoryCapStmtFor(k16GiB));
  statements.insert(MemoryCapStmt());
  {
    ScopedEnv slots("LIRSO_PARTIAL_SLOTS", "3");
    statements.insert(detail::memoryCapStmtFor(k16GiB));
  }
  for (const char* threads : {"4", "+4"}) {
    ScopedEnv env("LIRSO_DUCKDB_THREADS", threads);
    statements.insert(ThreadCapStmt());
  }
  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  for (const std::string& stmt : statements) {
    ASSERT_FALSE(stmt.empty());
    auto ran = (*db)->Exec({stmt, "RESET memory_limit; RESET threads;"});
    EXPECT_TRUE(ran.has_value()) << stmt << ": " << ran.error().Text();
  }
}

TEST(Caps, ParseBytes) {
  const std::pair<std::string, std::int64_t> good[] = {
      {"0", 0},
      {"512", 512},
      {"1.9", 1},  // the fraction of a byte is dropped
      {"1k", kKiB},
      {"1K", kKiB},
      {"1kb", kKiB},
      {"1KiB", kKiB},
      {"0.5k", 512},
      {"2M", 2 * kMiB},
      {"2mb", 2 * kMiB},
      {"2MIB", 2 * kMiB},
      {"1.5G", 1610612736},
      {"3gb", 3 * kGiB},
      {"3GiB", 3 * kGiB},
      {"1T", kTiB},
      {"1tb", kTiB},
      {"1.25TiB", kTiB + kTiB / 4},
      {" 2 g ", 2 * kGiB},
      {"\t4\tKB\n", 4 * kKiB},
      {"1.", 1},
      {".5K", 512},
      {"+1K", kKiB},
      {"8388607T", 8388607 * kTiB},
  };
  for (const auto& [text, want] : good) {
    auto got = parseBytes(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  const std::string bad[] = {
      "", "   ", "B", "100B", "-1", "-1K", "K", "KB", "1.5.5", "1,5G", "8 gigabytes", "1 KIBB", "1E3", "0x10",
      "8388608T",  // 2^63 bytes: no 64-bit size
  };
  for (const std::string& text : bad) {
    auto got = parseBytes(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), "bad byte size \"" + text + "\"");
  }
  EXPECT_EQ(parseBytes("a\"b\n").error().Text(), R"(bad byte size "a\"b\n")");
}

TEST(Caps, ParseStatm) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"2000 500 120 30 0 400 0\n", 380 * 4096},
      {"2000 500 120", 380 * 4096},
      {"2000 500 500 30 0 400 0", 0},
      {"2000 120 500 30 0 400 0", 0},  // resident below shared
      {"2000 500", 0},
      {"2000 5x0 120", 0},
      {"2000 500 1.5", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::parseStatm(text, 4096), want) << text;
}

// A reader that returns the given readings in turn (the last one from then
// on) and lets a test wait for the guard's reads and kills.
class Script {
 public:
  explicit Script(std::vector<std::int64_t> readings) : readings_(std::move(readings)) {}

  rssGuard::Reader Reader() {
    return [this](pid_t) {
      std::lock_guard lock(mu_);
      const std::int64_t r = readings_[std::min(reads_, readings_.size() - 1)];
      ++reads_;
      changed_.notify_all();
      return r;
    };
  }
  std::function<void()> Kill() {
    return [this] {
      std::lock_guard lock(mu_);
      ++kills_;
      changed_.notify_all();
    };
  }
  bool WaitReads(std::size_t n) { return WaitFor([&] { return reads_ >= n; }); }
  bool WaitKills(int n) { return WaitFor([&] { return kills_ >= n; }); }
  std::size_t Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int Kills() {
    std::lock_guard lock(mu_);
    return kills_;
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), pred);
  }

  const std::vector<std::int64_t> readings_;
  std::mutex mu_;  // guards reads_ and kills_
  std::condition_variable changed_;
  std::size_t reads_ = 0;
  int kills_ = 0;
};

TEST(CapsGuard, ReadingAtTheLimitIsAllowedUntilStopped) {
  Script script({400, 1000, 300});
  rssGuard guard(42, 1000, script.Kill(), script.Reader());
  ASSERT_TRUE(script.WaitReads(4));
  guard.Stop();
  EXPECT_FALSE(guard.Killed());
  EXPECT_EQ(script.Kills(), 0);
  EXPECT_EQ(guard.Peak(), 1000);
  guard.Stop();  // a second Stop returns as well
}

TEST(CapsGuard, ReadingAboveTheLimitKillsOnceAndEnds) {
  Script script({10, 1000, 1001, 5, 2000});
  rssGuard guard(42, 1000, script.Kill(), script.Reader());
  ASSERT_TRUE(script.WaitKills(1));
  guard.Stop();
  EXPECT_TRUE(guard.Killed());
  EXPECT_EQ(script.Kills(), 1);
  EXPECT_EQ(script.Reads(), 3u);  // nothing read after the kill
  EXPECT_EQ(guard.Peak(), 1001);
}

TEST(CapsGuard, LimitBelowOneNeverWatches) {
  for (std::int64_t limit : {0, -1}) {
    Script script({1 << 30});
    rssGuard guard(42, limit, script.Kill(), script.Reader());
    guard.Stop();
    EXPECT_EQ(script.Reads(), 0u) << limit;
    EXPECT_FALSE(guard.Killed()) << limit;
    EXPECT_EQ(guard.Peak(), 0) << limit;
  }
}

TEST(CapsGuard, DestroyingAWatchingGuardStopsIt) {
  Script script({0});
  {
    auto guard = std::make_unique<rssGuard>(42, 1000, script.Kill(), script.Reader());
    ASSERT_TRUE(script.WaitReads(1));
  }
  EXPECT_EQ(script.Kills(), 0);
}

TEST(CapsGuard, Message) {
  const std::int64_t peak = 3435973837;  // 3.2 GiB
  Script script({peak});
  rssGuard guard(42, 3 * kGiB, script.Kill(), script.Reader());
  ASSERT_TRUE(script.WaitKills(1));
  guard.Stop();
  EXPECT_EQ(guard.err().Text(),
            "duckdb: killed after passing 3.0 GB of private memory on this node (peak 3.2 GB). The query needs "
            "more memory per node than it has: group on a narrower key (hash() a wide string), add nodes to cut "
            "rows per node, or raise LIRSO_DUCKDB_RSS_MAX if the node really does have the headroom");
}

// True once pred holds, checked until the deadline.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real readings of a real process, and the guard killing it.
TEST(CapsGuard, RealChild) {
  EXPECT_EQ(privateRSS(-1), 0);
  zelt::testkit::ChildProcess child("/bin/sleep", {"600"}, {});
  const pid_t pid = child.Pid();
  const std::string cmdline = fmt::format("/proc/{}/cmdline", pid);
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(cmdline).value_or("").starts_with("/bin/sleep"); }));
  EXPECT_GT(privateRSS(pid), 0);
  std::mutex mu;
  int kills = 0;
  auto guard = guardRSS(pid, 1, [&] {
    std::lock_guard lock(mu);
    ++kills;
    child.Signal(SIGKILL);
  });
  // A killed child that nobody has reaped yet has no memory left.
  ASSERT_TRUE(Eventually([&] { return privateRSS(pid) == 0; }));
  guard->Stop();
  EXPECT_TRUE(guard->Killed());
  EXPECT_GT(guard->Peak(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(kills, 1);
}

}  // namespace
}  // namespace kestrune::lake
