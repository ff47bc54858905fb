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
// A Parquet data key as the literal of PRAGMA add_parquet_key: a key of 16,
// 24 or 32 bytes as its standard base64, from which DuckDB derives the same
// AES key, so that no quote or NUL byte of a raw key reaches the statement;
// any other key as SqlLiteral, for DuckDB to judge.
std::string SqlKeyLiteral(std::string_view key);

}  // namespace kestrune::lake
