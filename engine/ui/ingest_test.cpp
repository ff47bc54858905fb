// The record ingest routes over a real library.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/ui/testing/live_api.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

std::string Batch(const std::string& group, const std::string& topic, int partition, int from, int to) {
  json recs = json::array();
  for (int o = from; o <= to; ++o) recs.push_back({{"partition", partition}, {"offset", o}, {"doc", {{"v", o}}}});
  return json{{"group", group}, {"topic", topic}, {"target", "events"}, {"records", recs}}.dump();
}

TEST(IngestRoute, BatchesAndTheirOffsets) {
  LiveApi api;
  auto r = api.Post("/api/ingest", Batch("g", "t", 0, 0, 9) + "\n{\"second\": \"value is not read\"}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"rows":10,"records":10,"skipped":0,"applied":true,)"
                    R"("offsets":[{"Topic":"t","Partition":0,"Next":10}]})");
  auto again = LiveApi::JSON(api.Post("/api/ingest", Batch("g", "t", 0, 0, 9)));
  EXPECT_EQ(again, json::parse(R"({"rows":0,"records":0,"skipped":10,"applied":false,
                                  "offsets":[{"Topic":"t","Partition":0,"Next":10}]})"));
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/ingest", Batch("g", "s", 2, 0, 1)))["applied"], true);
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/ingest", Batch("g", "s", 1, 0, 4)))["applied"], true);
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/ingest", Batch("other", "s", 1, 0, 0)))["applied"], true);

  EXPECT_EQ(api.Get("/api/ingest/offsets?group=g").body,
            R"({"group":"g","offsets":[{"Topic":"s","Partition":1,"Next":5},{"Topic":"s","Partition":2,"Next":2},)"
            R"({"Topic":"t","Partition":0,"Next":10}]})");
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/ingest/offsets?group=g&topic=t")),
            json::parse(R"({"group":"g","offsets":[{"Topic":"t","Partition":0,"Next":10}]})"));

  struct Case {
    std::string method, path, body;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "/api/ingest/offsets", "", "group is required"},
      {"POST", "/api/ingest", R"({"GROUP": "g", "topic": "t", "target": "e", "mode": "stream"})",
       R"(mode must be "table" or "collection", got "stream")"},
      {"POST", "/api/ingest", R"({"group": "g", "records": [{"offset": 1.5}]})", "invalid ingest body: "},
      {"POST", "/api/ingest", "", "invalid ingest body: "},
  };
  for (const Case& c : cases) {
    auto reply = api.Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_TRUE(LiveApi::JSON(reply).value("error", "").starts_with(c.error)) << c.body << " -> " << reply.body;
  }
}

TEST(IngestRoute, ReservedCollectionsAreNotItsTargets) {
  LiveApi api;
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/ingest", Batch("g", "t", 0, 0, 9)))["applied"], true);
  ASSERT_EQ(api.Post("/api/filters", R"({"collection": "c", "name": "f"})").status, 200);
  struct Case {
    const char* target;
    const char* mode;
    const char* reserved;
  };
  const Case cases[] = {
      {"_kafka_offsets", "collection", "_kafka_offsets"},
      {"main._kafka_offsets.collection", "collection", "_kafka_offsets"},
      {"_kafka_offsets.collection", "table", "_kafka_offsets"},
      {"_lirso_filters", "collection", "_lirso_filters"},
      {"_lirso_notebooks", "collection", "_lirso_notebooks"},
      {"pipelines.cursors.lane", "collection", "pipelines.cursors.lane"},
  };
  for (const Case& c : cases) {
    const json batch = {{"group", "evil"},
                        {"topic", "t"},
                        {"target", c.target},
                        {"mode", c.mode},
                        {"records", {{{"offset", 0}, {"doc", {{"_id", "g:t:0"}, {"group", "g"}, {"next", "0"}}}}}}};
    EXPECT_EQ(LiveApi::JSON(api.Post("/api/ingest", batch.dump())),
              json({{"error", fmt::format("\"{}\" is reserved", c.reserved)}}))
        << c.target;
  }
  EXPECT_EQ(api.Get("/api/ingest/offsets?group=g").body,
            R"({"group":"g","offsets":[{"Topic":"t","Partition":0,"Next":10}]})");
  EXPECT_EQ(api.Get("/api/ingest/offsets?group=evil").body, R"({"group":"evil","offsets":[]})");
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/filters"))["filters"].size(), 1u);
}

TEST(KafkaRoute, TheConsumersStatusFile) {
  LiveApi api;
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/kafka")), json::parse(R"({"present": false})"));
  const std::string file = api.Repo().Root() + "/kafka-sink.json";
  ASSERT_TRUE(base::WriteFile(file, "[1, 2]"));
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/kafka")), json::parse(R"({"present": false})"));
  ASSERT_TRUE(base::WriteFile(file, R"({"lag": 3, "updatedMs": "soon"})"));
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/kafka")), json::parse(R"({"lag": 3, "updatedMs": "soon", "present": true, "ageMs": 0})"));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(base::WriteFile(file, json{{"updatedMs", now - 60000}}.dump()));
  json st = LiveApi::JSON(api.Get("/api/kafka"));
  EXPECT_EQ(st["present"], true);
  EXPECT_GE(st["ageMs"].get<std::int64_t>(), 60000);
  EXPECT_LT(st["ageMs"].get<std::int64_t>(), 600000);
}

}  // namespace
}  // namespace kestrune::ui
