#include "windows/internal/platform/linux/power_events.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/needs.h"
#include "tests/support/uevent.h"

namespace zelt::platform::linux_power {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

TEST(PowerEventsTest, TellsPowerSupplyChangesFromOtherDevices) {
  // A network of this process's own keeps other tests' uevents out.
  ZELT_NEED(testkit::Feature("a network namespace of its own", ::unshare(CLONE_NEWNET) != 0 ? std::strerror(errno) : ""));
  auto events = PowerEvents::Open();
  ASSERT_TRUE(events) << events.error().Text();
  using namespace std::string_literals;
  struct Case {
    std::string message;
    bool power;
  } cases[] = {
      {"change@/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC\0ACTION=change\0SUBSYSTEM=power_supply\0"s, true},
      {"add@/devices/pci0000:00/usb1/1-1\0ACTION=add\0SUBSYSTEM=usb\0"s, false},
      // A field that only starts like the one looked for.
      {"change@/x\0ACTION=change\0SUBSYSTEM=power_supply_x\0"s, false},
      {"change@/x/power_supply/BAT0\0SUBSYSTEM=power_supply"s, true},
      {"change@/x\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ZELT_NEED(testkit::Feature("uevents sent by this process", testkit::AnnounceUevent(c.message) ? "" : "the kernel refused one"));
    ASSERT_TRUE(Readable((*events)->fd()));
    EXPECT_EQ((*events)->Drain(), c.power);
  }
  EXPECT_FALSE((*events)->Drain()) << "nothing waits";
}

}  // namespace
}  // namespace zelt::platform::linux_power
