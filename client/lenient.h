#pragma once
// Lenient reads of reply fields: a missing key, or one of another JSON type,
// reads as empty or zero, never as a failure.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::client::lenient {

inline std::string Str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A number with its fraction dropped, held to the 64-bit range.
inline std::int64_t Int(const nlohmann::json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float()) return 0;
  double f = std::trunc(v.get<double>());
  if (f >= 9.2e18) return kMax;
  if (f <= -9.2e18) return kMin;
  return static_cast<std::int64_t>(f);
}

inline std::int64_t Int(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it == j.end() ? 0 : Int(*it);
}

}  // namespace kestrune::client::lenient
