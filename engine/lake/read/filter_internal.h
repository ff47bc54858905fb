#pragma once
// The pieces of the filter compiler, for the geo and vector compilers and the
// tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/read/filter.h"

namespace kestrune::lake {

// jsString(v) as an SQL string literal.
std::string sqlQuote(const nlohmann::json& v);
// A number as an SQL literal that DuckDB reads as exactly that double: the
// positional text where a DECIMAL of it converts exactly, else
// CAST('<positional>' AS DOUBLE).
std::string sqlNumber(double v);

// Fails, naming the field, when a path segment is empty ("", "a..b", "a."):
// such a path cannot be written as a JSON path. The path writers below take
// only paths that pass.
base::Result<void> checkFieldPath(std::string_view field);
// json_extract_string(<column>, '$."seg"."seg"'), keys with \ and " escaped by
// a backslash and the literal's ' doubled.
std::string extractFrom(std::string_view column, std::string_view field);
// The JSON path of the field as an SQL literal: '$."seg"."seg"'.
std::string jpath(std::string_view field);
// The path literal of the field followed by suffix inside the same literal
// ('$."loc".coordinates[0]' for suffix ".coordinates[0]").
std::string jpathWith(std::string_view field, std::string_view suffix);
// The field read as a typed list: TRY_CAST(json_extract(doc, P) AS <type>[]).
std::string arrayAs(std::string_view field, std::string_view elemType);
// "<column> = <lit>" for one literal, else list_contains([<lits>], <column>).
// literals is never empty.
std::string inListSQL(std::string_view column, const std::vector<std::string>& literals);

// The value with every number as a 64-bit float, lists and objects rebuilt.
nlohmann::json normalizeNumbers(const nlohmann::json& v);
// DuckDB JSON type names that a $type argument means.
std::vector<std::string> mongoTypeNames(const nlohmann::json& v);
// The field path with every character outside A-Z, a-z, 0-9 and "_"
// replaced by one "_": the suffix of its index columns.
std::string indexColumnSuffix(std::string_view field);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// The SQL operator of a comparison operator ("$gt" gives ">"), or none.
std::optional<std::string_view> comparisonOp(std::string_view op);

// The condition of one field operator; ctx may be null.
base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const nlohmann::json& value,
                                const FilterCtx* ctx);
// The body of $elemMatch over the list element named elem.
base::Result<std::string> compileFilterRoot(const nlohmann::json& body, std::string_view elem);
// The condition of $text.
base::Result<std::string> textClause(const nlohmann::json& value, const FilterCtx* ctx);
// The ixa_ fast path: the condition, or none when it does not handle the case.
std::optional<std::string> arrayColFilter(std::string_view field, std::string_view op, const nlohmann::json& value);

// The first non-empty key that leaf gives for a field whose value is an
// object (field, value), searching the filter's keys in byte order and the
// objects of a "$and" list in turn; "" when there is none.
std::string firstSortKey(const nlohmann::json& filter,
                         const std::function<std::string(const std::string& field, const nlohmann::json& value)>& leaf);

}  // namespace kestrune::lake::detail
