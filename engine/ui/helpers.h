#pragma once
// Small helpers every route of the node API uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::ui {

// The collection a name stands for: normalised, without ".collection", so
// that "main.x" and "x.collection" are both "x".
std::string collectionNamed(std::string_view name);

// The collections the general document routes refuse to write, however the
// name is spelt: the API's own ("_lirso_filters", "_lirso_notebooks",
// "_kafka_offsets", "_lirso_stores") and the pipeline cursors
// ("pipelines.cursors" and names below it).
bool isReserved(std::string_view collection);
// Only the API's own four of them, without the pipeline cursors.
bool isAPICollection(std::string_view collection);

// A string as it is; any other value as its JSON text ("" when it cannot be
// written).
std::string jsAny(const nlohmann::json& v);
// "{}" for an absent (null) value, else jsAny.
std::string jsFilter(const nlohmann::json& v);
// An object's keys in ascending byte order; none for any other value.
std::vector<std::string> sortedKeysOf(const nlohmann::json& obj);

// The decimal integer at the start of text after leading spaces, with an
// optional sign, ignoring what follows; 0 without digits or past 64 bits.
std::int64_t parseI64(std::string_view text);
// n bytes of the secure random source as 2n lower-case hex digits.
base::Result<std::string> randHex(std::size_t n);
// A random version-4 UUID, 8-4-4-4-12 lower-case hex digits.
base::Result<std::string> uuid4();
// A-Z a-z 0-9 - . _ ~ as they are, every other byte as %XX (upper case).
std::string urlEncode(std::string_view text);
// "1023 B", "1 KB" … "1024 KB", "1.0 MB", "1.0 GB".
std::string humanBytes(std::int64_t n);

// The canonical form of a request path that the API answers under: cleaned
// lexically, rooted, its trailing slash kept; an unclean path is redirected.
std::string cleanRequestPath(std::string_view path);

}  // namespace kestrune::ui
