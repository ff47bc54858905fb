#pragma once
// For the route tests: a real node (node::Node) in a folder, its API on
// loopback and its peer server on a port the system picks, and requests to
// its API as a client sends them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "engine/node/node.h"
#include "engine/ui/server.h"

namespace kestrune::ui::testing {

using Tune = std::function<void(ServerOptions&, ServerHooks&)>;

// A node of library "corvale" named name in dir; listen -1 builds no peer
// server. It runs no sync loop, so nothing moves unless a test asks.
inline std::unique_ptr<node::Node> StartNode(const std::string& dir, const std::string& name, int listen = 0,
                                             Tune tune = {}) {
  using namespace std::chrono_literals;
  node::Config cfg;
  cfg.Dir = dir;
  cfg.Library = "corvale";
  cfg.Name = name;
  cfg.Listen = listen;
  cfg.SyncEvery = -1s;
  cfg.FollowEvery = -1s;
  cfg.TuneAPI = std::move(tune);
  auto n = node::Node::Start(std::move(cfg));
  EXPECT_TRUE(n) << n.error().Text();
  return n ? std::move(*n) : nullptr;
}

struct Reply {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON
  std::string raw;      // the body as sent
};

inline Reply Send(const node::Node& n, const std::string& method, const std::string& path, const std::string& body) {
  using namespace std::chrono_literals;
  base::http::ClientRequest req{.method = method, .url = n.Addr() + path, .timeout = 120s};
  if (method == "POST") {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
  }
  auto r = base::http::Do(std::move(req));
  EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Text();
  if (!r) return {};
  return {r->status, nlohmann::json::parse(r->body, nullptr, false), r->body};
}
inline Reply Post(const node::Node& n, const std::string& path, const nlohmann::json& body) {
  return Send(n, "POST", path, body.dump());
}
inline Reply Get(const node::Node& n, const std::string& path) { return Send(n, "GET", path, ""); }

}  // namespace kestrune::ui::testing
