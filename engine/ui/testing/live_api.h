#pragma once
// For the route tests: an API server over a real library in a temporary
// folder, served on a loopback port, and plain requests to it.

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/server.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"
#include "tests/support/raw_conn.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ui::testing {

class LiveApi {
 public:
  // The server over the library, from opts (its Repo filled in) and hooks.
  explicit LiveApi(ServerOptions opts = {}, ServerHooks hooks = {}) {
    auto r = repo::Init(tmp_.Join("lib"), "corvale", "box", {.Log = {}});
    if (!r) throw std::runtime_error(r.error().Text());
    repo_ = std::move(*r);
    Serve(std::move(opts), std::move(hooks));
  }
  ~LiveApi() {
    http_->Stop();
    (void)repo_->Close();
  }
  // Serves a new server built from these records over the same library, on
  // a new port.
  void Serve(ServerOptions opts, ServerHooks hooks = {}) {
    if (http_) http_->Stop();
    http_.reset();
    opts.Repo = repo_.get();
    ui_ = std::make_unique<Server>(std::move(opts), std::move(hooks));
    http_ = std::make_unique<base::http::Server>(ui_->ListenOptions("127.0.0.1", 0), ui_->Handler());
    if (!http_->Start()) throw std::runtime_error("the API could not listen");
  }

  // host: the Host header's value, this server's address when not given.
  zelt::testkit::RawReply Send(const std::string& method, const std::string& path, const std::string& body,
                               std::optional<std::string> host = std::nullopt) {
    return zelt::testkit::RawExchange(
        http_->Port(), fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   method, path, host.value_or(fmt::format("127.0.0.1:{}", http_->Port())),
                                   body.size(), body));
  }
  zelt::testkit::RawReply Post(const std::string& path, const std::string& body) { return Send("POST", path, body); }
  // A POST through the HTTP client, for bodies too large to send within the
  // raw exchange's 10 s.
  base::Result<base::http::ClientResponse> PostLarge(const std::string& path, std::string body) {
    return base::http::Do({.method = "POST",
                           .url = fmt::format("http://127.0.0.1:{}{}", http_->Port(), path),
                           .headers = {{"Content-Type", "application/json"}},
                           .body = std::move(body),
                           .timeout = std::chrono::minutes(5)});
  }
  zelt::testkit::RawReply Get(const std::string& path) { return Send("GET", path, ""); }
  // The reply body as JSON; null when it is not JSON.
  static nlohmann::json JSON(const zelt::testkit::RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  repo::Repo& Repo() { return *repo_; }
  std::uint16_t Port() const { return http_->Port(); }
  Server& UI() { return *ui_; }

 private:
  zelt::testkit::TempDir tmp_{"ui-api"};
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<Server> ui_;
  std::unique_ptr<base::http::Server> http_;
};

}  // namespace kestrune::ui::testing
