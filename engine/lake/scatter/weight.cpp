/*
 * Reads the cost model's settings from the environment and turns each into a usable number.
 * Weights come from a list by name with fallbacks for this node, while the other functions return
 * one number or duration each. Text that does not parse or is out of range never reaches a caller;
 * a default or the next fallback takes its place.
 */
#include "engine/lake/scatter/weight_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/env.h"
#include "base/utf8.h"

namespace kestrune::lake {

namespace {

// A finite decimal number above 0, white space at either end removed.
std::optional<double> positiveNumber(std::string_view text) {
  text = base::TrimSpace(text);
  // std::from_chars takes no leading plus, so "+2" would fail without this.
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Reading must use up the whole text, so "2x" is refused. The finite test is needed because
  // from_chars accepts "inf" and "nan".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) {
    return std::nullopt;
  }
  return v;
}

double positiveSetting(const std::string& name, double def) {
  return positiveNumber(base::EnvTrimmed(name)).value_or(def);
}

}  // namespace

// "a=2, B = 3,c=0,a=4" gives a=4 and b=3: an item without "=" or with a bad weight is skipped, and
// a later entry for a name replaces the earlier.
std::map<std::string, double> weightsByName() {
  std::map<std::string, double> out;
  const std::string all = base::EnvString("LIRSO_SCATTER_WEIGHTS", "");
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto w = positiveNumber(item.substr(eq + 1))) {
      out[base::ToLower(base::TrimSpace(item.substr(0, eq)))] = *w;
    }
  }
  return out;
}

// A node's own name wins over "local", so one weights list can be shared by all nodes.
double weightFor(std::string_view name, bool self) {
  const auto table = weightsByName();
  if (auto it = table.find(base::ToLower(base::TrimSpace(name))); it != table.end()) return it->second;
  if (self) {
    if (auto it = table.find("local"); it != table.end()) return it->second;
    if (auto w = positiveNumber(base::EnvTrimmed("LIRSO_SCATTER_WEIGHT"))) return *w;
  }
  return 1;
}

double longPartialSecs() { return positiveSetting("LIRSO_RATE_MIN_SECS", 0.5); }

std::chrono::seconds rateTTL() {
  auto h = base::Atoi(base::EnvTrimmed("LIRSO_RATE_TTL_HOURS"));
  // A thousand years is for ever already, and keeps the seconds in range.
  constexpr std::int64_t kMaxHours = 24LL * 366 * 1000;
  // An age of 0 passes through as it is, while a negative or malformed one becomes 24 hours.
  return std::chrono::hours(h && *h >= 0 ? std::min(*h, kMaxHours) : 24);
}

std::chrono::milliseconds bidTimeout() {
  return std::chrono::milliseconds(base::EnvPositiveInt("LIRSO_BID_TIMEOUT_MS", 1500, base::Spaces::kTrimmed));
}

double selfBudgetShare() { return positiveSetting("LIRSO_SELF_BUDGET_SHARE", 0.5); }

}  // namespace kestrune::lake
