#pragma once
// The filter language of document queries compiled to one DuckDB boolean
// expression over a row that holds the document's JSON text in `doc` (and,
// where FilterCtx says so, typed index columns), with the writers through
// which every document value and field path reaches generated SQL.
//
// Everything here is pure and safe from any number of tasks.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::lake {

// What a compiled filter may read besides `doc`, for one query.
struct FilterCtx {
  std::vector<std::string> TextIndex;  // full-text fields in declaration order
  std::string GeoField;                // field also held in geolat/geolng
  std::vector<std::string> IxNum;      // fields with an ix_ column
  std::vector<std::string> IxText;     // fields with an ixt_ column
  std::vector<std::string> IxArr;      // fields with an ixa_ column
  bool TextCol = false;                // every member has ixs_text
  bool IDColumn = false;               // the rows carry the _id column
};

// The SQL condition of a filter object (null or {} gives "TRUE"); ctx may be
// null. The first error ends the compile.
base::Result<std::string> CompileFilter(const nlohmann::json& filter, const FilterCtx* ctx);

// The text form of a value: null "null", a string itself, a float in its
// shortest positional form, an integer its digits, a boolean "true"/"false",
// lists and objects in the %v debug form ("[1 2]", "map[a:1]").
std::string jsString(const nlohmann::json& v);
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
