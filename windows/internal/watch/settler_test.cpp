#include "windows/internal/watch/settler_internal.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows/internal/watch/watch.h"

namespace zelt::watch {
namespace {

using namespace std::chrono_literals;
using screen::Thumb;

Thumb Fill(std::uint8_t v) {
  Thumb t;
  t.px.fill(v);
  return t;
}

// t with k samples from offset on set far from their value.
Thumb Touch(Thumb t, int k, int offset = 0) {
  for (int i = offset; i < offset + k; ++i) t.px[static_cast<std::size_t>(i)] ^= 0x80;
  return t;
}

std::vector<Thumb> Repeat(const Thumb& t, int n) { return std::vector<Thumb>(static_cast<std::size_t>(n), t); }

std::vector<Thumb> Then(std::vector<Thumb> a, const std::vector<Thumb>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Config With(double move, double change, int still, std::chrono::nanoseconds min_interval) {
  Config c;
  c.MoveThreshold = move;
  c.ChangeThreshold = change;
  c.StillGrabs = still;
  c.MinInterval = min_interval;
  return c;
}

const Thumb kA = Fill(40);
const Thumb kB = Fill(200);

struct Case {
  std::string name;
  Config cfg;
  std::vector<Thumb> looks;  // one every 250 ms
  std::vector<int> reads;    // the looks that are read
};

// With 4096 samples, 8 changed is 0.195 %, 9 is 0.22 %, 12 is 0.293 % and 13 is 0.317 %.
const std::vector<Case> kCases = {
    {"StillScreenIsReadOnceOnTheThirdLook", {}, Repeat(kA, 40), {2}},
    {"ScreenThatKeepsMovingIsNeverRead", {}, Then(Repeat(kA, 1), [] {
       std::vector<Thumb> v;
       for (int i = 0; i < 40; ++i) v.push_back(i % 2 ? kA : Touch(kA, 9));
       return v;
     }()),
     {}},
    {"SmallJitterCountsAsStill", {}, {kA, Touch(kA, 8), kA, kA}, {2}},
    {"SettledScreenBarelyDifferentIsNeverReadAgain", {}, Then(Repeat(kA, 3), Repeat(Touch(kA, 12), 40)), {2}},
    {"ChangeUnderTheMoveThresholdIsNeverRead", {}, Then(Repeat(kA, 3), Repeat(Touch(kA, 8), 40)), {2}},
    {"SettledScreenJustOverTheChangeThresholdIsRead", {},
     Then(Repeat(kA, 12), Repeat(Touch(kA, 13), 4)), {2, 14}},
    // Small steps that never count as a move add up to a change worth reading,
    // read at once since the screen has been still all along.
    {"CreepingChangeIsReadOnceItAddsUp", {},
     Then(Then(Repeat(kA, 12), Repeat(Touch(kA, 8), 4)), {Touch(kA, 13)}), {2, 16}},
    // B settles 1 s after the first read; it waits until 2 s have passed.
    {"SecondScreenWaitsForTheMinimumInterval", {}, Then(Repeat(kA, 3), Repeat(kB, 12)), {2, 10}},
    // A move while waiting starts the still count again.
    {"MoveWhileWaitingStartsTheCountAgain", {},
     Then(Then(Repeat(kA, 3), Repeat(kB, 5)), Then({kA}, Repeat(kB, 5))), {2, 11}},
    {"ReturnToAnEarlierScreenIsReadAgain", {}, Then(Then(Repeat(kA, 3), Repeat(kB, 12)), Repeat(kA, 12)),
     {2, 10, 18}},
    // Still within 1 %, three still looks, 5 % change, 2.5 s apart.
    {"OwnSettings", With(1, 5, 3, 2500ms),
     Then(Then({kA, Touch(kA, 40), kA, Touch(kA, 40)}, Repeat(Touch(kA, 200), 4)), Repeat(Touch(kA, 300), 6)),
     {3, 13}},
    {"ZeroAndNegativeSettingsTakeTheDefaults", With(-1, 0, 0, -1s), Then(Repeat(kA, 3), Repeat(kB, 12)), {2, 10}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettlerTest : public ::testing::TestWithParam<Case> {};

TEST_P(SettlerTest, ReadsTheLooksTheRuleSays) {
  const Case& c = GetParam();
  base::Time now{};
  settler s(c.cfg, [&] { return now; });
  std::vector<int> reads;
  for (std::size_t i = 0; i < c.looks.size(); ++i) {
    if (s.consider(c.looks[i])) reads.push_back(static_cast<int>(i));
    now += 250ms;
  }
  EXPECT_EQ(reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(Looks, SettlerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelt::watch
