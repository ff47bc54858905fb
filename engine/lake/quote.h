#pragma once
// The one way text from outside reaches generated SQL: as a quoted literal or
// a quoted identifier, never spliced in bare.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::lake {

// 'text' with every single quote doubled.
std::string SqlLiteral(std::string_view text);
// "name" with every double quote doubled.
std::string SqlIdent(std::string_view name);
// Each path as SqlLiteral, joined by ",".
std::string SqlFileList(const std::vector<std::string>& paths);
// A Parquet data key as the literal of PRAGMA add_parquet_key, naming the
// same AES key DuckDB would take from the raw text: a 32-byte key as its
// standard base64, so that no quote or NUL byte of it reaches the statement;
// any other key as SqlLiteral (a 16- or 24-byte key is taken as it is, any
// other length is base64 for DuckDB to decode).
std::string SqlKeyLiteral(std::string_view key);

}  // namespace kestrune::lake
