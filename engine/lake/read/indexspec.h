#pragma once
// Index declarations of a collection in the style of a document database: a
// key mapping fields to kinds, a name and options. They are stored as the
// collection's "indexes" policy; compaction turns the wanted ones into member
// columns and records which it built, and reads use those columns. A unique
// single-field declaration becomes a unique field that writes keep; an
// expiring one becomes the collection's "ttl" policy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// One declaration; JSON keys name, key, unique, partialFilterExpression,
// expireAfterSeconds, sparse, weights, type (the optional ones left out when
// unset).
struct IndexSpec {
  std::string Name{};
  std::string Key{};  // the key object's JSON text, in the client's order
  bool Unique = false;
  std::optional<nlohmann::json> Partial{};  // a filter object
  std::optional<double> Expire{};           // seconds; set makes it expiring
  bool Sparse = false;
  std::optional<nlohmann::json> Weights{};  // its keys are the full-text fields
  std::string Type{};                       // "number", "string", "array" or "" (not known yet)
};

// The answer of a listing; JSON keys indexes, materialized, pendingRewrite,
// members, bytes, notEnforced (left out when empty).
struct IndexListing {
  std::optional<std::vector<IndexSpec>> Specs{};  // none: no list
  bool Materialized = false;
  bool Pending = false;
  std::int64_t Members = 0;
  std::int64_t Bytes = 0;
  std::vector<std::string> NotEnforced{};
};

// The declaration as JSON, its key in the client's order.
nlohmann::ordered_json indexSpecJSON(const IndexSpec& spec);
// The listing as JSON, for the node's answer.
nlohmann::ordered_json indexListingJSON(const IndexListing& listing);
// The declarations of a JSON list; none when it is no list of declarations.
std::optional<std::vector<IndexSpec>> indexSpecsFrom(const nlohmann::json& list);

// The declarations with what the members carry and what is still to build.
base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
