#include <memory>
#include <mutex>
#include <semaphore>

#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"

namespace kestrune::lake {

std::function<void()> acquirePartialSlot() {
  // The machine's share for partials, whichever library asks: one semaphore
  // for the process, sized once.
  static std::once_flag made;
  static std::unique_ptr<std::counting_semaphore<>> slots;
  std::call_once(made, [] {
    const auto n = std::min<std::int64_t>(partialSlots(), std::counting_semaphore<>::max());
    slots = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(n));
  });
  slots->acquire();
  return [released = std::make_shared<std::once_flag>()] { std::call_once(*released, [] { slots->release(); }); };
}

}  // namespace kestrune::lake
