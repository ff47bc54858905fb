/*
 * Reads typed fields out of a decoded JSON object through FieldReader, which refers to the object
 * and so must not outlive it. Each read goes through Find, and a mismatch goes to Fail, so callers
 * can read several fields in a row and check Err once.
 */
#include <cmath>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "base/json_fields.h"

namespace base {

std::string JSONKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const nlohmann::json* FieldReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
  // Objects iterate in sorted key order, so with "NAME" and "Name" present, a read of "name" gets
  // "NAME".
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

void FieldReader::Fail(std::string_view key, const nlohmann::json& v, std::string_view want) {
  // Later failures are dropped, so the first one is reported.
  if (!err_) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JSONKind(v),
                                   Quote(key), want));
  }
}

void FieldReader::String(std::string_view key, std::string& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Fail(key, *v, "string");
  out = v->get<std::string>();
}

void FieldReader::Int(std::string_view key, std::int64_t& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts 2.0 and refuses 2.5. The bound lies just under 2^63, which keeps the cast in range.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  Fail(key, *v, "int64");
}

void FieldReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Fail(key, *v, "[]string");
  // Collected aside, so a bad element leaves out unchanged.
  std::vector<std::string> got;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(key, e, "string");
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
}

}  // namespace base
