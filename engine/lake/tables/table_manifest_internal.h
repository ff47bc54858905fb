#pragma once
// What of table_manifest.h only the lake itself uses.

#include "engine/lake/tables/table_manifest.h"

namespace kestrune::lake {

// The manifest in bytes; none unless it decodes, its "lirsoTable" is 1 and it
// has members, an "aliasFor" or a "unionOf". Unknown keys are ignored.
std::optional<Manifest> ParseManifest(std::string_view bytes);
// ParseManifest of the bytes that decode to j.
std::optional<Manifest> manifestFrom(const nlohmann::json& j);

// Every key of a decoded manifest but the ten a rewrite sets itself
// ("lirsoTable", "name", "members", "stats", "strStats", "schema",
// "compacted", "indexes", "textIndex", "encrypted"), each as its JSON text; a
// value that cannot be encoded is left out.
std::map<std::string, std::string> extrasFrom(const nlohmann::json& raw);

// The JSON object the blob that repo::EncodeManifest writes for e decodes to,
// built from e without encoding and decoding it; none when e holds text that
// is not UTF-8 (the encoding replaces it) or an extra that is not JSON.
std::optional<nlohmann::json> manifestObject(const repo::TableEntry& e);

}  // namespace kestrune::lake
