#pragma once
// Request bodies read as one JSON object, as every route of the node API
// reads its body, and the decoding of JSON values that the raw scanner
// (base/json_raw.h) has cut out of larger bodies.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// The JSON value of text, which must be exactly one value with white space
// around it and nested at most kMaxJSONDepth deep. Invalid UTF-8 and lone
// surrogate escapes in strings decode as U+FFFD rather than failing; a key
// given twice keeps its last value; numbers stay integers when they are
// written as integers that fit 64 bits. Fails with "invalid JSON".
Result<nlohmann::json> DecodeJSON(std::string_view text);

// The object of a request body. Hand it the bytes read up to limit + 1: a
// body longer than limit fails, even when what lies beyond the limit is
// white space after the object. An empty body and the JSON null give an
// empty object; anything else must be one object (DecodeJSON), else the
// failure is "invalid JSON body (or larger than the %d-byte limit)".
Result<nlohmann::json> ReadJSONBody(std::string_view body, std::size_t limit);

// The bytes read for a body by default, 1 MiB.
inline constexpr std::size_t kJSONBodyLimit = 1 << 20;

// The value of the member of obj whose key equals key but for the case of
// ASCII letters; null when there is none or obj is not an object. Of several
// such keys the last in byte order wins, as it would when the object was
// written out (sorted) and read back into a record.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key);

}  // namespace base
