/*
 * Reads typed fields from unchecked JSON. The keyed readers share one lookup that gives a null
 * pointer when there is no such key, and they test the type before converting, because nlohmann's
 * get throws on a mismatch.
 */
#include "base/lenient_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace base::lenient {
namespace {

// The pointer aims into j itself, so it must not outlive j or a change to it.
const nlohmann::json* Field(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::string Str(const nlohmann::json& j, std::string_view key) {
  const auto* v = Field(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t Int(const nlohmann::json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Comes first because is_number_integer is true for unsigned values too; 18446744073709551615 is
  // held to kMax here instead of wrapping to -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float()) return 0;
  const double f = std::trunc(v.get<double>());
  if (std::isnan(f)) return 0;
  // Casting a double beyond the 64-bit range is undefined, so values from 9.2e18 on, a little
  // short of 2^63, go straight to the limit.
  if (f >= 9.2e18) return kMax;
  if (f <= -9.2e18) return kMin;
  return static_cast<std::int64_t>(f);
}

std::int64_t Int(const nlohmann::json& j, std::string_view key) {
  const auto* v = Field(j, key);
  return v != nullptr ? Int(*v) : 0;
}

double Float(const nlohmann::json& j, std::string_view key) {
  const auto* v = Field(j, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

bool Bool(const nlohmann::json& j, std::string_view key) {
  const auto* v = Field(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> Strs(const nlohmann::json& j, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = Field(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace base::lenient
