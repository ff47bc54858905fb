#pragma once
// What of delta_manifest.h only the lake itself uses.

#include "engine/lake/read/delta_manifest.h"

namespace kestrune::lake {

// The name an encrypted member's footer key goes by in DuckDB's key store.
inline constexpr std::string_view kFooterKey = "txtnv_y9";

// The manifest keys that the read and the write path refuse until this
// engine supports them; both empty.
const std::vector<std::string>& readMarkers();
const std::vector<std::string>& writeMarkers();
// Refuses when the newest manifest holds one of the markers with a value
// other than false or null.
base::Result<void> checkMarkers(repo::Repo& r, std::string_view collection, const std::vector<std::string>& markers);


// The newest manifest version of the collection (named with or without
// ".collection") as a JSON object, shared and never changed; null when the
// collection has no readable version.
std::shared_ptr<const nlohmann::json> latestManifestRaw(repo::Repo& r, std::string_view collection);
// The manifest version hash of the collection decoded, from the cache when it
// holds that version; null when it is no JSON object or cannot be read.
std::shared_ptr<const nlohmann::json> manifestRawOf(repo::Repo& r, std::string_view collection,
                                                    std::string_view hash);
// Hands the cache the decoded manifest version hash that a commit of the
// collection just wrote, so that the next look at its newest manifest, once
// the member listing names that version, needs no blob read.
void rememberManifest(repo::Repo& r, std::string_view collection, std::string_view hash,
                      std::shared_ptr<const nlohmann::json> raw);

// The text elements, in order, of the newest manifest's list under the key;
// empty when the key is absent or holds no list.
std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view collection);    // "indexes"
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view collection);     // "ixText"
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view collection);      // "ixArr"
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view collection);  // "textIndex"
// The text elements of raw[key], as the accessors above read them.
std::vector<std::string> stringList(const nlohmann::json* raw, std::string_view key);

// The collection's data key: empty for a plain collection (no "encrypted",
// null or false), else the key its marker names, or why it cannot be had.
base::Result<std::string> collKey(repo::Repo& r, std::string_view collection);

// The value of a collection policy ("merge", "counters", "cluster",
// "geoIndex", …): its policy document's when one names it, else the newest
// manifest's key of that name; null when unset or cleared.
nlohmann::json collectionPolicy(repo::Repo& r, std::string_view collection, std::string_view key);

// Replaces the library's policy documents as collectionPolicy's first source (tests
// stand in policies with it): none when they name none (the manifest's key
// then counts), null when cleared. Unset, the policy documents count.
using PolicySource =
    std::function<std::optional<nlohmann::json>(repo::Repo&, std::string_view collection, std::string_view key)>;
void setPolicySource(repo::Repo& r, PolicySource f);

}  // namespace kestrune::lake
