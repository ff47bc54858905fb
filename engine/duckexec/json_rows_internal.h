#pragma once
// What the streaming loop shares with Row: the row writer with each column's
// key and value form worked out once per query, and the text helpers.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/duckexec/json_rows.h"

namespace kestrune::duckexec::detail {

// How a column's text goes into JSON.
enum class Form {
  kRaw,     // as it is: booleans and integers
  kFinite,  // as it is, but with bare NaN and infinities made null
  kString,  // as a JSON string
};
Form FormOf(const Col& col);

// Appends text as a JSON string literal.
void AppendEscaped(std::string& out, std::string_view text);

// Appends json with every bare word outside strings other than true, false and
// null (DuckDB's NaN, Infinity, inf … in any case, with its "-") as null.
void AppendFinite(std::string& out, std::string_view json);

// The caller's query as it goes inside a wrapping query: without surrounding
// white space and without trailing ";"s (and the white space between them).
std::string_view TrimQuery(std::string_view sql);

// "SELECT CAST(__c0 AS t0), … FROM (SELECT * FROM (" + the trimmed query +
// "\n)) AS __q(__c0, …)", one target type per column.
std::string WrapCasts(std::string_view sql, std::span<const std::string_view> targets);

// Writes row objects for one set of columns.
class RowWriter {
 public:
  explicit RowWriter(std::span<const Col> columns);
  // Appends one object; texts and nulls hold one entry per column.
  void Append(std::string& buf, std::span<const std::string_view> texts, std::span<const bool> nulls) const;

 private:
  std::vector<std::string> keys_;  // "{" or "," then the escaped name and ":"
  std::vector<Form> forms_;
};

}  // namespace kestrune::duckexec::detail
