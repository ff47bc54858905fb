#include "windows/internal/platform/linux/sysfs_power.h"

#include <filesystem>
#include <map>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace zelt::platform::linux_power {
namespace {

namespace fs = std::filesystem;

using Supplies = std::map<std::string, std::map<std::string, std::string>>;

fs::path Write(const std::string& test, const Supplies& supplies) {
  auto root = fs::temp_directory_path() / ("zelt-sysfs-" + test + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& [name, attrs] : supplies) {
    fs::create_directories(root / name);
    for (const auto& [attr, value] : attrs) EXPECT_TRUE(base::WriteFile((root / name / attr).string(), value + "\n"));
  }
  return root;
}

TEST(SysfsPower, Supplies) {
  struct Case {
    std::string name;
    Supplies supplies;
    PowerStatus want;
  };
  const Case cases[] = {
      {"none", {}, {kAcOnline, kNoBattery, kPowerUnknown}},
      {"desktop", {{"ADP0", {{"type", "Mains"}, {"online", "1"}}}}, {kAcOnline, kNoBattery, kPowerUnknown}},
      {"on_battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "87"}}}},
       {kAcOffline, 0, 87}},
      {"charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "15"}}}},
       {kAcOnline, 0, 15}},
      {"two_batteries",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "40"}}},
        {"BAT1", {{"type", "Battery"}, {"capacity", "60"}}}},
       {kAcOffline, 0, 50}},
      {"capacity_unknown",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "n/a"}}}},
       {kAcOffline, 0, kPowerUnknown}},
      {"no_adapter", {{"BAT0", {{"type", "Battery"}, {"capacity", "70"}}}}, {kPowerUnknown, 0, 70}},
      {"battery_removed",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
       {kAcOnline, kNoBattery, kPowerUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = Write(c.name, c.supplies);
    auto got = SysfsPower(root.string()).ReadPower();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    fs::remove_all(root);
  }
}

TEST(SysfsPower, MissingClassMeansMains) {
  auto got = SysfsPower("/nonexistent/zelt/power_supply").ReadPower();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (PowerStatus{kAcOnline, kNoBattery, kPowerUnknown}));
}

}  // namespace
}  // namespace zelt::platform::linux_power
