#include "windows/internal/battery/battery.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace zelt::battery {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kOutline{220, 220, 220};
constexpr Rgb kFillNormal{76, 199, 90};
constexpr Rgb kFillLow{240, 170, 50};
constexpr Rgb kFillCritical{235, 80, 70};
constexpr Rgb kFillNoBattery{140, 140, 140};
constexpr Rgb kBolt{250, 250, 250};

constexpr std::array<std::string_view, 7> kBoltPattern{
    "..##", ".##.", "####", "###.", "..##", ".##.", "##..",
};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), pix_(static_cast<std::size_t>(w) * h * 4) {}

  void Set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    auto i = (static_cast<std::size_t>(y) * w_ + x) * 4;
    pix_[i] = c.b;
    pix_[i + 1] = c.g;
    pix_[i + 2] = c.r;
    pix_[i + 3] = 255;
  }

  std::vector<std::uint8_t> Take() { return std::move(pix_); }

 private:
  int w_, h_;
  std::vector<std::uint8_t> pix_;
};

Rgb FillColour(const Status& s, int level) {
  if (!s.Present) return kFillNoBattery;
  if (s.Charging || s.Percent == -1) return kFillNormal;
  if (level <= 10) return kFillCritical;
  if (level <= 20) return kFillLow;
  return kFillNormal;
}

}  // namespace

std::string Status::Key() const { return fmt::format("{}/{}/{}", Present, Charging, Percent); }

std::string Status::Tooltip() const {
  if (!Present) return "No battery — running on mains power";
  if (Percent == -1) return Charging ? "Battery charging" : "Battery level unknown";
  if (Charging) return fmt::format("Battery {}% — charging", Percent);
  return fmt::format("Battery {}%", Percent);
}

Status FromPower(const platform::PowerStatus& power) {
  Status s;
  s.Present = power.battery_flag != platform::kNoBattery;
  s.Charging = power.ac_line == platform::kAcOnline;
  s.Percent = power.battery_percent > 100 ? -1 : power.battery_percent;
  return s;
}

base::Result<Status> Read(platform::Power& power) {
  auto status = power.ReadPower();
  if (!status) return base::Wrapf(status.error(), "reading the power status");
  return FromPower(*status);
}

std::vector<std::uint8_t> Draw(int w, int h, const Status& status) {
  if (w < 8 || h < 8) return std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0) * 4);
  Canvas c(w, h);
  int top = h / 4;
  int bottom = h - top - 1;
  int body = h - 2 * top;

  for (int x = 1; x <= w - 3; ++x) {
    c.Set(x, top, kOutline);
    c.Set(x, bottom, kOutline);
  }
  for (int y = top; y <= bottom; ++y) {
    c.Set(1, y, kOutline);
    c.Set(w - 3, y, kOutline);
  }
  int term = std::max((body - 1) / 2, 2);
  int term_top = top + (body - term - 1) / 2;
  for (int y = term_top; y < term_top + term; ++y) c.Set(w - 2, y, kOutline);

  if (top + 2 > h - top - 3) return c.Take();

  int level = 100;
  if (status.Present && status.Percent != -1) level = std::clamp(status.Percent, 0, 100);
  int n = level * (w - 7) / 100;
  if (n == 0 && level > 0) n = 1;
  Rgb fill = FillColour(status, level);
  for (int y = top + 2; y <= h - top - 3; ++y)
    for (int x = 3; x < 3 + n; ++x) c.Set(x, y, fill);

  if (status.Charging) {
    int row0 = std::max(top - 3, 0);
    int col0 = (w - 4) / 2;
    for (int j = 0; j < static_cast<int>(kBoltPattern.size()); ++j)
      for (int k = 0; k < 4; ++k)
        if (kBoltPattern[j][k] == '#') c.Set(col0 + k, row0 + j, kBolt);
  }
  return c.Take();
}

platform::Size IconSize(platform::Size system) {
  if (system.width < 8 || system.height < 8) return {16, 16};
  return system;
}

platform::Image Icon(platform::Size size, const Status& status) {
  platform::Image image;
  image.width = size.width;
  image.height = size.height;
  image.stride = 4 * size.width;
  image.pix = Draw(size.width, size.height, status);
  return image;
}

}  // namespace zelt::battery
