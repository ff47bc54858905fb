#pragma once
// What of views.h only the lake itself uses.

#include "engine/lake/tables/views.h"

namespace kestrune::lake {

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
