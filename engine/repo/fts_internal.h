#pragma once
// The full-text index: one row of the FTS5 table "fts" for every live file,
// with the words of its name, tags, meta and, for text-like content held
// here, the first 256 KiB of the content. "fts_map" gives each hash's row id
// so a row is replaced without searching the index. The refresh itself is
// Repo::refreshFtsQ.

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::repo {

// Content read from a blob for the index, at most.
inline constexpr std::int64_t kFtsContentBytes = 262144;

// A meta value read as JSON when, trimmed, it looks like JSON and decodes
// (numbers as 64-bit reals); otherwise the text itself, untrimmed.
nlohmann::json tryParseJSON(std::string_view text);

// One meta entry as words for the index: the value walked with the key as the
// path ("k.a true k.a k.b 1" for k = {"b":1,"a":[true,null]}).
std::string flattenMetaForFts(std::string_view key, std::string_view value);

// The FTS5 expression Search matches a query with: every word a phrase, all
// required, the last one a prefix; empty when the query has no words.
std::string searchMatch(std::string_view query);

// Search's statement that joins every hit to the live files before taking the
// best ones; bound to the tag, "prev-version", the match and the number of hits.
// Its rows: hash, name, mime, length, piece_length, ts, score, has the tag, is a head.
extern const std::string_view kSearchJoinedSql;

}  // namespace kestrune::repo
