// The record ingest family: one batch in, the stored offsets of a group,
// and the outside consumer's status file.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gofmt.h"
#include "engine/kafkasink/kafkasink.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"
#include "engine/ui/tables_internal.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kReadChunk = 1 << 20;

ordered_json offsetsJSON(const std::vector<kafkasink::PartitionOffset>& offs) {
  ordered_json out = ordered_json::array();
  for (const auto& o : offs) out.push_back({{"Topic", o.Topic}, {"Partition", o.Partition}, {"Next", o.Next}});
  return out;
}

// The whole streamed body, under the listener's limit for the route.
base::Result<std::string> wholeBody(Call& c) {
  std::string body = c.req.body;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    if (c.req.body_too_large) break;
    auto n = c.ex.ReadBody(buf);
    if (!n) break;
    if (*n == 0) return body;
    body.append(buf.data(), *n);
  }
  return base::Errorf("the body is larger than the {}-byte limit or was cut off",
                      c.bodyLimit);
}

// The collection a batch would write into, empty when it names a table.
std::string collectionOf(const kafkasink::IngestRequest& req) {
  if (req.Mode == kafkasink::kModeCollection) return collectionNamed(req.Target);
  const std::string table = lake::TableName(req.Target);
  return table.ends_with(".collection") ? collectionNamed(table) : "";
}

}  // namespace

void Server::ingest(Call& c) {
  auto body = wholeBody(c);
  base::Result<kafkasink::IngestRequest> req =
      body ? kafkasink::DecodeIngestRequest(*body) : std::unexpected(body.error());
  if (!req) return sendJSON(c.ex, 200, json{{"error", "invalid ingest body: " + req.error().Text()}});
  // Ingest into the offsets collection could move any group's next offset.
  if (const std::string coll = collectionOf(*req); isReserved(coll)) {
    return sendJSON(c.ex, 200, json{{"error", base::Quote(coll) + " is reserved"}});
  }
  auto res = kafkasink::Ingest(library(), *req);
  if (!res) return sendJSON(c.ex, 200, json{{"error", res.error().Text()}});
  sendJSON(c.ex, 200,
           ordered_json{{"rows", res->Rows},
                        {"records", res->Records},
                        {"skipped", res->Skipped},
                        {"applied", res->Applied},
                        {"offsets", offsetsJSON(res->Offsets)}});
}

void Server::serveIngestOffsets(Call& c) {
  const std::string& group = c.param("group");
  if (group.empty()) return sendJSON(c.ex, 200, json{{"error", "group is required"}});
  auto offs = kafkasink::LoadOffsets(library(), group);
  if (!offs) return sendJSON(c.ex, 200, json{{"error", offs.error().Text()}});
  const std::string& topic = c.param("topic");
  std::vector<kafkasink::PartitionOffset> list;
  for (const auto& [key, o] : *offs) {
    if (topic.empty() || o.Topic == topic) list.push_back(o);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Topic, a.Partition) < std::tie(b.Topic, b.Partition);
  });
  sendJSON(c.ex, 200, ordered_json{{"group", group}, {"offsets", offsetsJSON(list)}});
}

void Server::serveKafka(Call& c) {
  auto text = base::ReadFile(library().Root() + "/kafka-sink.json");
  json st = text ? json::parse(*text, nullptr, false) : json();
  if (!st.is_object()) return sendJSON(c.ex, 200, json{{"present", false}});
  std::int64_t age = 0;
  if (auto u = st.find("updatedMs"); u != st.end() && u->is_number()) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    age = now - static_cast<std::int64_t>(u->get<double>());
  }
  st["present"] = true;
  st["ageMs"] = age;
  sendJSON(c.ex, 200, st);
}

}  // namespace kestrune::ui
