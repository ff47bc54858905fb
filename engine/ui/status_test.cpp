// GET /api/status over a real library.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ui/status_internal.h"
#include "engine/ui/testing/live_api.h"
#include "tests/support/scoped_env.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using zelt::testkit::ScopedEnv;

TEST(StatusRoute, TheNodesFactsWithCountsKeptThirtySeconds) {
  ScopedEnv embedder("LIRSO_EMBEDDER", "http://bot:hunter2@10.0.0.5:8080/embed");
  ScopedEnv duck("LIRSO_DUCKDB", std::nullopt);
  testing::LiveApi api;
  api.UI().WirePort = 0;
  auto first = api.Get("/api/status");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json; charset=utf-8");
  json st = testing::LiveApi::JSON(first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bin", "dhtPort", "dir", "duckdb", "embedModel", "embedder",
                                            "engineVersion", "files", "library", "localBytes", "node", "nodeId",
                                            "nodeName", "opsHigh", "peers", "publicKey", "seedOpen", "versions",
                                            "wirePort"}));
  const auto& cfg = api.Repo().Config();
  EXPECT_EQ(st["nodeId"], cfg.NodeID);
  EXPECT_EQ(st["nodeName"], "box");
  EXPECT_EQ(st["library"], "corvale");
  EXPECT_EQ(st["publicKey"], cfg.PublicKey);
  EXPECT_EQ(st["dir"].get<std::string>() + "/.lirso", api.Repo().Root());
  EXPECT_EQ(st["dhtPort"], nullptr);
  EXPECT_EQ(st["duckdb"], ":inproc:");
  EXPECT_EQ(st["embedder"], "http://bot:xxxxx@10.0.0.5:8080/embed");
  EXPECT_EQ(st["node"], st["bin"]);
  EXPECT_FALSE(st["node"].get<std::string>().empty());
  EXPECT_EQ(st["files"], 0);
  EXPECT_EQ(st["versions"], 0);
  EXPECT_EQ(st["localBytes"], 0);
  EXPECT_EQ(st["peers"], 0);

  auto put = api.Post("/api/doc/put", R"({"collection": "s.docs", "document": {"a": 1}})");
  ASSERT_TRUE(testing::LiveApi::JSON(put).contains("ids")) << put.body;
  json again = testing::LiveApi::JSON(api.Get("/api/status"));
  EXPECT_GT(again["opsHigh"], st["opsHigh"]) << "the height is read fresh";
  EXPECT_EQ(again["files"], 0) << "the counts are kept for 30 s";
  EXPECT_EQ(again["versions"], 0);
}

TEST(StatusRoute, PasswordsInAddressesAreMasked) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", ""},
      {"http://10.0.0.5:8080/embed", "http://10.0.0.5:8080/embed"},
      {"http://bot@host/embed", "http://bot@host/embed"},
      {"https://bot:p%40ss@host", "https://bot:xxxxx@host"},
      {"http://bot:a:b@c@host/x@y", "http://bot:xxxxx@host/x@y"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"ollama:11434", "ollama:11434"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUserinfo(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace kestrune::ui
