// The document family: POST /api/doc/... over the library's collections.

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/json_body.h"
#include "base/json_raw.h"
#include "engine/lake/docput.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;

constexpr std::size_t kPutLimit = std::size_t{256} << 20;

void serviceError(Call& c, std::string_view message) {
  sendJSON(c.ex, 200, json{{"error", std::string(message)}});
}

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The put body: keys matched without regard to case; each document as its
// JSON text. A key of the wrong JSON type fails the whole body.
struct PutBody {
  std::string collection;
  std::vector<std::string_view> documents;
};

base::Result<PutBody> DecodePutBody(std::string_view body) {
  PutBody out;
  if (TrimJSONSpace(body).empty() || TrimJSONSpace(body) == "null") return out;
  auto obj = base::ScanRawObject(body, "documents", base::KeyMatch::kFoldASCII);
  if (!obj) return std::unexpected(obj.error());
  if (const auto* m = base::FindFold(obj->Members, "collection"); m && m->Value != "null") {
    auto v = base::DecodeJSON(m->Value);
    if (!v || !v->is_string()) return base::Errorf("collection is not a string");
    out.collection = v->get<std::string>();
  }
  const auto* docs = base::FindFold(obj->Members, "documents");
  if (docs && docs->Value != "null") {
    if (!obj->Elements) return base::Errorf("documents is not a list");
    out.documents = *obj->Elements;
  } else if (const auto* one = base::FindFold(obj->Members, "document")) {
    out.documents = {one->Value};
  }
  return out;
}

}  // namespace

void Server::docPut(Call& c) {
  const auto started = std::chrono::steady_clock::now();
  base::Result<PutBody> body = c.req.body_too_large ? base::Errorf("too large") : DecodePutBody(c.req.body);
  if (!body) {
    return serviceError(c, fmt::format("invalid JSON body (or larger than the {}-byte limit)", kPutLimit));
  }
  if (!base::EnvString("LIRSO_PUT_PHASES", "").empty()) {
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - started;
    fmt::print(stderr, "put-phases decode={:.2f} ms\n", ms.count());
  }
  if (isReserved(body->collection)) return serviceError(c, base::Quote(body->collection) + " is reserved");

  // Every text must be an object: the caller maps the ids back by position,
  // so a skipped document would shift every id after it.
  json docs = json::array();
  for (std::size_t i = 0; i < body->documents.size(); ++i) {
    auto doc = base::DecodeJSON(body->documents[i]);
    if (!doc || !doc->is_object()) return serviceError(c, fmt::format("document {} is not a JSON object", i));
    docs.push_back(std::move(*doc));
  }
  if (Publish) Publish(body->collection, docs, false);
  auto put = lake::DocPutTS(library(), body->collection, docs);
  if (!put) return serviceError(c, put.error().Text());
  sendJSON(c.ex, 200, json{{"ids", put->IDs}});

  if (!Publish) return;
  json copies = json::array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    json copy = docs[i];
    if (i < put->IDs.size()) copy["_id"] = put->IDs[i];
    copy["_ts"] = put->Ts;
    copies.push_back(std::move(copy));
  }
  Publish(body->collection, copies, true);
}

}  // namespace kestrune::ui
