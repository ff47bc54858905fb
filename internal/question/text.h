#pragma once
// Text helpers with the Unicode rules the question keys were defined with
// (Unicode white space, simple lower-case mapping).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"

namespace zelt::question::text {

using base::Fields;
using base::IsSpace;
using base::ToLower;
using base::TrimSpace;

// The lower-cased text's runs of ASCII letters and digits, joined by single spaces.
std::string Normalise(std::string_view s);

// A normalised text without its leading label and number words, when what
// follows them is longer than 23 bytes; otherwise the text unchanged.
std::string StripLabel(std::string_view normalised);

// The distinct words of Normalise(s).
std::unordered_set<std::string> WordSet(std::string_view s);

// A decimal integer with an optional sign that fits in 64 bits, else nullopt.
std::optional<std::int64_t> Atoi(std::string_view s);

}  // namespace zelt::question::text
