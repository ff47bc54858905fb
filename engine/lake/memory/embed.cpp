/*
 * Turns text into a vector through an HTTP embedding server, and uses that vector to store a text
 * or to search for similar ones. EmbedText is the common step: it cuts the input, reads the
 * server's address from the environment on each call and hands over to EmbedRemote. Remember
 * writes the vector under emb, the field RecallFilter searches when given none. Both embed first
 * and pass a failure straight on, so nothing is stored without its vector.
 */
#include "engine/lake/memory/embed.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "base/http/client.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/memory/embed_internal.h"
#include "engine/util/hex.h"

namespace kestrune::lake {

namespace {

using nlohmann::json;

constexpr std::size_t kEmbedInputBytes = 6000;
constexpr std::string_view kBuiltinModel = "nomic-embed-text-v1.5 (built-in)";

// The first vector of a reply; an empty vector when it has none, a failure
// when a key holds another JSON type.
base::Result<std::vector<double>> FirstVector(const json& reply, std::string& error) {
  if (!reply.is_object()) return base::Errorf("not a JSON object");
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
    if (!e->is_string()) return base::Errorf("error is not a string");
    error = e->get<std::string>();
  }
  std::vector<double> out;
  auto embs = reply.find("embeddings");
  if (embs == reply.end() || embs->is_null()) return out;
  if (!embs->is_array()) return base::Errorf("embeddings is not a list");
  // Later entries are checked too, although only the first is used, so one bad value fails the
  // whole reply. Nulls pass: [null, [0.1]] yields an empty vector, since the first entry is not a
  // list.
  for (const json& v : *embs) {
    if (v.is_null()) continue;
    if (!v.is_array()) return base::Errorf("embeddings holds a value that is not a list");
    for (const json& n : v) {
      if (!n.is_number()) return base::Errorf("embeddings holds a value that is not a number");
    }
  }
  if (!embs->empty() && (*embs)[0].is_array()) {
    for (const json& n : (*embs)[0]) out.push_back(n.get<double>());
  }
  return out;
}

base::Result<std::vector<double>> EmbedRemote(const std::string& base, std::string_view input) {
  nlohmann::ordered_json body = {{"model", embedderModel()}, {"input", std::string(input)}, {"keep_alive", "2h"}};
  auto bytes = base::GoJSON(body);
  if (!bytes) return base::Wrapf(bytes.error(), "embedder");
  auto resp = base::http::Do({.method = "POST",
                              .url = base + "/api/embed",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(*bytes),
                              .timeout = std::chrono::seconds(60)});
  if (!resp) return base::Wrapf(resp.error(), "embedder");
  const json reply = json::parse(resp->body, nullptr, false);
  if (reply.is_discarded()) return base::Errorf("embedder reply unreadable: invalid JSON");
  std::string error;
  auto vec = FirstVector(reply, error);
  if (!vec) return base::Wrapf(vec.error(), "embedder reply unreadable");
  // The server's message is tested before the empty vector, because a reply such as {"error": "x"}
  // has no embeddings either and would otherwise lose its reason.
  if (!error.empty()) return base::Errorf("embedder: {}", error);
  if (vec->empty()) return base::Errorf("embedder returned no vector");
  return vec;
}

}  // namespace

bool EmbedInstalled() { return false; }

bool EmbedderConfigured() { return base::Getenv("LIRSO_EMBEDDER").has_value() || EmbedInstalled(); }

std::string embedderModel() {
  // An empty LIRSO_EMBED_MODEL counts as unset.
  if (auto m = base::Getenv("LIRSO_EMBED_MODEL"); m && !m->empty()) return *m;
  if (!base::Getenv("LIRSO_EMBEDDER") && EmbedInstalled()) return std::string(kBuiltinModel);
  return "nomic-embed-text";
}

base::Result<std::vector<double>> EmbedText(std::string_view text) {
  // Only the vector is limited by this cut: Remember still stores a 10000-byte text whole, but its
  // end has no influence on similarity.
  const std::string_view input = base::TruncateBytes(text, kEmbedInputBytes);
  if (auto url = base::Getenv("LIRSO_EMBEDDER")) return EmbedRemote(*url, input);
  return base::Errorf(
      "no embedder on this node — run `kestrune embed install` (the built-in one), set LIRSO_EMBEDDER (an "
      "ollama-style /api/embed server), or pass $similar an explicit vector");
}

base::Result<std::string> Remember(repo::Repo& r, std::string_view collection, std::string_view id,
                                   std::string_view text, const json& extra) {
  if (text.empty()) return base::Errorf("nothing to remember");
  auto vec = EmbedText(text);
  if (!vec) return std::unexpected(vec.error());
  json doc = json::object();
  // The derived id depends on the full text alone, so remembering the same text again gives the
  // same 17-character _id, whatever extra holds.
  doc["_id"] = id.empty() ? "m" + util::ToHex(keys::Sha256({text})).substr(0, 16) : std::string(id);
  doc["text"] = std::string(text);
  doc["emb"] = *vec;
  doc["ts"] = base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      // These three keys stay as set above, which keeps emb the vector of the stored text and the
      // returned id the stored one.
      if (k != "_id" && k != "text" && k != "emb") doc[k] = v;
    }
  }
  auto put = DocPutTS(r, collection, json::array({doc}));
  if (!put) return std::unexpected(put.error());
  return doc["_id"].get<std::string>();
}

// The vector comes from the model configured now, so changing LIRSO_EMBED_MODEL after texts were
// remembered compares vectors of different models.
base::Result<json> RecallFilter(std::string_view field, std::string_view text) {
  auto vec = EmbedText(text);
  if (!vec) return std::unexpected(vec.error());
  return json{{field.empty() ? std::string("emb") : std::string(field), {{"$similar", *vec}}}};
}

}  // namespace kestrune::lake
