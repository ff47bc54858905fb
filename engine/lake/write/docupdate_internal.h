#pragma once
// The update operators' pieces, open to their tests.

#include <nlohmann/json_fwd.hpp>
#include "engine/lake/write/docupdate.h"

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

namespace kestrune::lake::detail {

// -1, 0 or 1: numbers by value, any other pair by text form.
int numOrder(const nlohmann::json& a, const nlohmann::json& b);
// Sorts in place, stably, by a number (direction) or an object's first key
// in byte order; numbers come before other values, which go by text form.
void sortArr(nlohmann::json& list, const nlohmann::json& spec);
// A timestamp request gives ms since the epoch, anything else UTC text
// with milliseconds.
nlohmann::json currentDateVal(const nlohmann::json& v);

}  // namespace kestrune::lake::detail
