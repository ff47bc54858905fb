#pragma once
// What of indexspec.h only the lake itself uses.

#include "engine/lake/read/indexspec.h"

namespace kestrune::lake {

// The columns a collection's members carry or should carry.
struct memberCols {
  std::vector<std::string> Num{}, Text{}, Arr{}, Search{};
  std::string Geo{};
};

// The manifest's "materialized" record: the declarations' hash it was built
// for (from) beside num, text, arr, search and geo.
struct materializedRec {
  std::string From{};
  memberCols Cols{};
};

// True when the record holds every wanted column (text ones may be numeric).
bool carries(const std::optional<materializedRec>& rec, const memberCols& wanted);

// One entry of a key: Kind is "1" or "-1" for a number (by its sign), the
// text of a text value, empty for anything else.
struct keyPart {
  std::string Field{};
  std::string Kind{};
};

// The entries of a key object in the order written; empty when the text
// does not open an object. A malformed entry ends the list.
std::vector<keyPart> keyParts(std::string_view key);
// The key object of the pairs: {"f":1,"g":"text"}, no blanks.
std::string keyOf(const std::vector<std::pair<std::string, std::string>>& parts);
// Each part's field, "_" and kind, joined by "_" (a_1_b_-1).
std::string defaultIndexName(std::string_view key);
// The list with spec replacing the declaration of its name (its key's
// default name when empty), or appended.
std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> specs, IndexSpec spec);

// The columns the declarations ask for. A field is taken once; expiring
// declarations, _id, _fts fields and a field whose column name an earlier
// one took get no column.
memberCols wantedOf(const std::vector<IndexSpec>& specs);
// SHA-256 in hex of the declarations sorted by name, one JSON line each;
// empty for none.
std::string specsHash(const std::vector<IndexSpec>& specs);
// The manifest's "materialized" record; none when absent, null or malformed.
std::optional<materializedRec> materializedOf(const nlohmann::json& manifest);

// The collection's declarations: its "indexes" policy when one is recorded
// (empty when cleared or malformed), else legacyIndexSpecs.
std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view collection);
// The partial filters of the unique single-field declarations, by field:
// the write path's unique check skips documents that do not match.
std::map<std::string, nlohmann::json> uniquePartialFilters(repo::Repo& r, std::string_view collection);
// The declarations an older collection implies: its manifest's index lists,
// full-text fields and geo, unique and ttl policies.
std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
