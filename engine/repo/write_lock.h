#pragma once
// The catalogue's one writer at a time, with priority for local writers: a
// background writer yields briefly to a waiting local writer, and while local
// writing is active background writers start at spaced-out slots so that a
// local writer always finds a gap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace kestrune::repo {

class WriteLock {
 public:
  // Background writers within this long of a local acquisition take a slot.
  static constexpr std::chrono::milliseconds kActivityWindow{100};
  static constexpr std::chrono::milliseconds kSlotSpacing{20};
  // The longest a background writer yields to a waiting local writer.
  static constexpr std::chrono::milliseconds kMaxYield{25};
  static constexpr std::chrono::milliseconds kPoll{1};

  // The slots and yields are timed and waited on clock (null: the system's).
  explicit WriteLock(std::shared_ptr<base::Clock> clock = nullptr);

  // For local writers: returns holding the lock, however long that takes.
  std::unique_lock<std::mutex> LockHigh();
  // For background writers: takes a slot while local writing is active, yields
  // to a waiting local writer for up to kMaxYield, then returns holding the lock.
  std::unique_lock<std::mutex> LockLow();

  // How many local writers are waiting for the lock right now.
  std::int32_t WritersWaiting() const { return writersWaiting.load(); }
  // Whether a local writer took the lock within kActivityWindow.
  bool LocalActive() const;

 private:
  // The clock's time in nanoseconds since the Unix epoch.
  std::int64_t NowNs() const;
  void SleepNs(std::int64_t ns) const;

  const std::shared_ptr<base::Clock> clock_;
  std::mutex writeMu;
  std::atomic<std::int32_t> writersWaiting{0};  // local writers waiting for writeMu
  std::atomic<std::int64_t> lastAppend{0};      // when a local writer last took writeMu
  std::atomic<std::int64_t> nextLowSlot{0};     // earliest start of the next background writer
};

}  // namespace kestrune::repo
