// The document family: POST /api/doc/... over the library's collections.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/json_body.h"
#include "base/json_raw.h"
#include "base/utf8.h"
#include "engine/lake/read/aggregate.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docupdate.h"
#include "engine/lake/write/heads.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/indexdecl.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;

// Used by docSample when the limit is absent, zero or negative. docFind has no such default and
// passes 0 on.
constexpr std::int64_t kDefaultSample = 200;

// Reports a failure with status 200, so clients have to look for the "error" key and not at the
// status. Only docCompact and docAggregate answer 400 themselves, for requests they cannot use.
void serviceError(Call& c, std::string_view message) {
  sendJSON(c.ex, 200, json{{"error", std::string(message)}});
}

// The put body: keys matched without regard to case; each document as its
// JSON text. A key of the wrong JSON type fails the whole body.
struct PutBody {
  // Stays empty when the key is absent or null.
  std::string collection;
  // Views that own nothing: the request body they were cut from must outlive this struct.
  std::vector<std::string_view> documents;
};

// Cuts the body into raw document texts without decoding them; docPut decodes each one later and
// can then name the position of a bad one.
base::Result<PutBody> DecodePutBody(std::string_view body) {
  PutBody out;
  const std::string_view bare = base::Trim(body, " \t\r\n");  // JSON's white space
  // An empty or null body is no error here: docPut goes on with an empty collection name and no
  // documents.
  if (bare.empty() || bare == "null") return out;
  auto obj = base::ScanRawObject(body, "documents", base::KeyMatch::kFoldASCII);
  if (!obj) return std::unexpected(obj.error());
  if (const auto* m = base::FindFold(obj->Members, "collection"); m && m->Value != "null") {
    auto v = base::DecodeJSON(m->Value);
    if (!v || !v->is_string()) return base::Errorf("collection is not a string");
    out.collection = v->get<std::string>();
  }
  const auto* docs = base::FindFold(obj->Members, "documents");
  // "documents" wins whenever it is present and not null, so an empty list beside a "document"
  // writes nothing. A null list counts as absent and falls through to "document".
  if (docs && docs->Value != "null") {
    if (!obj->Elements) return base::Errorf("documents is not a list");
    out.documents = *obj->Elements;
  } else if (const auto* one = base::FindFold(obj->Members, "document")) {
    // Taken unchecked: a null "document" becomes the text null, which docPut then refuses as
    // document 0.
    out.documents = {one->Value};
  }
  return out;
}

}  // namespace

// Decodes and checks the whole request before the first write, so a refused body stores nothing.
void Server::docPut(Call& c) {
  const auto started = std::chrono::steady_clock::now();
  // An oversized body is not decoded at all and shares one error with malformed JSON.
  base::Result<PutBody> body = c.req.body_too_large ? base::Errorf("too large") : DecodePutBody(c.req.body);
  if (!body) {
    return serviceError(c, fmt::format("invalid JSON body (or larger than the {}-byte limit)", c.bodyLimit));
  }
  // Prints a timing only when the variable is set to something. It covers cutting the body into
  // texts, not the decoding of each document below.
  if (!base::EnvString("LIRSO_PUT_PHASES", "").empty()) {
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - started;
    fmt::print(stderr, "put-phases decode={:.2f} ms\n", ms.count());
  }
  if (isReserved(body->collection)) return serviceError(c, base::Quote(body->collection) + " is reserved");

  // Every text must be an object: the caller maps the ids back by position,
  // so a skipped document would shift every id after it.
  json docs = json::array();
  // Positions in the error count from 0: for [{"a": 1}, null] it names document 1.
  for (std::size_t i = 0; i < body->documents.size(); ++i) {
    auto doc = base::DecodeJSON(body->documents[i]);
    if (!doc || !doc->is_object()) return serviceError(c, fmt::format("document {} is not a JSON object", i));
    docs.push_back(std::move(*doc));
  }
  // The first of two calls, flagged false, hands over the documents as the client sent them, so
  // some may have no _id yet. If the write then fails, the second call does not follow.
  if (hooks_.Publish) hooks_.Publish(body->collection, docs, false);
  auto put = lake::DocPutTS(library(), body->collection, docs);
  if (!put) return serviceError(c, put.error().Text());
  sendJSON(c.ex, 200, json{{"ids", put->IDs}});

  // Without a listener there is no reason to copy the documents.
  if (!hooks_.Publish) return;
  json copies = json::array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    json copy = docs[i];
    // Ids are matched by position. The bounds check leaves a copy as it was if fewer ids than
    // documents came back.
    if (i < put->IDs.size()) copy["_id"] = put->IDs[i];
    // The whole batch carries one timestamp.
    copy["_ts"] = put->Ts;
    copies.push_back(std::move(copy));
  }
  hooks_.Publish(body->collection, copies, true);
}

