// A started server on a system-chosen loopback port, and URLs on it, for the
// HTTP tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"

namespace base::http::testkit {

inline std::unique_ptr<Server> Serve(Handler h, Options o = {}) {
  auto s = std::make_unique<Server>(std::move(o), std::move(h));
  auto started = s->Start();
  EXPECT_TRUE(started) << started.error().Text();
  return s;
}

inline std::string Url(const Server& s, std::string_view target) {
  return fmt::format("http://{}{}", s.Addr(), target);
}

inline Result<ClientResponse> Get(const Server& s, std::string_view target,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
  ClientRequest req;
  req.url = Url(s, target);
  req.timeout = timeout;
  return Do(req);
}

}  // namespace base::http::testkit
