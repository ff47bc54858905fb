/*
 * Supplies the node API's listener settings and its request handler. For a request the listener
 * consults the ListenOptions callbacks, which judge by the head alone; the handler then applies
 * the local-caller policy, redirects a path that is not clean and gives the rest to route, where
 * dispatch runs the matching row and an exception becomes a failure reply. The JSON helpers at
 * namespace level give replies one content type and read bodies under a stated limit. Destroying
 * the server cancels its context and waits for the background jobs.
 */
#include "engine/ui/server.h"

#include <exception>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/http/local_caller.h"
#include "base/json_body.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/access/access.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/keys/keys.h"
#include "engine/ui/page_files_internal.h"
#include "engine/util/hex.h"
#include "engine/ui/patterns_internal.h"
#include "engine/ui/routes_internal.h"
#include "engine/ui/tls.h"

namespace kestrune::ui {

using base::http::Exchange;
using base::http::Request;
using base::http::Response;

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// The bytes of a path, escaped where a Location header needs it.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // '?' and '%' are not kept, so they become %3F and %25 and cannot start a query or pass for
      // an escape in the Location.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool HasBody(const Request& req) {
  // A transfer-coded body states no length up front, so it counts as a body even if it turns out
  // empty.
  if (req.Header("Transfer-Encoding")) return true;
  auto len = req.Header("Content-Length");
  return len && *len != "0" && !len->empty();
}

// Whether a Content-Type value names JSON, whatever its parameters.
bool IsJSONType(std::string_view v) {
  // Without a ';' find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  return base::EqualFoldASCII(base::Trim(v.substr(0, v.find(';')), " \t"), "application/json");
}

// The local-caller policy: a refusal, or nullopt when the request may go on.
// On a loopback listener every request must name it by a loopback name and
// its port (DNS rebinding); a command must come from our own origin; a body
// must be JSON, which a cross-site form cannot send without asking first.
std::optional<Response> Refusal(const Request& req) {
  if (auto port = base::http::LoopbackPort(req.local)) {
    auto host = req.Header("Host");
    if (!host || !base::http::LoopbackHost(*host, *port)) {
      return jsonReply(403, nlohmann::json{{"error", "this API answers only requests addressed to it on this machine"}});
    }
  }
  // Other methods pass after the Host check alone, so a route that changes something has to be a
  // POST to get the origin and body checks.
  if (req.method != "POST") return std::nullopt;
  if (!base::http::SameOrigin(req)) {
    return jsonReply(403, nlohmann::json{{"error", "cross-site requests are refused"}});
  }
  // /api/add takes raw file bytes, so it is exempt from the type rule, though not from the origin
  // check above.
  if (req.path != "/api/add" && HasBody(req) && !IsJSONType(req.Header("Content-Type").value_or(""))) {
    return jsonReply(415, nlohmann::json{{"error", "a request body must be sent as application/json"}});
  }
  return std::nullopt;
}

struct Page {
  std::string_view bytes;
  std::string tag;  // "\"" + 16 hex digits of its SHA-256 + "\""
};

// Built once, by the first caller. The page is only a view, so the data behind PageFiles() has to
// live as long as the program.
const Page& thePage() {
  static const Page page = [] {
    Page p;
    for (const PageFile& f : PageFiles()) {
      if (f.path == "index.html") p.bytes = f.data;
    }
    p.tag = "\"" + util::ToHex(keys::Sha256({p.bytes}).substr(0, 8)) + "\"";
    return p;
  }();
  return page;
}

}  // namespace

// clock_ reads opts_, not the moved-from parameter; this depends on opts_ being declared before
// clock_.
Server::Server(ServerOptions opts, ServerHooks hooks)
    : opts_(std::move(opts)), hooks_(std::move(hooks)), clock_(opts_.Clock ? opts_.Clock : base::SystemClock()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context());
}
Server::~Server() {
  // The jobs' tasks use the job table and the library: they end first.
  cancel_();
  // Members are destroyed in reverse order, which would free jobs_ before tasks_ is joined. Moving
  // the threads into this local joins them at the end of the body, after the lock is released, so
  // a task that needs tasks_mu_ can still finish.
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(tasks_mu_);
    running.swap(tasks_);
  }
}

