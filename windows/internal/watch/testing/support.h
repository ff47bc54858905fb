#pragma once
// Helpers shared by this directory's tests: a scripted screen on the sim
// platform whose clock only the test moves, and a reporter that records.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"
#include "windows/internal/screen/screen.h"
#include "windows/internal/watch/watch.h"

namespace zelt::watch::testing {

using namespace std::chrono_literals;

// How long a wait on the watcher may take before the test fails: a bound for
// a stuck session on a loaded machine, not a claim about its speed.
inline constexpr std::chrono::seconds kWait{60};

// The manual clock, counting the sleeps begun on it so that a test knows when
// the capture task has finished a look and waits for the next tick.
class StepClock final : public platform::Clock {
 public:
  base::Time Now() override { return inner_.Now(); }
  bool Sleep(Duration d, const base::Context& ctx = {}) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
    }
    cv_.notify_all();
    return inner_.Sleep(d, ctx);
  }
  void Advance(Duration d) { inner_.Advance(d); }

  std::int64_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until more than n sleeps have begun and the latest one is waiting.
  bool WaitAsleep(std::int64_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return sleeps_ > n; })) return false;
    lock.unlock();
    return inner_.WaitForSleepers(1, kWait);
  }

 private:
  platform::sim::ManualClock inner_;
  std::mutex mu_;  // guards sleeps_
  std::condition_variable cv_;
  std::int64_t sleeps_ = 0;
};

// One recorded report, written as one line for comparisons.
struct Event {
  std::string line;
  watch::Answer answer;
  watch::Summary summary;
  watch::Progress progress;
};

class RecordingReporter final : public Reporter {
 public:
  void Answer(const watch::Answer& a) override { add({"answer " + a.Number, a, {}, {}}); }
  void Finished(const watch::Summary& s) override { add({"finished " + s.SessionID, {}, s, {}}); }
  void Log(std::string_view message) override { add({"log " + std::string(message), {}, {}, {}}); }
  void Phase(std::string_view phase, std::string_view message) override {
    add({fmt::format("phase {}: {}", phase, message), {}, {}, {}});
  }
  void Progress(const watch::Progress& p) override {
    add({fmt::format("progress {}/{}/{}/{}/{}", p.FramesSelected, p.FramesRead, p.Sightings, p.QuestionsFound,
                     p.AnswersDone),
         {}, {}, p});
  }

  // Called with each report's line after it was recorded, on the reporting thread.
  std::function<void(const std::string&)> hook;

  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.line);
    return out;
  }
  std::vector<watch::Answer> Answers() {
    std::vector<watch::Answer> out;
    for (const auto& e : Events())
      if (e.line.starts_with("answer ")) out.push_back(e.answer);
    return out;
  }
  // Waits until pred holds for the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(events_); });
  }
  bool WaitLine(const std::string& prefix) {
    return WaitFor([&](const std::vector<Event>& es) {
      for (const auto& e : es)
        if (e.line.starts_with(prefix)) return true;
      return false;
    });
  }
  // The session's final phase, after Finished.
  bool WaitFinished() {
    return WaitFor([](const std::vector<Event>& es) {
      return es.size() >= 2 && es[es.size() - 2].line.starts_with("finished ") &&
             (es.back().line.starts_with("phase done:") || es.back().line.starts_with("phase error:"));
    });
  }
  std::optional<watch::Summary> Summary() {
    for (const auto& e : Events())
      if (e.line.starts_with("finished ")) return e.summary;
    return std::nullopt;
  }
  bool WaitFramesRead(std::int64_t n) {
    return WaitFor([n](const std::vector<Event>& es) {
      for (const auto& e : es)
        if (e.line.starts_with(fmt::format("phase reading: Read {} screen", n))) return true;
      return false;
    });
  }

 private:
  void add(Event e) {
    const std::string line = e.line;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
    if (hook) hook(line);
  }

  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A picture of one grey level; with a 64 × 64 display each pixel is one
// thumbnail sample.
inline platform::Image Screen(std::uint8_t level, int marks = 0) {
  platform::Image img = platform::Image::Filled(64, 64, {level, level, level, 255});
  for (int i = 0; i < marks; ++i) {
    std::uint8_t* p = img.pix.data() + static_cast<std::size_t>(i) * 4;
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(level ^ 0x80);
  }
  return img;
}

// A sim desktop with one 64 × 64 display, its grabber, and the steps of the
// capture task's clock.
class Desk {
 public:
  Desk() {
    machine->AddDisplay({"DISPLAY1", {{0, 0}, {64, 64}}, true});
    (void)machine->PaintDisplay(0, Screen(40));
    auto g = screen::Open(platform, {});
    EXPECT_TRUE(g) << g.error().Text();
    if (g) grabber = std::move(*g);
  }

  void Paint(const platform::Image& img) { ASSERT_TRUE(machine->PaintDisplay(0, img)); }

  // Waits for the capture task's first sleep after Start.
  void Started() {
    ASSERT_TRUE(clock->WaitAsleep(seen_)) << "the capture task never waited for a tick";
    seen_ = clock->Sleeps();
  }

  // One tick: the capture task looks and goes back to waiting.
  void Look(std::chrono::nanoseconds poll = kDefaultPollInterval) {
    const std::int64_t before = clock->Sleeps();
    clock->Advance(poll);
    ASSERT_TRUE(clock->WaitAsleep(before)) << "the capture task did not come back from a look";
    seen_ = clock->Sleeps();
  }
  void Looks(int n, std::chrono::nanoseconds poll = kDefaultPollInterval) {
    for (int i = 0; i < n; ++i) Look(poll);
  }
  std::size_t Grabs() { return machine->Copies().size(); }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<platform::sim::Machine> machine = std::make_shared<platform::sim::Machine>(clock);
  platform::Platform platform = platform::sim::Machine::Bundle(machine);
  std::shared_ptr<screen::Grabber> grabber;

 private:
  std::int64_t seen_ = 0;
};

// The id a session started at t gets when no earlier one took it.
inline std::string SessionID(base::Time t) {
  const std::tm tm = base::LocalTm(t);
  return fmt::format("watch-{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zelt::watch::testing
