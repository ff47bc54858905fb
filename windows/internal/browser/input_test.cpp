#include "windows/internal/browser/input_internal.h"

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt::browser {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::KeyEvent;
using platform::MouseEvent;

constexpr std::uint32_t kDown = platform::kKeyUnicode;
constexpr std::uint32_t kUp = platform::kKeyUnicode | platform::kKeyUp;

std::vector<InputEvent> Keys(std::initializer_list<std::uint16_t> units) {
  std::vector<InputEvent> out;
  for (auto u : units) {
    out.push_back(KeyEvent{0, u, kDown});
    out.push_back(KeyEvent{0, u, kUp});
  }
  return out;
}

TEST(BrowserTypedTest, EachCodeUnitIsADownAndAnUp) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<InputEvent> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii", "Hi", Keys({'H', 'i'})},
      {"a line break is the character, not Enter", "a\nb", Keys({'a', '\n', 'b'})},
      {"beyond the basic plane, one pair per surrogate", "x😀", Keys({'x', 0xD83D, 0xDE00})},
      {"accents are single units", "é€", Keys({0x00E9, 0x20AC})},
      {"a zero code unit is skipped", std::string("a\0b", 3), Keys({'a', 'b'})},
      {"an invalid byte types the replacement character", "a\xff", Keys({'a', 0xFFFD})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typed(c.text), c.want);
  }
}

class BrowserInputTest : public ::testing::Test {
 protected:
  void SetUp() override { clock->SetAutoAdvance(true); }
  std::shared_ptr<platform::sim::ManualClock> clock = std::make_shared<platform::sim::ManualClock>();
  platform::sim::Machine m{clock};
  const base::Time start = clock->Now();
};

TEST_F(BrowserInputTest, SendingNothingSucceedsWithoutABatch) {
  EXPECT_TRUE(send(m, typed("")));
  EXPECT_TRUE(m.InputBatches().empty());
}

TEST_F(BrowserInputTest, TypedTextGoesInOneBatch) {
  ASSERT_TRUE(send(m, typed("A😀")));
  const auto batches = m.InputBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events.size(), 6u);
}

TEST_F(BrowserInputTest, AClickMovesThePointerWaitsThenPressesAndReleasesInOneBatch) {
  ASSERT_TRUE(click(m, *clock, 640, -20));
  const auto moves = m.CursorMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, (platform::Point{640, -20}));
  EXPECT_EQ(moves[0].at, start);
  const auto batches = m.InputBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at - start, 40ms);
  const std::vector<InputEvent> want{MouseEvent{0, 0, 0, platform::kMouseLeftDown},
                                     MouseEvent{0, 0, 0, platform::kMouseLeftUp}};
  EXPECT_EQ(batches[0].events, want);
  EXPECT_EQ(pointer(m), (platform::Point{640, -20}));
}

TEST_F(BrowserInputTest, AHalfDeliveredClickFails) {
  m.CapInput(1, "Access is denied.");
  auto r = click(m, *clock, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the input did not reach the browser (Access is denied.) — is it running as administrator?");
}

TEST_F(BrowserInputTest, TheWheelTurnsInEventsOfAtMostFiveNotches) {
  struct Case {
    std::string name;
    int notches;
    std::vector<std::int32_t> data;
  };
  const Case cases[] = {
      {"twelve down", 12, {-600, -600, -240}},
      {"three up", -3, {360}},
      {"exactly five", 5, {-600}},
      {"seven up", -7, {600, 240}},
      {"none", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::Machine fresh(clock);
    const base::Time t0 = clock->Now();
    ASSERT_TRUE(wheel(fresh, *clock, 300, 400, c.notches));
    ASSERT_EQ(fresh.CursorMoves().size(), 1u);
    EXPECT_EQ(fresh.CursorPos(), (platform::Point{300, 400}));
    const auto batches = fresh.InputBatches();
    ASSERT_EQ(batches.size(), c.data.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const std::vector<InputEvent> want{MouseEvent{0, 0, c.data[i], platform::kMouseWheel}};
      EXPECT_EQ(batches[i].events, want);
      EXPECT_EQ(batches[i].at - t0, 40ms + static_cast<int>(i) * 15ms);
    }
    // No wait after the last event.
    const auto gaps = static_cast<int>(c.data.empty() ? 0 : c.data.size() - 1);
    EXPECT_EQ(clock->Now() - t0, 40ms + gaps * 15ms);
  }
}

TEST_F(BrowserInputTest, TheWheelStopsAtTheFirstEventNotDelivered) {
  m.CapInput(0, "blocked", 1);
  auto r = wheel(m, *clock, 1, 1, 12);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the input did not reach the browser (blocked) — is it running as administrator?");
  EXPECT_EQ(m.InputBatches().size(), 1u);
}

}  // namespace
}  // namespace zelt::browser