namespace {

// A body that does not read counts as an empty object.
json BodyOf(Call& c) {
  // Valid JSON that is no object, such as [1], is treated the same way, so the helpers below can
  // look up keys without checking the type first.
  auto b = readJSON(c.req);
  return b && b->is_object() ? *b : json::object();
}

// A missing key and a value of another type both give "", so {"collection": 5} looks the same as
// no collection.
std::string StringOf(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// A filter that is not an object is none, which matches every document.
json FilterOf(const json& body) {
  // docDelete relies on this too: {"filter": 3} there removes every document of the collection.
  auto it = body.find("filter");
  return it != body.end() && it->is_object() ? *it : json::object();
}

// An absent or non-numeric limit is 0. Fractions are cut toward zero, so 1.9 becomes 1.
std::int64_t LimitOf(const json& body) {
  auto it = body.find("limit");
  if (it == body.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  // Converting a double outside the 64-bit range is undefined in C++. The range ends near
  // 9.223e18, so both cutoffs sit just inside it.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// Each stored text as a JSON value; one that does not decode as null.
json Decoded(const std::vector<std::string>& texts) {
  json out = json::array();
  for (const auto& t : texts) {
    auto v = base::DecodeJSON(t);
    // The null holds the text's place, so the array is as long as the list of stored texts.
    out.push_back(v ? std::move(*v) : json(nullptr));
  }
  return out;
}

// Only a JSON true counts; 1 and "true" are both false.
bool BoolOf(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

constexpr std::string_view kIndexesRequired =
    "createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, "
    "expireAfterSeconds?, weights?}";

// The body's "indexes" list, its keys matched without regard to case and
// each key object kept in the order the client wrote it.
std::optional<std::vector<lake::IndexSpec>> IndexSpecsOf(std::string_view body) {
  // The names a spec may use, in the spelling the lake code is given. A key that matches none of
  // them is dropped without an error.
  static constexpr std::string_view kKeys[] = {"name",    "key",     "unique", "partialFilterExpression",
                                               "expireAfterSeconds", "sparse", "weights", "type"};
  const auto fold = base::EqualFoldASCII;
  // Parsed a second time from the raw text because the ordered type keeps the client's key order,
  // while plain json sorts keys. Bad JSON gives a discarded value instead of an exception and
  // fails the object test.
  const auto top = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!top.is_object()) return std::nullopt;
  const nlohmann::ordered_json* list = nullptr;
  for (const auto& [k, v] : top.items()) {
    // No break: if the body spells the key twice, as "indexes" and "Indexes", the later one is
    // used.
    if (fold(k, "indexes")) list = &v;
  }
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  json canonical = json::array();
  std::vector<std::string> keys;
  for (const auto& spec : *list) {
    // One entry that is no object refuses the whole list.
    if (!spec.is_object()) return std::nullopt;
    json one = json::object();
    std::string key;
    for (const auto& [k, v] : spec.items()) {
      for (std::string_view name : kKeys) {
        if (!fold(k, name)) continue;
        one[std::string(name)] = json::parse(v.dump());
        // The text is kept because `one` sorts its keys: {"n": 1, "k": -1} would turn into k
        // before n, which is a different index.
        if (name == "key") key = v.dump();
      }
    }
    canonical.push_back(std::move(one));
    keys.push_back(std::move(key));
  }
  auto specs = lake::indexSpecsFrom(canonical);
  if (!specs) return std::nullopt;
  // Puts the client's order back by position, which relies on indexSpecsFrom giving one spec per
  // entry in the same order.
  for (std::size_t i = 0; i < specs->size(); ++i) {
    if (!keys[i].empty()) (*specs)[i].Key = keys[i];
  }
  return specs;
}

nlohmann::ordered_json SpecsJSON(const std::vector<lake::IndexSpec>& specs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : specs) out.push_back(lake::indexSpecJSON(s));
  return out;
}

// Recognizes the error by its wording, so rephrasing that message would silently end the remote
// fallback in docFind and docCount.
bool NeedsEveryMember(const base::Error& e) { return e.Text().find("needs every member local") != std::string::npos; }

}  // namespace

// Reads locally first. The remote hook is asked only when the local read failed for want of member
// files; other errors go straight back to the client.
void Server::docFind(Call& c) {
  const json body = BodyOf(c);
  const std::string coll = StringOf(body, "collection");
  const json filter = FilterOf(body);
  const std::int64_t limit = LimitOf(body);
  auto found = lake::DocFind(library(), coll, filter, limit);
  if (found) return sendJSON(c.ex, 200, json{{"documents", Decoded(*found)}});
  if (!NeedsEveryMember(found.error()) || !hooks_.RemoteDocFind) return serviceError(c, found.error().Text());
  auto remote = hooks_.RemoteDocFind(coll, filter, limit, false);
  if (!remote) return serviceError(c, found.error().Text() + "; remote: " + remote.error().Text());
  // A remote answer that is not a JSON array is returned as an empty list, not as an error.
  json docs = json::parse(remote->documents, nullptr, false);
  if (!docs.is_array()) docs = json::array();
  sendJSON(c.ex, 200, json{{"documents", docs}, {"answeredBy", remote->node}});
}

void Server::docCount(Call& c) {
  const json body = BodyOf(c);
  const std::string coll = StringOf(body, "collection");
  const json filter = FilterOf(body);
  auto n = lake::DocCount(library(), coll, filter);
  if (n) return sendJSON(c.ex, 200, json{{"count", *n}});
  if (!NeedsEveryMember(n.error()) || !hooks_.RemoteDocFind) return serviceError(c, n.error().Text());
  // The same hook as in docFind, with no limit and the last argument true to ask for a count. If
  // it fails, only the local error is reported, whereas docFind appends the remote one.
  auto remote = hooks_.RemoteDocFind(coll, filter, 0, true);
  if (!remote) return serviceError(c, n.error().Text());
  sendJSON(c.ex, 200, json{{"count", remote->count}, {"answeredBy", remote->node}});
}

void Server::docSample(Call& c) {
  const json body = BodyOf(c);
  std::int64_t limit = LimitOf(body);
  if (limit <= 0) limit = kDefaultSample;
  auto s = lake::DocSampleLocal(library(), StringOf(body, "collection"), limit);
  if (!s.Err) return serviceError(c, s.Err.error().Text());
  sendJSON(c.ex, 200, json{{"documents", Decoded(s.Docs)}, {"local", s.Held}, {"members", s.Members}});
}

void Server::docDelete(Call& c) {
  const json body = BodyOf(c);
  const std::string coll = StringOf(body, "collection");
  // Put, delete, update and compact refuse reserved collections; find, count and sample read them.
  if (isReserved(coll)) return serviceError(c, base::Quote(coll) + " is reserved");
  auto n = lake::DocDelete(library(), coll, FilterOf(body));
  if (!n) return serviceError(c, n.error().Text());
  sendJSON(c.ex, 200, json{{"deleted", *n}});
}

void Server::docCompact(Call& c) {
  const std::string coll = StringOf(BodyOf(c), "collection");
  if (coll.empty() || isReserved(coll)) {
    return sendJSON(c.ex, 400, json{{"error", "collection required (and not reserved)"}});
  }
  // While one maintenance job runs, a second is turned away, a table offload included. The lambda
  // borrows `coll` and `c`, so it has to finish before this method returns.
  withMaintenance(c, [&] {
    const lake::CompactPruneResult res = lake::CompactCollectionPrune(library(), coll);
    if (!res.Err) return serviceError(c, res.Err.error().Text());
    sendJSON(c.ex, 200, json{{"folded", res.Folded}, {"pruned", res.Pruned}});
  });
}

void Server::docUpdate(Call& c) {
  const json body = BodyOf(c);
  const std::string coll = StringOf(body, "collection");
  if (isReserved(coll)) return serviceError(c, base::Quote(coll) + " is reserved");
  auto update = body.find("update");
  // A list such as [1] is refused here, while an empty object is passed on.
  if (update == body.end() || !update->is_object()) return serviceError(c, "update document required");
  auto r = lake::DocUpdate(library(), coll, FilterOf(body), *update, BoolOf(body, "multi"), BoolOf(body, "upsert"));
  if (!r) return serviceError(c, r.error().Text());
  sendJSON(c.ex, 200,
           json{{"matched", r->Matched},
                {"modified", r->Modified},
                {"upsertedId", r->UpsertedID.empty() ? json(nullptr) : json(r->UpsertedID)}});
}

void Server::docCreateIndexes(Call& c) {
  const std::string coll = StringOf(BodyOf(c), "collection");
  // Works from the raw body, since BodyOf has already lost the order of the keys.
  auto specs = IndexSpecsOf(c.req.body);
  if (!specs) return serviceError(c, kIndexesRequired);
  auto made = lake::DocCreateIndexes(library(), coll, *specs);
  if (!made) return serviceError(c, made.error().Text());
  // Read only for the pending flag. The indexes exist by now, so a failed listing reports false
  // and does not fail the call.
  auto listing = lake::DocIndexes(library(), coll);
  nlohmann::ordered_json out;
  out["ok"] = 1;
  out["indexes"] = SpecsJSON(*made);
  out["pendingRewrite"] = listing ? listing->Pending : false;
  sendJSON(c.ex, 200, out);
}

void Server::docListIndexes(Call& c) {
  auto listing = lake::DocIndexes(library(), StringOf(BodyOf(c), "collection"));
  if (!listing) return serviceError(c, listing.error().Text());
  sendJSON(c.ex, 200, lake::indexListingJSON(*listing));
}

void Server::docDropIndex(Call& c) {
  const json body = BodyOf(c);
  // The index may be named under "index" or "name"; a non-empty "index" wins.
  std::string name = StringOf(body, "index");
  if (name.empty()) name = StringOf(body, "name");
  auto left = lake::DocDropIndex(library(), StringOf(body, "collection"), name);
  if (!left) return serviceError(c, left.error().Text());
  nlohmann::ordered_json out;
  out["ok"] = 1;
  out["indexes"] = SpecsJSON(*left);
  sendJSON(c.ex, 200, out);
}

void Server::docAggregate(Call& c) {
  // Unlike its neighbours, this route answers 400 to a body that does not parse. One that parses
  // but is no object still counts as empty.
  auto body = readJSON(c.req);
  if (!body) return sendJSON(c.ex, 400, json{{"error", body.error().Text()}});
  const json b = body->is_object() ? *body : json::object();
  std::vector<json> pipeline;
  if (auto it = b.find("pipeline"); it != b.end() && it->is_array()) {
    for (const json& stage : *it) {
      // Stages that are no objects are skipped: [3, {"$match": {}}, "x"] runs one stage. A
      // pipeline that is no list stays empty and returns every document.
      if (stage.is_object()) pipeline.push_back(stage);
    }
  }
  auto rows = lake::DocAggregate(library(), StringOf(b, "collection"), pipeline);
  if (!rows) return serviceError(c, rows.error().Text());
  json docs = json::array();
  for (const auto& t : *rows) {
    // A row that does not decode is left out, where Decoded would have put null.
    if (auto v = base::DecodeJSON(t)) docs.push_back(std::move(*v));
  }
  sendJSON(c.ex, 200, json{{"documents", std::move(docs)}});
}

}  // namespace kestrune::ui
