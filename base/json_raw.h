#pragma once
// JSON checked and cut into pieces without being decoded, for bodies too
// large to build as trees (document put, record ingest): one forward pass
// that checks the grammar and hands back views into the caller's buffer.
// Strings are checked for control bytes and well-formed escapes; bytes of
// 0x80 and above inside them are passed through unchecked. Nesting deeper
// than kMaxJSONDepth fails, so no input exhausts the stack of whoever decodes
// it next. Nothing reads outside the given text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Arrays and objects open at once, at most.
inline constexpr std::size_t kMaxJSONDepth = 10000;

// Whether text is exactly one JSON value, with only JSON white space (space,
// tab, line feed, carriage return) around it.
bool ValidJSON(std::string_view text);

// One member of an object: its key decoded (an invalid byte or a lone
// surrogate escape as U+FFFD) and its value's exact bytes.
struct RawMember {
  std::string Key;
  std::string_view Value;
};

// The top-level view of an object.
struct RawObject {
  // Every member in the order of the text; a repeated key appears each time.
  std::vector<RawMember> Members;
  // The exact bytes of each element of the array under array_key, taken from
  // the last member with that key; nullopt when that key is absent or its
  // last value is not an array.
  std::optional<std::vector<std::string_view>> Elements;
};

// How ScanRawObject compares keys with array_key.
enum class KeyMatch { kExact, kFoldASCII };

// body as one JSON object with white space around it, its members and the
// elements of array_key's array as views into body (which must outlive them).
// Fails with "invalid JSON at byte offset %d" for anything else (the offset
// is where the scan stopped). Allocates per member and per
// element of that array, not per byte.
Result<RawObject> ScanRawObject(std::string_view body, std::string_view array_key,
                                KeyMatch match = KeyMatch::kExact);

// The last member whose key equals key but for the case of ASCII letters;
// null when none does.
const RawMember* FindFold(const std::vector<RawMember>& members, std::string_view key);

}  // namespace base
