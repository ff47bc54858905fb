/*
 * Checks rate parsing, bucket arithmetic, the limiting connection, the slots and the environment
 * reads. Bucket and connection tests run on a ManualClock, so waits are compared as exact
 * durations, and RecordingConn stands at the far end to show the size and time of what gets
 * through. The slot test uses real threads and real time. The last test depends on being the first
 * in the process to ask for the process-wide values, since those stay fixed afterwards.
 */
#include "engine/ratelimit/ratelimit.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "engine/ratelimit/ratelimit_internal.h"
#include "tests/support/scoped_env.h"

namespace kestrune::ratelimit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Bits count in thousands and are divided by 8: "100Mbit" is 100 × 1,000,000 / 8 = 12,500,000.
// "0.5" is a valid number that truncates to 0, while "inf" gets through from_chars and is refused
// only by the finite check. Error texts quote the input as given, with its capitals.
TEST(ParseRate, Table) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* err;  // null: want
  } cases[] = {
      {"10MB", 10485760, nullptr},
      {"100Mbit", 12500000, nullptr},
      {"512k", 524288, nullptr},
      {"1.5g/s", 1610612736, nullptr},
      {"800kbps", 819200, nullptr},
      {"8kbit/s", 1000, nullptr},
      {" 2 m ", 2097152, nullptr},
      {"1000", 1000, nullptr},
      {"0", 0, nullptr},
      {"", 0, nullptr},
      {"0.5", 0, nullptr},
      {"fast", 0, "\"fast\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"MB", 0, "\"MB\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"inf", 0, "\"inf\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"-5MB", 0, "\"-5MB\" is negative"},
  };
  for (const auto& c : cases) {
    auto got = ParseRate(c.text);
    if (c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// A quarter of 1,000,000 is 250,000; a quarter of 100,000 is only 25,000, so the floor of 65,536
// applies.
TEST(Bucket, BurstIsAQuarterOfTheRateWithAFloor) {
  EXPECT_EQ(Bucket::New(1000000)->Burst(), 250000);
  EXPECT_EQ(Bucket::New(100000)->Burst(), 65536);
  EXPECT_EQ(Bucket::New(1)->Rate(), 1);
  EXPECT_EQ(Bucket::New(0), nullptr);
  EXPECT_EQ(Bucket::New(-3), nullptr);
  EXPECT_EQ(Rate(nullptr), 0);
  Wait(nullptr, 1 << 30);  // a missing bucket never waits
}

TEST(Bucket, ChargesWaitForWhatTheBalanceLacks) {
  struct Case {
    std::int64_t rate;
    std::vector<std::int64_t> charges;
    std::vector<nanoseconds> waits;  // the time each charge slept
  } cases[] = {
      {1000000, {250000, 250000}, {0ns, 250ms}},
      {100000, {65536, 65536}, {0ns, 655360us}},
      // A charge never exceeds one burst.
      {100000, {1 << 30, 1 << 30}, {0ns, 655360us}},
      {1000000, {0, -5, 100000, 150000, 50000}, {0ns, 0ns, 0ns, 0ns, 50ms}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<base::ManualClock>();
    // Sleeping moves this clock forward by itself, so the difference in Now around a Wait is the
    // time that charge slept, and no refill slips in between charges.
    clock->SetAutoAdvance(true);
    auto b = Bucket::New(c.rate, clock);
    for (std::size_t i = 0; i < c.charges.size(); ++i) {
      const auto before = clock->Now();
      b->Wait(c.charges[i]);
      EXPECT_EQ(clock->Now() - before, c.waits[i]) << "rate " << c.rate << " charge " << i;
    }
  }
}

// Needs a clock that stands still until Advance, so that both waiters are asleep together. The
// first charge empties the bucket; the next leaves -65,536 and sleeps 655.36 ms; the last finds
// that debt and sleeps 1,310.72 ms. One Advance of 655.36 ms therefore wakes only the first
// thread, and the second needs another.
TEST(Bucket, WaitersSleepOutsideTheLockAndQueueBehindTheDebt) {
  auto clock = std::make_shared<base::ManualClock>();
  auto b = Bucket::New(100000, clock);
  b->Wait(65536);  // empties the bucket without waiting
  std::jthread first([&] { b->Wait(65536); });
  // Waiting for the first sleeper before starting the second thread fixes the order of the
  // charges, and with it who wakes first.
  ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
  std::jthread second([&] { b->Wait(65536); });
  // Both sleep at once, so neither held the lock while it slept.
  ASSERT_TRUE(clock->WaitForSleepers(2, 10s));
  clock->Advance(655360us);
  first.join();
  EXPECT_TRUE(clock->WaitForSleepers(1, 10s));  // the second owes one burst more
  clock->Advance(655360us);
  second.join();
}

// Records what reaches the wrapped connection and when, by the bucket's clock.
class RecordingConn final : public base::net::Conn {
 public:
  explicit RecordingConn(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    reads.push_back({buf.size(), clock_->Now()});
    // The whole buffer is filled and reported as read, so the count returned shows how much
    // limitedConn asked for.
    std::fill(buf.begin(), buf.end(), 'r');
    return buf.size();
  }
  base::Result<void> Write(std::string_view data) override {
    writes.push_back({data.size(), clock_->Now()});
    return base::Ok();
  }
  base::Result<void> Close() override { return base::Ok(); }
  void SetReadDeadline(base::net::TimePoint) override {}
  void SetWriteDeadline(base::net::TimePoint) override {}
  std::string LocalAddr() const override { return "local:1"; }
  std::string RemoteAddr() const override { return "remote:2"; }

  struct Event {
    std::size_t size;
    base::Time at;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> reads, writes;

 private:
  std::shared_ptr<base::Clock> clock_;
};

TEST(LimitedConn, WritesChargedPiecesAndReadsAtMostOnePiece) {
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);
  const base::Time t0 = clock->Now();
  auto bucket = Bucket::New(100000, clock);  // burst 65,536: one piece
  // The unique_ptr passed to Limit owns this object; rec only looks into it and is valid as long
  // as conn lives.
  auto* rec = new RecordingConn(clock);
  auto conn = Limit(std::unique_ptr<base::net::Conn>(rec), bucket, bucket);
  ASSERT_NE(dynamic_cast<limitedConn*>(conn.get()), nullptr);
  EXPECT_EQ(conn->RemoteAddr(), "remote:2");

  ASSERT_TRUE(conn->Write(std::string(3 * 65536 + 50000, 'w')));
  // Each piece goes out only after its charge has been slept off.
  using E = RecordingConn::Event;
  // The first piece uses up the full burst, so each later one starts from a balance of 0 and waits
  // for its own size. The last takes 50,000 / 100,000 = 0.5 s, which puts it at 1,310,720 +
  // 500,000 = 1,810,720 µs.
  EXPECT_EQ(rec->writes, (std::vector<E>{{65536, t0},
                                         {65536, t0 + 655360us},
                                         {65536, t0 + 1310720us},
                                         {50000, t0 + 1810720us}}));

  // Reads ask for one piece at most, and are charged after the bytes are in.
  std::vector<char> buf(1 << 20);
  const base::Time before = clock->Now();
  auto n = conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65536u);
  ASSERT_EQ(rec->reads.size(), 1u);
  EXPECT_EQ(rec->reads[0], (E{65536, before}));
  EXPECT_EQ(clock->Now() - before, 655360us);
  n = conn->Read(std::span(buf).first(100));
  ASSERT_TRUE(n);
  EXPECT_EQ(rec->reads[1].size, 100u);
}

TEST(LimitedConn, NoBucketsNoWrapperAndOneSidedPassThrough) {
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);
  auto* plain = new RecordingConn(clock);
  std::unique_ptr<base::net::Conn> raw(plain);
  auto same = Limit(std::move(raw), nullptr, nullptr);
  EXPECT_EQ(same.get(), plain);

  auto* rec = new RecordingConn(clock);
  auto seed = Limit(std::unique_ptr<base::net::Conn>(rec), nullptr, Bucket::New(100000, clock));
  std::vector<char> buf(1 << 20);
  auto n = seed->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());  // reads are not limited without rd
  ASSERT_TRUE(seed->Write(std::string(70000, 'x')));
  // 70,000 bytes make one full piece of 65,536 and a rest of 4,464.
  EXPECT_EQ(rec->writes.size(), 2u);
}

