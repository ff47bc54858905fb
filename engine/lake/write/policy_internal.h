#pragma once
// The checks every document write passes: the primary-writer guard and the
// unique fields of a batch, with the in-memory partial filters that exempt
// documents from a unique field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// A filter evaluated in memory: Decided false when it uses what this
// evaluator does not know (which then counts as covering the document).
struct PartialMatch {
  bool Match = false;
  bool Decided = false;
};


// The node that alone may write a collection.
struct PrimarySpec {
  std::string Node{};  // node id
  std::string Name{};  // display name, may be empty
};

// The collection's "primary" policy; none when unset or its node is empty.
std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view collection);
// Fails, naming the primary (and its address when it is a known peer), when
// another node is the collection's primary.
base::Result<void> assertWritable(repo::Repo& r, std::string_view collection);

// The value at a dotted path through objects only; null when absent.
const nlohmann::json* fieldValue(const nlohmann::json& doc, std::string_view path);

// Fails when the batch (as the caller gave it, before ids are assigned)
// holds a unique field's value twice under different documents, or a value
// a stored document of another _id holds. One read per field.
base::Result<void> enforceUnique(repo::Repo& r, std::string_view collection, const nlohmann::json& docs,
                                 const std::vector<std::string>& fields);

PartialMatch matchPartial(const nlohmann::json& doc, const nlohmann::json& filter);
// The value (null when absent) fits the $type argument (names, numbers or a
// list of them).
bool typeIs(const nlohmann::json* value, const nlohmann::json& arg);
// Equal engine JSON texts; absent counts as null.
bool jsonEqual(const nlohmann::json* a, const nlohmann::json& b);
// -1, 0 or 1 for two numbers or two texts; none for any other pair.
std::optional<int> compareJSON(const nlohmann::json* a, const nlohmann::json& b);

// Fails when the field already holds one value twice among the newest live
// documents of the members.
base::Result<void> uniqueDuplicates(repo::Repo& r, std::string_view collection,
                                    const std::vector<std::string>& members, std::string_view field);

namespace detail {
// One row of the read that fills a unique field's value map, as far as its
// scalar fields go: the _id column, the field's value and the stored _id as
// JSON texts (none unless the version is live and within the partial
// filter), and the version's time.
struct MapRow {
  std::string idCol, value, id;
  std::optional<std::int64_t> ts;
  bool operator==(const MapRow&) const = default;
};
// The rows of that read when it is a list of flat objects (keys, strings
// without surrogate escapes, whole numbers, booleans and nulls), read
// without the JSON parser; none for any other text.
std::optional<std::vector<MapRow>> flatMapRows(std::string_view text);
// The rows as the JSON parser reads them; false when the text is no list.
bool parsedMapRows(std::string_view text, std::vector<MapRow>* rows);
}  // namespace detail

}  // namespace kestrune::lake
