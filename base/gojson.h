#pragma once
// Compact JSON written byte for byte as Go's encoding/json writes it, for
// texts that are signed or hashed: objects of a std::map-backed json come out
// with sorted keys (as Go writes maps), ordered_json keeps its order (as Go
// writes structs); <, >, &, U+2028 and U+2029 are escaped; invalid UTF-8
// becomes U+FFFD; numbers use Go's float formatting.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// Fails only for NaN or infinite numbers ("json: unsupported value: NaN").
Result<std::string> GoJSON(const nlohmann::json& v);
Result<std::string> GoJSON(const nlohmann::ordered_json& v);

// A JSON string literal of s, with quotes.
std::string GoJSONString(std::string_view s);

// A float64 as Go's encoding/json writes it ("1e-7", "0.1", "1e+21", "3").
std::string GoJSONFloat(double d);

// The index just past the JSON string literal whose opening quote is at
// text[i]; the end of text when the literal is not closed.
std::size_t JSONStringEnd(std::string_view text, std::size_t i);

// Compact JSON laid out as Go's json.Indent lays it out with no prefix: one
// member or element a line, indent once more per level, ": " after keys;
// empty objects and arrays stay {} and [], strings are copied as they are,
// and there is no line feed at the end.
std::string GoJSONIndent(std::string_view compact, std::string_view indent);

}  // namespace base
