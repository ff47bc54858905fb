#pragma once
// The table catalogue: a library's tables and collections as their head
// manifests, with aliases and unions over stripe tables resolved. Every call
// reads the catalogue afresh; a manifest this node lacks may be fetched from
// peers (manifest_fetch.h) while listing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/lake/tables/table_manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// One listed table or collection.
struct Table {
  std::string Name{};          // the catalogue file name, suffix included
  std::string Hash{};          // of the head version: the manifest blob
  lake::Manifest Manifest{};   // for an alias or a union, the one the listing built
  std::string Union{};         // the pattern of a union
  std::vector<std::string> Stripes{};  // a union's stripe tables, sorted
  std::string Alias{};         // the target of an alias
};

// A head that the listing leaves out for its size.
struct OversizedTable {
  std::string Name{};
  std::int64_t Bytes = 0;
};

// The manifest of the head of a catalogue name; none when there is no head or
// it cannot be read or parsed.
std::optional<Manifest> currentTable(repo::Repo& r, std::string_view name);
// Whether TableName(name) has a valid head manifest here.
bool TableExists(repo::Repo& r, std::string_view name);
// The schema of that manifest; empty when there is none.
std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name);

// Every head of at most 1 MiB that is held (or, for a table or collection
// with fetch set, fetched) and holds a valid manifest, by name and then
// newest first, aliases and unions resolved. A head over 1 MiB is named once
// per process in the store's log. Fails only when the catalogue cannot list.
base::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetch);
// localTables fetching what is not held.
base::Result<std::vector<Table>> LocalTables(repo::Repo& r);
// The heads of tables and collections over 1 MiB, in listing order; empty
// when the listing fails.
std::vector<OversizedTable> OversizedTables(repo::Repo& r);
// (members held here, members) of TableName(name)'s head, a union resolved
// over LocalTables; (0, 0) without a head.
std::pair<std::int64_t, std::int64_t> MembersHeld(repo::Repo& r, std::string_view name);

}  // namespace kestrune::lake
