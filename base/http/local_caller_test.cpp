/*
 * Holds tables of inputs and wanted answers for the three loopback checks, with near misses beside
 * the accepted forms. The functions are called directly on text or on a Request built by hand, so
 * no server or socket is involved. A failing row prints its input or its name.
 */
#include "base/http/local_caller.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

// A missing port stands for 80, so "localhost" passes for 80 and fails for 8080. A leading zero is
// accepted, since 08080 parses as 8080, while "localhost:" with nothing after the colon is
// refused.
TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool want;
  } cases[] = {
      {"localhost:8080", 8080, true},
      {"LocalHost:8080", 8080, true},
      {"127.0.0.1:8080", 8080, true},
      {"[::1]:8080", 8080, true},
      {"localhost", 80, true},
      {"[::1]", 80, true},
      {"localhost", 8080, false},
      {"localhost:8081", 8080, false},
      {"localhost:", 8080, false},
      {"localhost:08080", 8080, true},
      {"localhost:8080x", 8080, false},
      {"localhost:99999999999999999999", 8080, false},
      {"evil.example:8080", 8080, false},
      {"localhost.evil.example:8080", 8080, false},
      {"127.0.0.2:8080", 8080, false},
      {"192.168.1.5:8080", 8080, false},
      {"[::1]x:8080", 8080, false},
      {"[::1", 8080, false},
      {"", 8080, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackHost(c.host, c.port), c.want) << c.host << " port " << c.port;
  }
}

TEST(LoopbackPort, Table) {
  struct Case {
    const char* addr;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"127.0.0.1:8080", 8080}, {"127.1.2.3:1", 1},   {"[::1]:443", 443},     {"10.0.0.1:8080", std::nullopt},
      {"[::2]:80", std::nullopt}, {"0.0.0.0:80", std::nullopt}, {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:70000", std::nullopt}, {"127.0.0.1:80x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackPort(c.addr), c.want) << c.addr;
}

// Scheme, name and port are compared as text, so two loopback names count as different origins
// although they reach the same machine. An opaque origin is the literal text null, which equals no
// scheme and Host.
TEST(SameOrigin, Table) {
  struct Case {
    const char* name;
    Headers headers;
    bool want;
    // Picks the scheme that Origin must carry; a row that leaves it out means plain http.
    bool tls = false;  // the request came over TLS
  } cases[] = {
      {"no origin (not a browser)", {{"Host", "localhost:8080"}}, true},
      {"the server's own origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {"case does not matter", {{"Host", "LOCALHOST:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {"another site", {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, false},
      {"another port on this machine", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}}, false},
      {"another loopback name", {{"Host", "localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"https is another origin", {{"Host", "localhost:8080"}, {"Origin", "https://localhost:8080"}}, false},
      {"over TLS the origin is https", {{"Host", "localhost:8080"}, {"Origin", "https://localhost:8080"}}, true, true},
      {"over TLS http is another origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, false,
       true},
      {"an opaque origin", {{"Host", "localhost:8080"}, {"Origin", "null"}}, false},
      {"a browser says cross-site without an origin", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"a browser says same-origin", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers = c.headers;
    req.tls = c.tls;
    EXPECT_EQ(SameOrigin(req), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base::http