// The job table is made here too, before a request can need it. The handler captures this, so the
// server must outlive every copy.
base::http::Handler Server::Handler() {
  std::call_once(handler_once_, [this] {
    jobs_ = std::make_unique<JobTable>();
    handler_ = [this](Exchange& ex) {
      const Request& req = ex.Req();
      // The policy comes before the redirect, so a refused caller gets its 403 or 415 whatever the
      // form of the path.
      if (auto refusal = Refusal(req)) return ex.Reply(std::move(*refusal));
      std::string clean = cleanRequestPath(req.path);
      if (clean != req.path) {
        std::string to = EscapePath(clean);
        if (!req.query.empty()) to += "?" + req.query;
        Response r{.status = 301, .headers = {{"Location", to}}, .body = {}};
        return ex.Reply(std::move(r));
      }
      route(ex);
    };
  });
  return handler_;
}

base::http::Options Server::ListenOptions(std::string host, std::uint16_t port) const {
  base::http::Options o;
  o.host = std::move(host);
  o.port = port;
  o.body_limit = [](const Request& head) { return bodyLimitFor(head.method, head.path); };
  o.stream_body = [](const Request& head) {
    const Route* r = FindRoute(head.method, head.path);
    return r != nullptr && r->Streamed;
  };
  o.run_inline = [this](const Request& head) { return quickRoute(head); };
  if (opts_.Access) {
    // Off loopback the allow list is the only door: while it is empty, as
    // after an edit that emptied it, only this machine gets in.
    o.accept = [guard = opts_.Access, exposed = !Loopback(o.host)](const std::string& remote) {
      auto a = guard->Admit(remote);
      if (a.Allowed && exposed && !access::IsLoopbackIP(access::SourceOf(remote)) && guard->Policy().allow.empty()) {
        // The connection was admitted, so its place is given back here; the refusal returned
        // carries no release for the listener to call.
        a.Release();
        return base::http::Admission{};
      }
      return base::http::Admission{.admitted = a.Allowed, .release = std::move(a.Release)};
    };
  }
  if (opts_.TLS) {
    o.tls_chain_pem = opts_.TLS->Chain;
    o.tls_key_pem = opts_.TLS->Key;
  }
  return o;
}

// The method counts as well as the path: POST /api/add may carry 1 GiB, while GET /api/add falls
// back to 1 MiB.
std::size_t bodyLimitFor(std::string_view method, std::string_view path) {
  const Route* r = FindRoute(method, path);
  return r != nullptr ? r->BodyLimit : base::kJSONBodyLimit;
}

bool rawPutEnabled() {
  static const bool on = base::EnvString("LIRSO_PUT_RAW", "") != "0";
  return on;
}

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

Response jsonBytesReply(int status, std::string body) {
  return Response{.status = status, .headers = {{"Content-Type", std::string(kJSONType)}}, .body = std::move(body)};
}

Response jsonReply(int status, const nlohmann::json& v) { return jsonBytesReply(status, base::ReplyJSON(v)); }

Response jsonReply(int status, const nlohmann::ordered_json& v) { return jsonBytesReply(status, base::ReplyJSON(v)); }

base::Result<nlohmann::json> readJSONLimit(const Request& req, std::size_t limit) {
  if (req.body_too_large) {
    return base::Errorf("invalid JSON body (or larger than the {}-byte limit)", limit);
  }
  return base::ReadJSONBody(req.body, limit);
}

base::Result<nlohmann::json> readJSON(const Request& req) { return readJSONLimit(req, base::kJSONBodyLimit); }

void Server::route(Exchange& ex) {
  // Built outside the try, so both handlers can still answer through it.
  Call c(ex);
  try {
    dispatch(c);
  } catch (const std::exception& e) {
    c.Fail(e.what(), opts_.Log);
  } catch (...) {
    c.Fail("unknown failure", opts_.Log);
  }
}

bool Server::quickRoute(const Request& head) const {
  if (head.method != "GET" && head.method != "HEAD") return false;
  if (head.path == "/") return true;
  // Stale counts mean listing the library, which would hold up the I/O thread and the other
  // connections it serves.
  return head.path == "/api/status" && statusCountsFresh();
}

// GET "/": the page held in the program.
void Server::servePage(Call& c) {
  const Page& page = thePage();
  // no-cache lets a browser keep the page but makes it ask again each time, so a changed page
  // shows on the next load.
  base::http::Headers h = {{"ETag", page.tag}, {"Cache-Control", "no-cache"}};
  auto inm = c.req.Header("If-None-Match");
  if (inm && *inm == page.tag) return c.ex.Reply(Response{.status = 304, .headers = std::move(h), .body = {}});
  h.emplace_back("Content-Type", "text/html; charset=utf-8");
  c.ex.Reply(Response{.status = 200, .headers = std::move(h), .body = std::string(page.bytes)});
}

}  // namespace kestrune::ui
