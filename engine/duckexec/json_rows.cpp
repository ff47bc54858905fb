/*
 * Turns query results into JSON rows in two halves that must agree on column types. CastSQL wraps
 * the query so that each column arrives as text, and RowWriter puts those texts into objects.
 * CastsToJSON links them: it picks the SQL cast in one half and, through FormOf, unquoted output
 * in the other. A RowWriter works out keys and forms once, and its Append then only joins strings
 * for each row.
 */
#include "engine/duckexec/json_rows.h"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/duckexec/json_rows_internal.h"

namespace kestrune::duckexec {
namespace detail {
namespace {

// The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and
// count as below 0x20.
bool NeedsEscape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) { return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

bool CastsToJSON(Type t) {
  switch (t) {
    case Type::kFloat: case Type::kDouble: case Type::kList: case Type::kStruct:
    case Type::kMap: case Type::kUnion: case Type::kArray:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The alias is tested first because a JSON column would otherwise be quoted like any text.
// UBIGINT, HUGEINT and DECIMAL fall to the default and become strings.
Form FormOf(const Col& col) {
  if (col.JSON || CastsToJSON(col.Type)) return Form::kFinite;
  switch (col.Type) {
    case Type::kBoolean: case Type::kTinyInt: case Type::kSmallInt: case Type::kInteger:
    case Type::kBigInt: case Type::kUTinyInt: case Type::kUSmallInt: case Type::kUInteger:
    case Type::kIntegerLiteral:
      return Form::kRaw;
    default:
      return Form::kString;
  }
}

// Copies runs of ordinary bytes in one go; done marks the first byte not yet copied. For a"b the
// quote at index 1 flushes a, adds \" and sets done to 2, and the last append adds b.
void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(b)) continue;
    out.append(text, done, i - done);
    done = i + 1;
    switch (b) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u00{:02x}", b);
    }
  }
  out.append(text, done);
  out += '"';
}

// Copies everything except the words it replaces. In [1.5,-inf] the word starts at 5 and ends at
// 9, so "[1.5," is copied, null is added, and the rest from 9 follows.
void AppendFinite(std::string& out, std::string_view j) {
  std::size_t done = 0;
  std::size_t i = 0;
  while (i < j.size()) {
    const char c = j[i];
    if (c == '"') {
      // Strings are skipped whole, so a NaN inside one stays as it is.
      i = base::JSONStringEnd(j, i);
      continue;
    }
    // A number is consumed with its exponent; otherwise the e of 1e10 would be taken for a bare
    // word and replaced.
    if (IsDigit(c)) {
      while (i < j.size() && IsNumberChar(j[i])) ++i;
      continue;
    }
    const std::size_t start = i;
    // The sign belongs to the word, so that -Infinity becomes null and not -null. Before a digit
    // it is passed over like punctuation.
    if (c == '-' && i + 1 < j.size() && IsLetter(j[i + 1])) ++i;
    if (!IsLetter(j[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < j.size() && IsLetter(j[end])) ++end;
    const std::string_view word = j.substr(start, end - start);
    if (word != "true" && word != "false" && word != "null") {
      out.append(j, done, start - done);
      out += "null";
      done = end;
    }
    i = end;
  }
  out.append(j, done);
}

std::string_view TrimQuery(std::string_view sql) {
  sql = base::TrimSpace(sql);
  while (!sql.empty() && sql.back() == ';') sql = base::TrimSpace(sql.substr(0, sql.size() - 1));
  return sql;
}

// Renaming by position keeps duplicate or unusual column names from mattering to the outer query.
// Targets JSON and VARCHAR give CAST(__c0 AS JSON), CAST(__c1 AS VARCHAR).
std::string WrapCasts(std::string_view sql, std::span<const std::string_view> targets) {
  std::string out = "SELECT ";
  std::string names;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const char* sep = i ? ", " : "";
    fmt::format_to(std::back_inserter(out), "{}CAST(__c{} AS {})", sep, i, targets[i]);
    fmt::format_to(std::back_inserter(names), "{}__c{}", sep, i);
  }
  // The line feed ends a trailing line comment of the caller's text.
  fmt::format_to(std::back_inserter(out), " FROM (SELECT * FROM ({}\n)) AS __q({})", TrimQuery(sql), names);
  return out;
}

RowWriter::RowWriter(std::span<const Col> columns) {
  keys_.reserve(columns.size());
  forms_.reserve(columns.size());
  for (const Col& c : columns) {
    // The punctuation is stored with the key: columns n and s give {"n": and ,"s":, so Append
    // needs no separator logic.
    std::string key = keys_.empty() ? "{" : ",";
    AppendEscaped(key, c.Name);
    key += ':';
    keys_.push_back(std::move(key));
    forms_.push_back(FormOf(c));
  }
}

void RowWriter::Append(std::string& buf, std::span<const std::string_view> texts,
                       std::span<const bool> nulls) const {
  // Without columns no key carries the opening brace, so it is added here and the row becomes {}.
  if (keys_.empty()) buf += '{';
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    buf += keys_[i];
    // The null flag is tested first, so the text of a null value is never read.
    if (nulls[i]) {
      buf += "null";
      continue;
    }
    switch (forms_[i]) {
      case Form::kRaw: buf += texts[i]; break;
      case Form::kFinite: AppendFinite(buf, texts[i]); break;
      case Form::kString: AppendEscaped(buf, texts[i]); break;
    }
  }
  buf += '}';
}

}  // namespace detail

std::string CastSQL(std::string_view sql, std::span<const Col> columns) {
  std::vector<std::string_view> targets;
  targets.reserve(columns.size());
  for (const Col& c : columns) targets.push_back(detail::CastsToJSON(c.Type) ? "JSON" : "VARCHAR");
  return detail::WrapCasts(sql, targets);
}

// Builds a writer for a single row, escaping all names again on each call; for many rows, keep one
// RowWriter.
void Row(std::string& buf, std::span<const Col> columns, std::span<const std::string_view> texts,
         std::span<const bool> nulls) {
  detail::RowWriter(columns).Append(buf, texts, nulls);
}

std::string EscapeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  detail::AppendEscaped(out, text);
  return out;
}

}  // namespace kestrune::duckexec
