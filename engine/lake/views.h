#pragma once
// The setup statements that make a library's tables queryable in a fresh
// DuckDB: one view per table over its member blob files, in the schema its
// catalogue name gives, with flat-named aliases; and the data keys that let
// a view read an encrypted table's members.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct ViewSpec {
  std::string Name{};                  // the catalogue file name ("crm.orders.table")
  std::vector<std::string> Members{};  // member blob hashes, in order
  nlohmann::json Enc{};                // the manifest's encryption marker; null for a plain table
  std::string Ref{};                   // reported when the table is left out; empty: Name
};

struct ViewStmts {
  std::vector<std::string> Stmts{};
  std::vector<std::string> LeftOut{};  // in the order found
};

// The name without a trailing ".table", each character outside A-Z, a-z,
// 0-9 and "_" made "_": "crm.orders.table" gives crm_orders.
std::string ViewNameOf(std::string_view name);
// Whether the name part (".collection", then ".table" dropped) keeps a
// character once those outside A-Z, a-z, 0-9 and "_" are removed.
bool HasBindableName(std::string_view name);
// The schema part, made safe as ViewNameOf does; empty for main.
std::string SchemaOf(std::string_view name);
// The view's reference: "schema"."name", or "name" for main.
std::string ViewRefOf(std::string_view name);
// The flat-named alias view in "lirso_compat" of a table outside main;
// empty for main.
std::string QualifiedAliasStmt(std::string_view name);
// One CREATE SCHEMA a distinct schema outside main, sorted.
std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& names);

// The statements for the specifications, never failing: a table that cannot
// be bound, or one of whose members is not held here (or is no blob hash), is
// left out; one without members has no view and is not left out; a data key
// that cannot be resolved leaves its view without a key, and reading it then
// fails in DuckDB. Paths and keys are quoted, whatever the store's folder.
ViewStmts ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs);

// The master keys this node holds: the library key, then the earlier ones.
std::vector<std::string> KnownMasters(const repo::Repo& r);
// The data key a marker names: empty for a plain table (null or false); the
// first master key for true; for {"mk", "k"} "k" unwrapped with the master
// whose key id is "mk". Failures name master keys only by their ids.
base::Result<std::string> ResolveDataKeyMarker(const repo::Repo& r, const nlohmann::json& marker,
                                               std::string_view table);
// ResolveDataKeyMarker of a decoded manifest's "encrypted" value.
base::Result<std::string> ResolveDataKey(const repo::Repo& r, const nlohmann::json& manifest, std::string_view table);

}  // namespace kestrune::lake
