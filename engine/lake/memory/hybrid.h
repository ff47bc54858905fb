#pragma once
// Recall of remembered texts: vector similarity merged with exact matches of
// the identifiers a question names, and the shaping of the results for an
// agent's context (previews and a token estimate).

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

// One recall result.
struct HybridHit {
  std::string Doc{};   // the document's JSON text
  double Dist = 0;     // its vector distance, smaller is nearer
  bool Exact = false;  // found through an identifier token
};

// One display row per document text that decodes as an object, in order:
// without emb; similarity from the i-th distance when there is one; textLen
// and text cut to maxChars bytes (0: 600, negative: no cut) and "…".
std::vector<nlohmann::json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                           int maxChars);
// (bytes of the value's JSON + 3) / 4; 0 when it cannot be written.
int EstimateTokensJSON(const nlohmann::json& value);
int EstimateTokensJSON(const nlohmann::ordered_json& value);
// Up to k (below 1: 5) documents: those matching the text's vector filter on
// field whose text holds one of its identifier tokens (Exact), then the
// plain vector hits, each _id once.
base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view collection, std::string_view field,
                                                  std::string_view text, int k);

}  // namespace kestrune::lake
