#include "engine/util/shard.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace kestrune::util {

std::uint32_t ShardHash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string KeyText(const nlohmann::json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Only NaN or infinity fail to encode, which no decoded document holds.
  return base::GoJSON(*v).value_or("");
}

}  // namespace kestrune::util
