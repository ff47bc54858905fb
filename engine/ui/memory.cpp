// The agent memory family: remember, recall and links over a collection,
// each recorded in the library's memory activity log, and the log itself.

#include <chrono>
#include <climits>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/memory/embed.h"
#include "engine/lake/memory/hybrid.h"
#include "engine/lake/memory/memactivity.h"
#include "engine/lake/memory/memlinks.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"
#include "engine/ui/tables_internal.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Stands in when a recall names no k, and also when it asks for zero or fewer.
constexpr int kDefaultK = 5;

// A request body read as an object; one that does not read counts as {} and
// a key of the wrong JSON type as absent.
struct MemoryBody {
  // Starts as an empty object, so the getters below can look keys up even when the body could not
  // be read.
  json v = json::object();

  explicit MemoryBody(const base::http::Request& req) {
    auto b = readJSON(req);
    if (b && b->is_object()) v = std::move(*b);
  }
  std::string str(const char* key) const { return strOf(v, key); }
  // Static so that a nested object can be read the same way. A null `o` is fine: find then returns
  // end() and the result is "".
  static std::string strOf(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  }
  // The number truncated to an int (saturating); def when absent.
  int num(const char* key, int def) const {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return def;
    // The range is checked on the double because converting an out-of-range double to int is
    // undefined behaviour. So 7.9 gives 7 and 1e12 gives INT_MAX.
    const double d = it->get<double>();
    if (d >= INT_MAX) return INT_MAX;
    if (d <= INT_MIN) return INT_MIN;
    return static_cast<int>(d);
  }
  bool flag(const char* key) const {
    auto it = v.find(key);
    // Needs a JSON true; 1 or "true" count as false.
    return it != v.end() && it->is_boolean() && it->get<bool>();
  }
};

std::int64_t MsSince(Clock::time_point t) {
  // The cast drops the fraction, so 1.9 ms is reported as 1 and very quick steps as 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void answerError(Call& c, int status, std::string_view message) {
  sendJSON(c.ex, status, json{{"error", std::string(message)}});
}

// Adds tokens, the estimate of the reply without it; the estimate.
template <typename J>
int addTokens(J& reply) {
  // The estimate has to be taken before the key is added, or it would count itself. The template
  // serves both the sorted and the insertion-ordered JSON type.
  const int tokens = lake::EstimateTokensJSON(reply);
  reply["tokens"] = tokens;
  return tokens;
}

json Rows(const std::vector<json>& rows) {
  // Starting from array() makes an empty result [] and not null.
  json out = json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// The elements of a JSON array text, each as its JSON text.
std::vector<std::string> ElementTexts(const json& list) {
  std::vector<std::string> out;
  // Text that failed a non-throwing parse arrives here as a discarded value, which is no array,
  // and so gives an empty list.
  if (!list.is_array()) return out;
  for (const auto& e : list) out.push_back(e.dump());
  return out;
}

std::vector<double> Numbers(const json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  // A non-number becomes 0 instead of being skipped, so that the distance at index i still belongs
  // to the document at index i.
  for (const auto& e : list) out.push_back(e.is_number() ? e.get<double>() : 0);
  return out;
}

nlohmann::ordered_json LinkList(const std::vector<lake::MemoryLink>& links) {
  // No links are sent as null, not as [].
  if (links.empty()) return nullptr;
  return links;
}

}  // namespace

