#pragma once
// The document put: a batch of JSON objects becomes one delta member of the
// collection, each document stored under a text _id, all under one write
// time that no earlier write to the collection has used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct DocPutResult {
  std::vector<std::string> IDs;  // in input order
  std::int64_t Ts = 0;           // the batch's write time in ms
};

// Inserts or replaces the documents (a JSON list of objects). A document's
// _id, when present and not null, is kept as its text form; others get 24
// random hex digits. A repeated _id gets the write time plus the number of
// times it came before, so the last one wins. Nothing is committed on a
// failure.
base::Result<DocPutResult> DocPutTS(repo::Repo& r, std::string_view collection, const nlohmann::json& docs);
// DocPutTS without the write time.
base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view collection,
                                              const nlohmann::json& docs);

}  // namespace kestrune::lake
