#include "client/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gofmt.h"
#include "base/http/client.h"
#include "base/lenient_json.h"

namespace kestrune::client {

namespace {

namespace lenient = base::lenient;

base::Error ClientError(std::string msg) { return base::Error(std::move(msg), kErrorKind); }

bool IsCollectionFile(std::string_view name) {
  return name.ends_with(".collection") || name.find(".collection.delta.") != std::string_view::npos ||
         name.find(".collection.compact.") != std::string_view::npos;
}

// A reply that must be a list of objects.
base::Result<std::vector<Json>> ObjectList(base::Result<Json> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_array()) return base::Errorf("decode: the reply is not a JSON list");
  std::vector<Json> out;
  for (auto& e : *reply) {
    if (!e.is_object()) return base::Errorf("decode: an entry of the reply list is not a JSON object");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Option WithKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.key = key; };
}

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}

bool IsHash(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Client::Client() : Client(std::string_view{}) {}

Client::Client(std::string_view base_url, std::initializer_list<Option> opts) {
  base_url_ = base_url.empty() ? std::string(kDefaultAddress) : std::string(base_url);
  while (base_url_.ends_with('/')) base_url_.pop_back();
  for (const auto& o : opts) o(opts_);
}

std::string Client::URL(std::string_view path) const {
  std::string u = base_url_ + std::string(path);
  if (!opts_.key.empty()) {
    u += u.find('?') == std::string::npos ? '?' : '&';
    u += "key=" + base::http::QueryEscape(opts_.key);
  }
  return u;
}

base::Result<std::string> Client::Do(std::string_view method, std::string_view path, const Json* body) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = URL(path);
  if (body != nullptr) {
    try {
      req.body = body->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
      return std::unexpected(ClientError(std::string("encode: ") + e.what()));
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (opts_.timeout > std::chrono::nanoseconds::zero()) {
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(opts_.timeout);
    req.connect_timeout = std::min(req.connect_timeout, req.timeout);
  }
  // The transport's message names the URL without its query, so the key stays out of it.
  auto resp = base::http::Do(req);
  if (!resp) return std::unexpected(ClientError("cannot reach " + base_url_ + ": " + resp.error().Text()));
  if (resp->status >= 400) return std::unexpected(ClientError(fmt::format("HTTP {}: {}", resp->status, resp->body)));
  return std::move(resp->body);
}

base::Result<Json> Client::PostJSON(std::string_view path, const Json& body) const {
  auto raw = Do("POST", path, &body);
  if (!raw) return std::unexpected(raw.error());
  if (raw->empty()) return Json::object();
  Json reply = Json::parse(*raw, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(ClientError("decode: the reply is not JSON"));
  if (!reply.is_object()) return std::unexpected(ClientError("decode: the reply is not a JSON object"));
  if (std::string err = lenient::Str(reply, "error"); !err.empty()) return std::unexpected(ClientError(err));
  return reply;
}

base::Result<Json> Client::GetJSON(std::string_view path) const {
  auto raw = Do("GET", path, nullptr);
  if (!raw) return std::unexpected(raw.error());
  Json reply = Json::parse(*raw, nullptr, false);
  if (reply.is_discarded()) return base::Errorf("decode: the reply is not JSON");
  return reply;
}

base::Result<Json> Client::Status() const {
  auto reply = GetJSON("/api/status");
  if (reply && !reply->is_object()) return base::Errorf("decode: the reply is not a JSON object");
  return reply;
}

base::Result<Json> Client::Tables() const {
  auto reply = GetJSON("/api/tables");
  if (reply && !reply->is_object()) return base::Errorf("decode: the reply is not a JSON object");
  return reply;
}

base::Result<std::vector<Json>> Client::Peers() const { return ObjectList(GetJSON("/api/peers")); }

base::Result<std::vector<Json>> Client::SQL(std::string_view query) const {
  auto reply = PostJSON("/api/sql", Json{{"query", query}});
  if (!reply) return std::unexpected(reply.error());
  std::vector<Json> rows;
  if (auto it = reply->find("rows"); it != reply->end() && it->is_array()) {
    for (auto& r : *it) {
      if (r.is_object()) rows.push_back(std::move(r));
    }
  }
  return rows;
}

Collection Client::Collection(std::string name) const { return kestrune::client::Collection(*this, std::move(name)); }

base::Result<std::vector<Json>> Client::Ls(bool all_versions, bool raw) const {
  auto files = ObjectList(GetJSON(all_versions ? "/api/files?all=1" : "/api/files"));
  if (!files || raw) return files;
  std::erase_if(*files, [](const Json& f) { return IsCollectionFile(lenient::Str(f, "name")); });
  return files;
}

base::Result<std::vector<Json>> Client::Search(std::string_view text) const {
  return ObjectList(GetJSON("/api/search?q=" + base::http::QueryEscape(text)));
}

base::Result<std::string> Client::ResolveHash(std::string_view ref) const {
  if (IsHash(ref)) return std::string(ref);
  if (!ref.empty()) {
    auto files = Ls(true, true);
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      std::string name = lenient::Str(f, "name");
      std::string hash = lenient::Str(f, "hash");
      if (name != ref && !hash.starts_with(ref)) continue;
      // The hash goes into a URL path: take only what a hash can be.
      if (!IsHash(hash)) {
        return std::unexpected(ClientError(
            fmt::format("file {} on the node has a hash that is not 64 lower-case hex digits", base::Quote(name))));
      }
      return hash;
    }
  }
  return std::unexpected(ClientError("no file matching " + std::string(ref)));
}

base::Result<std::string> Client::Cat(std::string_view ref) const {
  auto hash = ResolveHash(ref);
  if (!hash) return std::unexpected(hash.error());
  return Do("GET", "/api/blob/" + *hash, nullptr);
}

base::Result<Json> Client::Fetch(std::string_view ref) const {
  auto hash = ResolveHash(ref);
  if (!hash) return std::unexpected(hash.error());
  return PostJSON("/api/fetch", Json{{"hash", *hash}});
}

}  // namespace kestrune::client
