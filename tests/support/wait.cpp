#include "tests/support/wait.h"

#include <thread>

namespace zelt::testkit {

bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration within) {
  constexpr auto kRest = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(kRest);
  }
  return done();
}

}  // namespace zelt::testkit