void Server::docRemember(Call& c) {
  const MemoryBody body(c.req);
  const std::string coll = body.str("collection"), text = body.str("text");
  // Collections that isAPICollection claims are refused with the same message as a missing name,
  // before anything is stored.
  if (coll.empty() || isAPICollection(coll) || text.empty()) {
    return answerError(c, 400, "collection and text required");
  }
  auto meta = body.v.find("meta");
  // A meta that is absent or not an object becomes JSON null; the document is still stored.
  const json extra = meta != body.v.end() && meta->is_object() ? *meta : json();
  auto id = lake::Remember(library(), coll, body.str("id"), text, extra);
  // A failed operation answers 200 with an "error" key; 400 is kept for requests that cannot be
  // carried out as asked. Returning here also keeps the failure out of the activity log.
  if (!id) return answerError(c, 200, id.error().Text());
  std::string agent = body.str("agent");
  // The top-level agent wins; the one inside meta is the fallback.
  if (agent.empty()) agent = MemoryBody::strOf(extra, "agent");
  // Tokens here estimate the stored text, not the reply: bytes divided by four, rounded up, so the
  // 6 bytes of "banana" count as 2.
  lake::RecordMemoryOp(library(), {.Op = "remember",
                                   .Agent = agent,
                                   .Collection = coll,
                                   .Text = text,
                                   .Tokens = static_cast<int>((text.size() + 3) / 4),
                                   .Via = "http"});
  sendJSON(c.ex, 200, json{{"id", *id}});
}

void Server::docRecall(Call& c) {
  const MemoryBody body(c.req);
  const std::string coll = body.str("collection"), text = body.str("text");
  if (coll.empty() || text.empty()) return answerError(c, 400, "collection and text required");
  int k = body.num("k", kDefaultK);
  if (k <= 0) k = kDefaultK;
  const int maxChars = body.num("maxChars", 0);
  const bool scatter = body.flag("scatter");
  const std::string field = body.str("field"), agent = body.str("agent");
  // Shared by all the paths below. Each fills in its time and result count, and `answer` adds the
  // tokens and records it, so a path that ends in answerError leaves no entry.
  lake::MemoryOp op{.Op = "recall", .Agent = agent, .Collection = coll, .Text = text, .Via = "http"};
  // The entry goes in before the answer, so a client that reads the log
  // next finds it.
  auto answer = [&](json& reply) {
    op.Tokens = addTokens(reply);
    lake::RecordMemoryOp(library(), op);
    sendJSON(c.ex, 200, reply);
  };

  // Comes before the filter is built, since that step needs an embedder. The scatter flag travels
  // along, so the scatter branch below is not reached. Without the hook the code falls through and
  // RecallFilter reports the error.
  if (!lake::EmbedderConfigured() && hooks_.RemoteRecall) {
    auto fwd = hooks_.RemoteRecall(coll, text, k, maxChars, scatter, agent);
    if (!fwd) return answerError(c, 200, fwd.error().Text());
    json docs = json::parse(fwd->documents, nullptr, false);
    if (!docs.is_array()) docs = json::array();
    // The log marks the answer as forwarded; the reply carries the bare node name.
    op.AnsweredBy = fwd->node + " (fwd)";
    op.TookMs = fwd->embedMs + fwd->queryMs;
    // Counted before `docs` is moved into the reply, which would leave it empty.
    op.Results = static_cast<int>(docs.size());
    json reply = {{"documents", std::move(docs)}, {"answeredBy", fwd->node}, {"embedMs", fwd->embedMs},
                  {"queryMs", fwd->queryMs},      {"embeddedBy", fwd->node}};
    return answer(reply);
  }

  const auto embedStart = Clock::now();
  // The filter is built once and serves both the scatter and the remote fallback. Its cost is
  // reported as embedMs, apart from the query time.
  auto filter = lake::RecallFilter(field, text);
  if (!filter) return answerError(c, 200, filter.error().Text());
  const std::int64_t embedMs = MsSince(embedStart);
  const auto queryStart = Clock::now();

  if (scatter) {
    if (!hooks_.ScatterDocFind) return answerError(c, 400, "this node cannot scatter (no serve loop)");
    auto sc = hooks_.ScatterDocFind(coll, *filter, k);
    if (!sc) return answerError(c, 200, sc.error().Text());
    // Documents and distances go into parallel lists because RecallPreviews pairs them by
    // position.
    std::vector<std::string> docs;
    std::vector<double> dists;
    for (const auto& h : sc->hits) {
      docs.push_back(h.doc);
      dists.push_back(h.dist);
    }
    const std::int64_t queryMs = MsSince(queryStart);
    op.AnsweredBy = fmt::format("scatter/{}", sc->asked.size());
    op.TookMs = embedMs + queryMs;
    op.Results = static_cast<int>(sc->hits.size());
    json reply = {{"documents", Rows(lake::RecallPreviews(docs, dists, maxChars))},
                  {"embedMs", embedMs},
                  {"queryMs", queryMs},
                  {"scatter", {{"shards", sc->asked.size()},
                               {"nodes", sc->asked.empty() ? json(nullptr) : json(sc->asked)}}}};
    return answer(reply);
  }

  auto hits = lake::HybridRecall(library(), coll, field, text, k);
  const std::int64_t queryMs = MsSince(queryStart);
  if (!hits) {
    const std::string local = hits.error().Text();
    // The fallback is chosen by the wording of the error, so changing that message where it is
    // produced would switch the fallback off. Any other local error goes straight back to the
    // client.
    if (local.find("needs every member local") == std::string::npos || !hooks_.RemoteDocFind) {
      return answerError(c, 200, local);
    }
    auto remote = hooks_.RemoteDocFind(coll, *filter, k, false);
    // Both errors are kept, so the client sees why the local attempt failed as well as the remote
    // one.
    if (!remote) return answerError(c, 200, local + "; remote: " + remote.error().Text());
    const auto docs = ElementTexts(json::parse(remote->documents, nullptr, false));
    const auto dists = Numbers(json::parse(remote->distances, nullptr, false));
    // Measured from the same start as the local query, so it includes the failed local attempt.
    const std::int64_t remoteMs = MsSince(queryStart);
    op.AnsweredBy = remote->node;
    op.TookMs = embedMs + remoteMs;
    op.Results = static_cast<int>(docs.size());
    json reply = {{"documents", Rows(lake::RecallPreviews(docs, dists, maxChars))},
                  {"answeredBy", remote->node},
                  {"embedMs", embedMs},
                  {"queryMs", remoteMs}};
    return answer(reply);
  }

  json rows = json::array();
  for (const auto& h : *hits) {
    // Previewed one hit at a time, so that the exact mark lands on the row of its own hit.
    auto row = lake::RecallPreviews({h.Doc}, {h.Dist}, maxChars);
    // Guards row[0] below, which needs at least one element.
    if (row.empty()) continue;
    if (h.Exact) row[0]["match"] = "exact";
    rows.push_back(std::move(row[0]));
  }
  // AnsweredBy stays empty when this node answers from its own library.
  op.TookMs = embedMs + queryMs;
  op.Results = static_cast<int>(hits->size());
  json reply = {{"documents", std::move(rows)}, {"embedMs", embedMs}, {"queryMs", queryMs}};
  answer(reply);
}

