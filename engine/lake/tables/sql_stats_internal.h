#pragma once
// What Parquet members say of themselves: per-column minimum and maximum from
// their footers, and the schema a set of members shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

class DuckSession;

// Footer statistics keyed by member hash or file path; each absent when empty.
struct FooterStats {
  std::optional<repo::NumStats> Num;
  std::optional<repo::TextStats> Text;
};

// StatsForPathsIn over the held members' local blob files, keyed by hash.
FooterStats AllStatsForMembers(repo::Repo& r, const std::vector<std::string>& hashes);
// The footer bounds of every file, 400 files per DuckDB run on runner, after
// the access statements of root (empty: local files). Numeric bounds only for
// INT32, INT64, FLOAT and DOUBLE columns (timestamps as epoch seconds), text
// bounds of at most 128 bytes only for BYTE_ARRAY ones, and none for a column
// with a row group that has values but no bounds. A failing batch adds nothing.
FooterStats StatsForPathsIn(std::string_view runner, std::string_view root, const std::vector<std::string>& paths);
// StatsForPathsIn on a session that is open already (the one that wrote the
// files, say).
FooterStats StatsForPathsOn(DuckSession& s, const std::vector<std::string>& paths);
// The columns of one Parquet file as DESCRIBE gives them, on the session.
base::Result<std::vector<repo::SchemaCol>> SchemaOfFileOn(DuckSession& s, std::string_view path);
// The columns of the first held member that describes, checked against every
// later one by name and exact type text (in any order); none when no member
// describes.
base::Result<std::vector<repo::SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes);

}  // namespace kestrune::lake
