#pragma once
// What of hybrid.h only the lake itself uses.

#include "engine/lake/memory/hybrid.h"

namespace kestrune::lake {

// Version numbers, hex ids, ticket keys and #numbers in the text, pattern by
// pattern, each token once, in first-found order.
std::vector<std::string> IdentifierTokens(std::string_view text);
// The document's _id as text; "" when it has none or does not decode.
std::string docID(std::string_view doc);

}  // namespace kestrune::lake
