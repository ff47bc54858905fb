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

}  // namespace kestrune::lake
