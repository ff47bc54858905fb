#pragma once
// The kernel's word that a power supply changed (a charger plugged in or
// out, a battery's charge moved): the uevents of the power_supply class.

#include <memory>

#include "base/error.h"
#include "base/fd.h"

namespace zelt::platform::linux_power {

class PowerEvents {
 public:
  // Listens from now on; fails where the kernel's uevents cannot be heard.
  static base::Result<std::unique_ptr<PowerEvents>> Open();

  // Readable when messages wait; for a poll or a main loop.
  int fd() const { return fd_.get(); }
  // Reads every message waiting without blocking; true when one was of a
  // power supply.
  bool Drain();

 private:
  explicit PowerEvents(int fd) : fd_(fd) {}
  base::Fd fd_;
};

}  // namespace zelt::platform::linux_power
