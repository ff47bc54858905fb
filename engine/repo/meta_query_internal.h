#pragma once
// Typed comparison of meta values. A stored value and a query value are both
// read with tryParseJSON, so "5", "[1,2]" and "{\"a\":1}" compare as the JSON
// they hold and anything else as text.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::repo {

// The text form of a value: null "null", "true" or "false", a number in plain
// decimal digits without exponent (the fewest that read back to it), a text
// itself, an object or array its JSON encoding with sorted keys.
std::string jsToString(const nlohmann::json& v);

// Fails with "unknown operator <op> (use = != > >= < <= has contains)" unless
// op is one that metaCompare knows.
base::Result<void> checkMetaOp(std::string_view op);

// Whether the stored value (null when missing) satisfies op with want:
// "has" asks for a value; every other operator is false without one.
// "contains" finds want's text form in an element of a stored array (exact)
// or in the stored text form (ignoring case). "=" and "!=" compare objects and
// arrays by encoding and scalars by type and value, else by text form. The
// orderings compare numbers when want is a number (a stored value that is not
// one, nor numeric text, is false) and text forms byte by byte otherwise.
// "unknown operator <op> (use = != > >= < <= has contains)" for another op.
base::Result<bool> metaCompare(const nlohmann::json& stored, std::string_view op,
                               const nlohmann::json& want);

}  // namespace kestrune::repo
