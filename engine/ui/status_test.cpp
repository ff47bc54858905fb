// GET /api/status over a real library.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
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
  for (const char* id : {"peer-a", "peer-b", "peer-a"}) {
    ASSERT_TRUE(api.Repo().Peers().RememberPeer({.NodeID = id, .Host = "10.0.0.9", .Port = 4001, .Name = id}));
  }
  json again = testing::LiveApi::JSON(api.Get("/api/status"));
  EXPECT_GT(again["opsHigh"], st["opsHigh"]) << "the height is read fresh";
  EXPECT_EQ(again["peers"], 2) << "the peers are counted fresh, one per node";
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

// The object written by hand must be byte for byte what the API's JSON writer
// makes of the same values: key order, escapes, bad UTF-8, large numbers.
TEST(StatusRoute, TheBodyIsWhatTheJSONWriterWrites) {
  struct Case {
    std::string text;
    std::int64_t number;
    bool flag;
  } cases[] = {
      {"", 0, false},
      {"plain", 1, true},
      {"<a href=\"x\">&amp;</a>", -7, false},
      {"tab\tline\nquote\"back\\slash\x01", 1LL << 40, true},
      {"line\u2028para\u2029 \u00e9 \U0001F600", 9223372036854775807LL, false},
      {"bad \xff\xfe utf-8 \xc3", -9223372036854775807LL - 1, true},
  };
  for (const auto& c : cases) {
    const std::string id = "id-" + c.text, library = c.text + "lib", dir = "/home/" + c.text,
                      program = "/usr/bin/" + c.text, model = "m" + c.text;
    const StatusFacts f{.nodeName = c.text,
                        .nodeId = id,
                        .publicKey = "ab01",
                        .library = library,
                        .dir = dir,
                        .program = program,
                        .duckdb = ":inproc:",
                        .embedder = c.text,
                        .embedModel = model,
                        .opsHigh = c.number,
                        .wirePort = 4001,
                        .files = c.number / 3,
                        .versions = c.number / 2,
                        .localBytes = 5,
                        .peers = c.number,
                        .seedOpen = c.flag};
    const json want = {
        {"dhtPort", nullptr},
        {"nodeName", f.nodeName},
        {"nodeId", f.nodeId},
        {"publicKey", f.publicKey},
        {"library", f.library},
        {"dir", f.dir},
        {"opsHigh", f.opsHigh},
        {"node", f.program},
        {"bin", f.program},
        {"duckdb", f.duckdb},
        {"embedder", f.embedder},
        {"embedModel", f.embedModel},
        {"wirePort", f.wirePort},
        {"engineVersion", ""},
        {"seedOpen", f.seedOpen},
        {"files", f.files},
        {"versions", f.versions},
        {"localBytes", f.localBytes},
        {"peers", f.peers},
    };
    EXPECT_EQ(statusBody(f), base::ReplyJSON(want)) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::ui
