#pragma once
// Query results drawn as a box of Unicode rules, as DuckDB's command-line
// program shows them in its box mode: centred names and types, the rows
// (long results cut to their first and last 20 with rows of dots between) and
// a footer with the counts. Every function here is pure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/duckexec/json_rows.h"

namespace kestrune::duckexec {

// One column of a box.
struct BoxCol {
  std::string Name;
  std::string Type;    // as shown in the header (RenderTypeName)
  bool Right = false;  // cells right-aligned
};

// One row: a cell text per column, "NULL" for a null cell.
using BoxRow = std::vector<std::string>;

// The box of the columns with head rows, tail rows (empty when nothing was
// left out) and the total number of rows. Cells are never cut.
std::string Box(std::span<const BoxCol> columns, std::span<const BoxRow> head, std::span<const BoxRow> tail,
                std::int64_t total);

// The text of an EXPLAIN result: for each key and value row, a framed title
// for the plan keys DuckDB names, then the value as it is. Rows of another
// width are skipped.
std::string ExplainRows(std::span<const BoxRow> rows);

// The header type of a column from its type id and DuckDB's SQL type name:
// int8 … int128, uint8 … uint128 for the integers, lists by their element
// type followed by "[]", otherwise the name in lower case.
std::string RenderTypeName(Type id, std::string_view name);

}  // namespace kestrune::duckexec
