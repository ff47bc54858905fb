#pragma once
// What of quote.h only the lake itself uses.

#include "engine/lake/sqltext/quote.h"

namespace kestrune::lake {

// A Parquet data key as the literal of PRAGMA add_parquet_key, naming the
// same AES key DuckDB would take from the raw text: a 32-byte key as its
// standard base64, so that no quote or NUL byte of it reaches the statement;
// any other key as SqlLiteral (a 16- or 24-byte key is taken as it is, any
// other length is base64 for DuckDB to decode).
std::string SqlKeyLiteral(std::string_view key);

}  // namespace kestrune::lake
