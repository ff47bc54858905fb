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

// The statements for the specifications, never failing: a table that cannot
// be bound, or one of whose members is not held here (or is no blob hash), is
// left out; one without members has no view and is not left out; a data key
// that cannot be resolved leaves its view without a key, and reading it then
// fails in DuckDB. Paths and keys are quoted, whatever the store's folder.
ViewStmts ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs);

}  // namespace kestrune::lake
