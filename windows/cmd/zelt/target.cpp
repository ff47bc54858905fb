#include "windows/cmd/zelt/target.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zelt {
namespace {

// A decimal integer with an optional sign; desktop coordinates are 32-bit,
// so a value beyond that range does not read either.
bool ReadCoordinate(std::string_view s, std::int32_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<screen::Target> ResolveTarget(std::int64_t monitor, std::string_view window, std::string_view region) {
  if (monitor < std::numeric_limits<int>::min() || monitor > std::numeric_limits<int>::max())
    return base::Errorf("-monitor: {} is out of range", monitor);
  screen::Target t;
  t.Monitor = static_cast<int>(monitor);
  t.Window = std::string(window);
  if (region.empty()) return t;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto comma = region.find(',', start);
    parts.push_back(region.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return base::Errorf("-region wants x,y,width,height, not {}", base::Quote(region));
  std::int32_t v[4];
  for (std::size_t i = 0; i < 4; ++i)
    if (!ReadCoordinate(base::TrimSpace(parts[i]), &v[i]))
      return base::Errorf("-region: {} is not a number", base::Quote(parts[i]));
  const auto [x, y, width, height] = v;
  if (width <= 0 || height <= 0) return base::Errorf("-region: width and height must be positive");
  const std::int64_t right = std::int64_t{x} + width, bottom = std::int64_t{y} + height;
  if (right > std::numeric_limits<std::int32_t>::max() || bottom > std::numeric_limits<std::int32_t>::max())
    return base::Errorf("-region: the rectangle reaches past the desktop's coordinates");
  t.Region = {{x, y}, {static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)}};
  return t;
}

base::Result<void> ListDisplays(platform::Screen& screen, std::FILE* out) {
  auto monitors = screen::Monitors(screen);
  if (!monitors) return std::unexpected(monitors.error());
  std::string text = "Displays, left to right:\n";
  for (const auto& m : *monitors) {
    text += fmt::format("  -monitor {}   {:5}x{:<5} at {},{}   {}{}\n", m.Index, m.Bounds.Width(), m.Bounds.Height(),
                        m.Bounds.min.x, m.Bounds.min.y, m.Name,
                        m.Primary ? "  (primary, and what -monitor 0 means)" : "");
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return base::Ok();
}

}  // namespace zelt