void Server::docLinks(Call& c) {
  const MemoryBody body(c.req);
  const std::string coll = body.str("collection"), source = body.str("source");
  if (coll.empty() || source.empty()) return answerError(c, 400, "collection and source required");
  auto links = lake::MemoryLinks(library(), coll, source);
  if (!links) return answerError(c, 200, links.error().Text());
  // Keys in byte order, as every map-built reply has them.
  nlohmann::ordered_json reply = {{"backlinks", LinkList(links->In)}, {"links", LinkList(links->Out)}};
  // The ordered type appends, so tokens ends up as the last key.
  const int tokens = addTokens(reply);
  lake::RecordMemoryOp(library(), {.Op = "links",
                                   .Agent = body.str("agent"),
                                   .Collection = coll,
                                   .Text = source,
                                   .Tokens = tokens,
                                   .Results = static_cast<int>(links->Out.size() + links->In.size()),
                                   .Via = "http"});
  sendJSON(c.ex, 200, reply);
}

void Server::serveMemory(Call& c) {
  const auto ops = lake::MemoryActivity(library());
  // Stays null until something is recorded, so clients must accept null as well as an array.
  nlohmann::ordered_json events = nullptr;
  if (!ops.empty()) events = ops;
  sendJSON(c.ex, 200, nlohmann::ordered_json{{"events", std::move(events)}});
}

}  // namespace kestrune::ui
