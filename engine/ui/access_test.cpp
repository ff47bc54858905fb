/*
 * Drives the access routes of a live node API over HTTP and checks the status, the error text and
 * the statistics that come back. One test serves no guard at all. The fixture's tests share one
 * guard between the API and the test body, so a test can cause a ban on the guard directly and
 * then watch it through the routes. Refused saves are checked twice, by their answer and by
 * reading the policy again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/access/access.h"
#include "engine/ui/testing/live_api.h"

namespace kestrune::ui {
namespace {

using ::testing::HasSubstr;
using testing::LiveApi;

// Gives "" when there is no error text, so a wrong answer fails the comparison. The contains test
// has to come first: on a const json, operator[] must not be given a missing key.
std::string ErrorOf(const nlohmann::json& j) {
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

TEST(AccessRoutes, WithoutAGuardEveryPathSaysSo) {
  LiveApi api;
  // PUT belongs here too: unknownAccess asks for the guard before it answers 404, so without one
  // even an unknown route gets the 200.
  for (auto [method, path] : {std::pair{"GET", "/api/access"}, {"POST", "/api/access"}, {"POST", "/api/access/unban"},
                              {"PUT", "/api/access"}}) {
    auto r = api.Send(method, path, method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, 200) << method << " " << path;
    EXPECT_EQ(ErrorOf(LiveApi::JSON(r)), "this node has no access guard") << method << " " << path;
  }
}

class GuardedRoutes : public ::testing::Test {
 protected:
  void SetUp() override { api_.Serve({.Access = guard_}); }
  nlohmann::json Policy() { return LiveApi::JSON(api_.Get("/api/access"))["policy"]; }

  // The order of these members matters: guard_ takes its file's path from dir_, and destruction
  // runs backwards, so the API goes first and the folder last.
  zelt::testkit::TempDir dir_{"access-routes"};
  std::shared_ptr<access::Guard> guard_ = std::make_shared<access::Guard>(dir_.Join("access.json"));
  LiveApi api_;
};

TEST_F(GuardedRoutes, APostIsSavedWholeAndShownByGet) {
  // The number 5 and the empty text are dropped from the list, 8.9 is truncated to 8, and "fast"
  // is not a number and so becomes 0, as does the missing banMinutes.
  auto r = api_.Post("/api/access", R"({"allow": ["10.1.2.3/8", "lan", 5, ""], "deny": ["192.0.2.1"],
                                        "maxConnsPerIP": 8.9, "ratePerMinute": "fast", "note": "office"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto posted = LiveApi::JSON(r);
  EXPECT_THAT(r.body, HasSubstr(R"("policy":{"allow":["10.0.0.0/8","lan"],"deny":["192.0.2.1"],"maxConnsPerIP":8,)"
                                R"("ratePerMinute":0,"banMinutes":0,"note":"office"},)"));
  // The guard admits the API's connections, so the asking one is open.
  EXPECT_TRUE(r.body.starts_with(R"({"open":{"127.0.0.1":1},"bans":{},"denied":{},"policy":)")) << r.body;
  auto got = LiveApi::JSON(api_.Get("/api/access"));
  EXPECT_EQ(got["policy"], posted["policy"]);
  EXPECT_EQ(got["path"], dir_.Join("access.json"));
  // The defaults are shown beside the policy and not written into it: a limit saved as 0 still
  // reads 0 there.
  EXPECT_EQ(got["defaults"].dump(), R"({"banMinutes":10,"maxConnsPerIP":64,"ratePerMinute":120})");
  for (const char* key : {"open", "bans", "denied"}) EXPECT_TRUE(got[key].is_object()) << key;

  // Keys left out are saved as empty lists and defaults.
  auto cleared = api_.Post("/api/access", "{}");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_THAT(cleared.body,
              HasSubstr(R"("policy":{"allow":[],"deny":[],"maxConnsPerIP":0,"ratePerMinute":0,"banMinutes":0},)"));
}

TEST_F(GuardedRoutes, BadBodiesLeaveThePolicyAsItWas) {
  ASSERT_EQ(api_.Post("/api/access", R"({"allow": ["lan"]})").status, 200);
  const auto before = Policy();

  // One bad entry refuses the whole save, the valid "lan" included. The JSON itself was readable,
  // so the status is 200 with an error, not 400.
  auto bad = api_.Post("/api/access", R"({"allow": ["lan", "the moon"]})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(ErrorOf(LiveApi::JSON(bad)),
            "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"the moon\"");
  EXPECT_EQ(Policy(), before);

  // The note alone fills the 1048576 bytes, so the keys around it take the body over the limit.
  std::string large = R"({"allow": ["10.0.0.0/8"], "note": ")" + std::string(1 << 20, 'x') + "\"}";
  auto big = api_.PostLarge("/api/access", large);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(ErrorOf(nlohmann::json::parse(big->body)), "invalid JSON body (or larger than the 1048576-byte limit)");
  EXPECT_EQ(Policy(), before);

  auto broken = api_.Post("/api/access", R"({"allow": [)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(Policy(), before);
}

TEST_F(GuardedRoutes, UnbanLiftsABan) {
  // This makes 121 admissions, one more than the default 120 a minute. Each is released at once,
  // so the limit on open connections plays no part.
  for (int i = 0; i <= 120; ++i) {
    auto a = guard_->Admit("203.0.113.5:4000");
    if (a.Allowed) a.Release();
  }
  ASSERT_TRUE(LiveApi::JSON(api_.Get("/api/access"))["bans"].contains("203.0.113.5"));
  auto r = api_.Post("/api/access/unban", R"({"host": "203.0.113.5"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(LiveApi::JSON(r)["bans"].dump(), "{}");
  // An unreadable body is one without keys: nothing to lift, the statistics still come.
  auto odd = api_.Post("/api/access/unban", "[");
  EXPECT_EQ(odd.status, 200);
  EXPECT_TRUE(LiveApi::JSON(odd).contains("policy"));
}

TEST_F(GuardedRoutes, UnknownPathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"PUT", "/api/access"}, {"GET", "/api/access/unban"}, {"GET", "/api/accessx"}, {"POST", "/api/access/x"}};
  for (const auto& c : cases) {
    auto r = api_.Send(c.method, c.path, "{}");
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(ErrorOf(LiveApi::JSON(r)), "unknown access endpoint") << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kestrune::ui
