#pragma once
// How query results become JSON rows: the wrapping query that turns every
// column into a string, and the writing of one row object from those strings.
// Every function here is pure and safe from any task.

#include <span>
#include <string>
#include <string_view>

namespace kestrune::duckexec {

// DuckDB's type identifiers (its duckdb_type numbering). A column may carry any
// other value of that numbering; those are not named here.
enum class Type : int {
  kInvalid = 0,
  kBoolean = 1,
  kTinyInt = 2,
  kSmallInt = 3,
  kInteger = 4,
  kBigInt = 5,
  kUTinyInt = 6,
  kUSmallInt = 7,
  kUInteger = 8,
  kUBigInt = 9,
  kFloat = 10,
  kDouble = 11,
  kTimestamp = 12,
  kDate = 13,
  kTime = 14,
  kInterval = 15,
  kHugeInt = 16,
  kVarchar = 17,
  kBlob = 18,
  kDecimal = 19,
  kList = 24,
  kStruct = 25,
  kMap = 26,
  kUUID = 27,
  kUnion = 28,
  kTimestampTZ = 31,
  kUHugeInt = 32,
  kArray = 33,
  kIntegerLiteral = 38,
};

// One result column of a prepared statement.
struct Col {
  std::string Name;  // as DuckDB reports it
  duckexec::Type Type = duckexec::Type::kInvalid;
  bool JSON = false;  // the logical type's alias is exactly "JSON"
};

// The caller's query wrapped so that every column comes back as a string:
// JSON for FLOAT, DOUBLE, LIST, STRUCT, MAP, UNION and ARRAY columns, VARCHAR
// for the rest, the columns renamed __c0, __c1 … by position. The caller's
// text loses surrounding white space and trailing ";"s; it is closed on a new
// line, so a trailing line comment cannot swallow the wrapping.
std::string CastSQL(std::string_view sql, std::span<const Col> columns);

// Appends one row object to buf: each column's escaped name, ":", and its
// value; null where nulls[i] is set. Raw JSON for JSON-aliased, boolean,
// integer up to 32 bits and BIGINT, float and nested columns, with NaN and
// infinities written as null since JSON has no such numbers; a JSON string of
// the text for every other type. texts and nulls hold one entry per column.
void Row(std::string& buf, std::span<const Col> columns, std::span<const std::string_view> texts,
         std::span<const bool> nulls);

// text as a JSON string literal: \b \t \n \f \r \" \\, other bytes below 0x20
// as \u00XX, every other byte as it is (no check of UTF-8).
std::string EscapeJSONString(std::string_view text);

}  // namespace kestrune::duckexec
