#pragma once
// Texts turned into embedding vectors, by the server named in LIRSO_EMBEDDER
// (an ollama-style POST /api/embed) or the node's built-in one, and texts
// remembered in a collection with their vectors.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Whether this node can embed: LIRSO_EMBEDDER is set or the built-in server
// is installed.
bool EmbedderConfigured();

// Puts {_id, text, emb, ts} and the extra object's other keys (an extra ts
// replaces the time) as one document; the id given, else "m" and the first 16
// hex digits of the text's SHA-256. The stored id.
base::Result<std::string> Remember(repo::Repo& r, std::string_view collection, std::string_view id,
                                   std::string_view text, const nlohmann::json& extra);
// {field: {"$similar": <the text's vector>}}, the field being emb when empty.
base::Result<nlohmann::json> RecallFilter(std::string_view field, std::string_view text);

}  // namespace kestrune::lake
