#pragma once
// Decoding a JSON document over existing values the way the settings were
// specified: Go's encoding/json rules for key matching, types and messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zelt::config {

struct Field;

// A record to decode into: its type name (as the messages show it) and fields.
struct Record {
  std::string_view type;
  std::vector<Field> fields;
};

// One field: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  std::variant<std::int64_t*, double*, bool*, std::string*, Record> target;
};

// Decodes json over root. Keys match their field in any letter case, unknown
// keys and null values change nothing, and the first value of the wrong type
// fails as "json: cannot unmarshal string into Go struct field AIConfig.ai.max_tokens
// of type int". A document that is not JSON fails with the parser's message.
base::Result<void> Decode(std::string_view json, const Record& root);

}  // namespace zelt::config
