#pragma once
// Tests only: two JSON answers of DuckDB compared as a user would read them.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune::lake::testing {

namespace detail {

using json = nlohmann::ordered_json;

inline std::optional<double> Number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

inline bool Integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos;
}

inline std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A row's values in column order, fractions rounded, for sorting a multiset.
inline std::string SortKey(const json& row) {
  std::string key;
  for (const auto& [col, v] : row.items()) {
    const auto n = Number(v);
    key += (n && !Integral(v) ? fmt::format("{:.6g}", *n) : Text(v)) + '\x1f';
  }
  return key;
}

}  // namespace detail

// Integers (BIGINT, HUGEINT or DECIMAL(38,0)) and texts exactly; fractions
// within the relative tolerance.
inline bool SameValue(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b, double tolerance) {
  using namespace detail;
  if (Text(a) == Text(b) && a.is_null() == b.is_null()) return true;
  if (Integral(a) && Integral(b)) return false;
  const auto x = Number(a);
  const auto y = Number(b);
  return x && y && std::fabs(*x - *y) <= tolerance * std::max({1.0, std::fabs(*x), std::fabs(*y)});
}

// The same rows, value by value in column order: in the same order when
// ordered, else as multisets.
inline void ExpectSameRows(nlohmann::ordered_json got, nlohmann::ordered_json want, bool ordered, double tolerance,
                           const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name << "\n got " << got.dump() << "\nwant " << want.dump();
  if (!ordered) {
    auto bykey = [](const auto& a, const auto& b) { return detail::SortKey(a) < detail::SortKey(b); };
    std::sort(got.begin(), got.end(), bykey);
    std::sort(want.begin(), want.end(), bykey);
  }
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << name << " row " << r;
    auto g = got[r].begin();
    auto w = want[r].begin();
    for (; g != got[r].end(); ++g, ++w) {
      EXPECT_TRUE(SameValue(*g, *w, tolerance))
          << name << " row " << r << " column " << w.key() << ": " << g->dump() << " against " << w->dump();
    }
  }
}

}  // namespace kestrune::lake::testing