TEST(Slots, AThirdWaitsForAGivenBackSlotAndReleaseCountsOnce) {
  Slots slots(2);
  auto a = slots.Acquire(0ns);
  auto b = slots.Acquire(0ns);
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slots.Acquire(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Declared before the thread that writes it, and read only after join, so the two threads do not
  // touch it at once.
  std::optional<Slot> c;
  std::jthread third([&] { c = slots.Acquire(60s); });
  a->Release();
  a->Release();  // the second call gives nothing back
  third.join();
  ASSERT_TRUE(c);
  // b and c now hold both places. Had the second Release on a freed another one, this would
  // succeed.
  EXPECT_FALSE(slots.Acquire(20ms));
  { Slot gone = std::move(*c); }  // given back when it goes
  EXPECT_TRUE(slots.Acquire(0ns));

  EXPECT_TRUE(Acquire(nullptr, 0ns));  // missing slots never refuse
}

TEST(FromEnvironment, BadValuesLeaveTheLimitsOff) {
  for (const char* v : {"0", "-1", "x", "0.5", "", "  ", "-5MB", "fast"}) {
    EXPECT_EQ(detail::BucketFromText(v), nullptr) << v;
  }
  auto b = detail::BucketFromText(" 10MB ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Rate(), 10485760);

  for (const char* v : {"0", "-1", "x", "2.5", ""}) {
    // SlotsFromEnv reads the variable on each call, unlike SeedSlots, so every value in the loop
    // is really tried.
    zelt::testkit::ScopedEnv env("LIRSO_SEED_SLOTS", v);
    EXPECT_EQ(detail::SlotsFromEnv(), nullptr) << v;
  }
  zelt::testkit::ScopedEnv env("LIRSO_SEED_SLOTS", " 2 ");
  auto slots = detail::SlotsFromEnv();
  ASSERT_TRUE(slots);
  auto one = slots->Acquire(0ns), two = slots->Acquire(0ns);
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(slots->Acquire(0ns));
}

// The variables must be set before the first getter runs, because that call fixes the results for
// the rest of the process. The other tests here keep to the detail functions, which leave those
// statics alone.
TEST(FromEnvironment, ProcessValuesAreReadOnce) {
  std::optional<zelt::testkit::ScopedEnv> seed, fetch, slots;
  seed.emplace("LIRSO_SEED_LIMIT", "1MB");
  fetch.emplace("LIRSO_FETCH_LIMIT", std::nullopt);
  slots.emplace("LIRSO_SEED_SLOTS", "3");
  const auto first_seed = SeedBucket();
  ASSERT_TRUE(first_seed);
  EXPECT_EQ(first_seed->Rate(), 1048576);
  EXPECT_EQ(FetchBucket(), nullptr);
  Slots* first_slots = SeedSlots();
  ASSERT_NE(first_slots, nullptr);

  seed.emplace("LIRSO_SEED_LIMIT", "5MB");
  fetch.emplace("LIRSO_FETCH_LIMIT", "5MB");
  slots.emplace("LIRSO_SEED_SLOTS", "0");
  EXPECT_EQ(SeedBucket(), first_seed);
  // Still null although a limit is now set: the first SeedBucket call read both variables
  // together.
  EXPECT_EQ(FetchBucket(), nullptr);
  EXPECT_EQ(SeedSlots(), first_slots);
}

}  // namespace
}  // namespace kestrune::ratelimit
