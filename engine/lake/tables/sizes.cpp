/*
 * Turns byte and row counts into text. humanBytes and human pick the unit by comparing the whole
 * number with the thresholds and divide only afterwards, while commas works on the decimal digits.
 */
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"

#include <fmt/format.h>

namespace kestrune::lake {
namespace {

constexpr std::int64_t kKB = std::int64_t{1} << 10;
constexpr std::int64_t kMB = std::int64_t{1} << 20;
constexpr std::int64_t kGB = std::int64_t{1} << 30;
constexpr std::int64_t kTB = std::int64_t{1} << 40;

double Per(std::int64_t n, std::int64_t unit) { return static_cast<double>(n) / static_cast<double>(unit); }

}  // namespace

// The unit is settled before rounding, so 1048575, one below kMB, gives "1024.0 KB". A negative n
// passes no >= test and prints as plain bytes.
std::string humanBytes(std::int64_t n) {
  if (n >= kGB) return fmt::format("{:.1f} GB", Per(n, kGB));
  if (n >= kMB) return fmt::format("{:.1f} MB", Per(n, kMB));
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", Per(n, kKB));
}

std::string human(std::int64_t n) {
  if (n >= kTB) return fmt::format("{:.2f} TB", Per(n, kTB));
  if (n >= kGB) return fmt::format("{:.2f} GB", Per(n, kGB));
  if (n >= kMB) return fmt::format("{:.1f} MB", Per(n, kMB));
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", Per(n, kKB));
}

std::string commas(std::int64_t n) {
  // The digits of the magnitude, taken unsigned so that the smallest
  // int64 has one too.
  const auto magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = fmt::format("{}", magnitude);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes digit i when a multiple of three digits remain: "1000" gets one at i = 1,
    // with three left. The i > 0 test keeps "999" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace kestrune::lake
