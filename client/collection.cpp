#include "client/client.h"

#include "base/lenient_json.h"

namespace kestrune::client {

namespace {

namespace lenient = base::lenient;

std::vector<Json> ToDocs(Json& reply, const char* key) {
  std::vector<Json> out;
  if (auto it = reply.find(key); it != reply.end() && it->is_array()) {
    for (auto& e : *it) {
      if (e.is_object()) out.push_back(std::move(e));
    }
  }
  return out;
}

const Json& FilterOrAll(const Json& filter) {
  static const Json kAll = Json::object();
  return filter.is_null() ? kAll : filter;
}

}  // namespace

base::Result<std::vector<std::string>> Collection::Put(const Json& doc) const {
  auto reply = client_.PostJSON("/api/doc/put", Json{{"collection", name_}, {"document", doc}});
  if (!reply) return std::unexpected(reply.error());
  return lenient::Strs(*reply, "ids");
}

base::Result<std::vector<std::string>> Collection::PutAll(const std::vector<Json>& docs) const {
  auto reply = client_.PostJSON("/api/doc/put", Json{{"collection", name_}, {"documents", docs}});
  if (!reply) return std::unexpected(reply.error());
  return lenient::Strs(*reply, "ids");
}

base::Result<std::vector<Json>> Collection::Find(const Json& filter, int limit) const {
  Json req{{"collection", name_}, {"filter", FilterOrAll(filter)}};
  if (limit > 0) req["limit"] = limit;
  auto reply = client_.PostJSON("/api/doc/find", req);
  if (!reply) return std::unexpected(reply.error());
  return ToDocs(*reply, "documents");
}

base::Result<std::optional<Json>> Collection::Get(std::string_view id) const {
  auto docs = Find(Json{{"_id", id}}, 1);
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(docs->front()));
}

base::Result<std::int64_t> Collection::Count(const Json& filter) const {
  auto reply = client_.PostJSON("/api/doc/count", Json{{"collection", name_}, {"filter", FilterOrAll(filter)}});
  if (!reply) return std::unexpected(reply.error());
  return lenient::Int(*reply, "count");
}

}  // namespace kestrune::client
