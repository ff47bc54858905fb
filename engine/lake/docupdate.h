#pragma once
// Document updates: update operators applied to decoded documents in memory,
// and the update of a collection's matching documents as new versions.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The new version of doc under the update (a replacement or $ operators);
// doc is not changed and the result shares nothing with either. _id is
// always the old document's (null when it had none).
base::Result<nlohmann::json> ApplyUpdate(const nlohmann::json& doc, const nlohmann::json& update);
// The document an upsert inserts when the filter matched nothing; an id
// maker, when given, supplies the _id that nothing else gives.
using IDMaker = std::function<std::string()>;
base::Result<nlohmann::json> BuildUpsertDoc(const nlohmann::json& filter, const nlohmann::json& update,
                                            const IDMaker& newID);
// Equal engine JSON texts (object keys sorted, numbers by value).
bool deepEqualJSON(const nlohmann::json& a, const nlohmann::json& b);

struct UpdateResult {
  std::int64_t Matched = 0;   // documents found
  std::int64_t Modified = 0;  // new versions written
  std::string UpsertedID{};   // the document an upsert created; empty otherwise
};

// Applies the update to the newest live documents meeting the filter (one
// unless multi); with upsert and no match, inserts one. All new versions go
// in one write; counter fields change only by $inc increments.
base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view collection, const nlohmann::json& filter,
                                     const nlohmann::json& update, bool multi, bool upsert);

// One current version with its field versions (empty without field merge)
// and _ts (0 when not read).
struct metaRow {
  nlohmann::json doc;
  std::map<std::string, std::int64_t> fv{};
  std::int64_t ts = 0;
};
// The current versions meeting the filter held here, at most limit (0 or
// less: all).
base::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view collection,
                                                       const nlohmann::json& filter, std::int64_t limit);

}  // namespace kestrune::lake
