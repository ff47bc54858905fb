#pragma once
// The value of one top-level key of a compact JSON object, found without
// decoding the document: one forward pass that skips the other values by
// counting brackets. Meant for text that a validating compaction wrote
// ("{" first, no white space outside strings); any other bytes give some
// answer, and no call ever reads outside the document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::jsonkey {

// What TopLevelValue found of one key.
struct Occurrences {
  // The exact bytes of the first occurrence's value (a string with its quotes
  // and escapes, a whole nested object or array, a number or literal), a view
  // into the document; empty when the key does not occur.
  std::string_view Value;
  // How many times the key occurs at the top level.
  std::size_t Count = 0;
};

// The top-level occurrences of key in doc. Keys are compared after JSON
// unescaping; a key that does not decode matches nothing. Scanning stops
// where the bytes stop looking like an object (a text that does not begin
// with "{", a key without ":", a missing value or comma), keeping what it
// found before. Allocates nothing.
Occurrences TopLevelValue(std::string_view doc, std::string_view key);

// The decoded text of key's value when the key occurs exactly once at the
// top level and its value is a JSON string that decodes to valid UTF-8
// (a lone surrogate escape does not); nullopt otherwise. Allocates only
// the answer.
std::optional<std::string> StringValue(std::string_view doc, std::string_view key);

// The index just past the value that begins at start: past the closing
// quote of a string, past the bracket that closes an object or array (the
// kinds of brackets are not matched against each other), or at the first
// ",", "]" or "}" from start for anything else; doc.size() when the value
// runs to the end or start is past it.
std::size_t SkipValue(std::string_view doc, std::size_t start);

}  // namespace kestrune::jsonkey
