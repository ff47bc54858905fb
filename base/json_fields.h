#pragma once
// Fixed records read from JSON as the engine reads them: unknown keys
// ignored, keys matched without regard to case (an exact match first), null
// leaving a field as it is, a value of the wrong type failing with the
// decoder's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

// "string", "number", "object" … as decoders name a JSON value's kind.
std::string JSONKind(const nlohmann::json& v);

class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {}
  // The value under key, or nullptr when absent.
  const nlohmann::json* Find(std::string_view key) const;
  void String(std::string_view key, std::string& out);
  // A whole number; a number with a fraction fails.
  void Int(std::string_view key, std::int64_t& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  // The first failure of the reads so far.
  std::optional<Error> Err() const { return err_; }

 private:
  void Fail(std::string_view key, const nlohmann::json& v, std::string_view want);
  const nlohmann::json& obj_;
  std::optional<Error> err_;
};

}  // namespace base
