#include "windows/internal/platform/linux/sysfs_power.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/gofmt.h"

namespace zelt::platform::linux_power {
namespace {

// The first line of a small attribute file, without trailing white space.
std::optional<std::string> Attribute(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<int> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

SysfsPower::SysfsPower(std::string root) : root_(std::move(root)) {}

base::Result<PowerStatus> SysfsPower::ReadPower() {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return PowerStatus{kAcOnline, kNoBattery, kPowerUnknown};
    return base::Errorf("listing {}: {}", base::Quote(root_), ec.message());
  }
  bool mains = false, mains_online = false, battery = false;
  int sum = 0, known = 0;
  for (const auto& entry : it) {
    auto type = Attribute(entry.path(), "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      mains = true;
      mains_online = mains_online || Number(Attribute(entry.path(), "online")) == 1;
    } else if (*type == "Battery") {
      if (Number(Attribute(entry.path(), "present")) == 0) continue;
      battery = true;
      if (auto cap = Number(Attribute(entry.path(), "capacity")); cap && *cap >= 0 && *cap <= 100) {
        sum += *cap;
        ++known;
      }
    }
  }
  PowerStatus s;
  if (!battery) {
    s.battery_flag = kNoBattery;
    s.ac_line = mains && !mains_online ? kAcOffline : kAcOnline;
    return s;
  }
  s.battery_flag = 0;
  s.ac_line = mains ? (mains_online ? kAcOnline : kAcOffline) : kPowerUnknown;
  if (known > 0) s.battery_percent = static_cast<std::uint8_t>(sum / known);
  return s;
}

}  // namespace zelt::platform::linux_power
