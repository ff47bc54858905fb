#pragma once
// Reading the channel records from JSON as the engine reads fixed records:
// unknown keys ignored, keys matched without regard to case (an exact match
// first), null leaving a field as it is, a value of the wrong type failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::channel::detail {

// "string", "number", "object" … as decoders name a JSON value's kind.
std::string JSONKind(const nlohmann::json& v);

class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {}
  // The value under key, or nullptr when absent.
  const nlohmann::json* Find(std::string_view key) const;
  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, std::int64_t& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  // The first failure of the reads so far.
  std::optional<base::Error> Err() const { return err_; }

 private:
  void Fail(std::string_view key, const nlohmann::json& v, std::string_view want);
  const nlohmann::json& obj_;
  std::optional<base::Error> err_;
};

// Each element of a JSON array read by one; "into a list of what" for any
// other value.
template <typename T, typename One>
base::Result<std::vector<T>> ListFrom(const nlohmann::json& j, std::string_view what, One one) {
  if (!j.is_array()) {
    return std::unexpected(base::Error("json: cannot unmarshal " + JSONKind(j) + " into a list of " + std::string(what)));
  }
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = one(e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace kestrune::channel::detail
