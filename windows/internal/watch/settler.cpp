#include "windows/internal/watch/settler_internal.h"

#include <utility>

#include "windows/internal/watch/watch.h"

namespace zelt::watch {

settler::settler(const Config& cfg, Clock now)
    : move_(cfg.MoveThreshold > 0 ? cfg.MoveThreshold : kDefaultMoveThreshold),
      change_(cfg.ChangeThreshold > 0 ? cfg.ChangeThreshold : kDefaultChangeThreshold),
      still_needed_(cfg.StillGrabs >= 1 ? cfg.StillGrabs : kDefaultStillGrabs),
      min_interval_(cfg.MinInterval >= std::chrono::nanoseconds(1) ? cfg.MinInterval
                                                                   : std::chrono::nanoseconds(kDefaultMinInterval)),
      now_(std::move(now)) {}

bool settler::consider(const screen::Thumb& t) {
  std::optional<screen::Thumb> p = std::exchange(prev_, t);
  if (!p) {
    still_ = 0;
  } else if (p->Changed(&t) > move_) {
    still_ = 0;
  } else {
    ++still_;
  }
  if (still_ < still_needed_) return false;
  if (last_read_ && last_read_->Changed(&t) < change_) return false;
  const base::Time now = now_();
  if (read_at_ && now - *read_at_ < min_interval_) return false;
  last_read_ = t;
  read_at_ = now;
  return true;
}

}  // namespace zelt::watch
