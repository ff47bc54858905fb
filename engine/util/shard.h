#pragma once
// The hash that splits documents into shards, and the text of a key field's
// value that is hashed: subscription lanes and pipeline lanes keep or skip a
// document by the same two.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::util {

// The 32-bit FNV-1a hash of the bytes of s (offset basis 2166136261, prime
// 16777619).
std::uint32_t ShardHash(std::string_view s);

// The text of a JSON value as a shard key: "" for an absent value (null, or
// JSON null, as a decoded document gives for a missing field), the text
// itself for a string, else the value's compact JSON as Go writes it ("7"
// for 7 and 7.0).
std::string KeyText(const nlohmann::json* v);

}  // namespace kestrune::util
