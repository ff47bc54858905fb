#pragma once
// Table and collection manifests: the JSON document behind a catalogue file
// whose name ends in ".table" or ".collection". A manifest's bytes are its
// identity (their pieces root is its hash, and a commit equal to the head is
// recognised by it), so they are written by one exact writer: keys in byte
// order at every depth, indented by one space a level, strings and numbers as
// base::GoJSON writes them.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {

// Kind of the failure of a guarded commit whose head moved while the commit
// was being built; callers test err.Is(ErrStaleBase), rebuild and retry.
inline constexpr std::string_view ErrStaleBase = "stale base";

// One column of a table: its name and DuckDB's type text ("VARCHAR(16)").
struct SchemaCol {
  std::string Name;
  std::string Type;
};

// Per member hash, per column: [minimum, maximum].
using NumStats = std::map<std::string, std::map<std::string, std::vector<double>>>;
using TextStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// One table or collection to commit.
struct TableEntry {
  std::string Name;  // the catalogue name with its ".table" or ".collection" suffix
  // The member blob hashes in order; none writes "members": null.
  std::optional<std::vector<std::string>> Members;
  bool Guard = false;                 // refuse when the head of Name is not Base
  std::string Base;                   // the head this entry was built on; empty for a new name
  std::optional<NumStats> Stats;      // written when present, even empty
  std::optional<TextStats> StrStats;  // likewise
  std::vector<SchemaCol> Schema;
  bool Compacted = false;
  std::vector<std::string> Indexes;
  std::vector<std::string> IxText;
  std::vector<std::string> TextIndex;
  // The members' encryption marker; none (or JSON null) and false mean plain.
  // Any other value drops the statistics from the manifest.
  std::optional<nlohmann::json> Encrypted;
  // Further top-level keys as raw JSON text; a key written from the fields
  // above is not replaced.
  std::map<std::string, std::string> Extra;
  // txn elements ({"type", "body"}) recorded ahead of this table's own.
  std::vector<nlohmann::json> PreSubs;
};

// The outcome of one entry.
struct TableResult {
  std::string Name;
  std::string Hash;  // the manifest's blob hash; the head itself when unchanged
  std::string Prev;  // the head superseded; empty for a first version and when unchanged
  bool Unchanged = false;
  std::int64_t ManifestBytes = 0;  // 0 when unchanged
};

// The manifest text of an entry. A key whose value cannot be encoded (a
// statistic that is not finite) is left out; an Extra value that is not JSON
// fails.
base::Result<std::string> EncodeManifest(const TableEntry& e);

// The columns as "name TYPE", joined by ", ".
std::string SchemaText(const std::vector<SchemaCol>& schema);

}  // namespace kestrune::repo
