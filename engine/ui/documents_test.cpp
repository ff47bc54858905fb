// The document routes over a real library.

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ui/testing/live_api.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;

class DocRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new testing::LiveApi(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  static bool Stored(const std::string& collection) {
    auto names = api_->Repo().CollectionNames();
    return names && std::find(names->begin(), names->end(), collection) != names->end();
  }
  static testing::LiveApi* api_;
};
testing::LiveApi* DocRoutes::api_ = nullptr;

bool IsNewID(const json& id) {
  if (!id.is_string()) return false;
  const auto s = id.get<std::string>();
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

TEST_F(DocRoutes, PutAnswersOneIdPerDocumentOrRefusesTheWholeBody) {
  const std::string invalid = "invalid JSON body (or larger than the 268435456-byte limit)";
  struct Case {
    std::string name;
    std::string body;
    std::string collection;  // stored afterwards, unless empty
    json ids;                // the ids wanted; "*" for one new id
    std::string error;
  } cases[] = {
      {"one document", R"({"collection": "p.one", "document": {"a": 1}})", "p.one", "*", ""},
      {"a string _id is kept", R"({"collection": "p.ids", "documents": [{"_id": "q-1"}, {"_id": "q-2", "b": 2}]})",
       "p.ids", {"q-1", "q-2"}, ""},
      {"keys in any case", R"({"Collection": "p.case", "DOCUMENTS": [{"_id": "x"}]})", "p.case", {"x"}, ""},
      {"an empty list wins over a document", R"({"collection": "p.empty", "documents": [], "document": {"a": 1}})",
       "", json::array(), ""},
      {"a reserved collection", R"({"collection": "_kafka_offsets", "document": {"a": 1}})", "", nullptr,
       "\"_kafka_offsets\" is reserved"},
      {"a cursor collection", R"({"collection": "pipelines.cursors.x", "document": {}})", "", nullptr,
       "\"pipelines.cursors.x\" is reserved"},
      {"a number among the documents", R"({"collection": "p.mixed", "documents": [1, {"a": 1}]})", "", nullptr,
       "document 0 is not a JSON object"},
      {"a null among the documents", R"({"collection": "p.null", "documents": [{"a": 1}, null]})", "", nullptr,
       "document 1 is not a JSON object"},
      {"a null document", R"({"collection": "p.null1", "documents": null, "document": null})", "", nullptr,
       "document 0 is not a JSON object"},
      {"not JSON", R"({"collection": "p.bad", "documents": [{)", "", nullptr, invalid},
      {"a collection that is no string", R"({"collection": 5, "document": {}})", "", nullptr, invalid},
      {"documents that are no list", R"({"collection": "p.obj", "documents": {"a": 1}})", "", nullptr, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Post("/api/doc/put", c.body);
    EXPECT_EQ(r.status, 200);
    json got = testing::LiveApi::JSON(r);
    if (!c.error.empty()) {
      EXPECT_EQ(got, (json{{"error", c.error}}));
      continue;
    }
    if (c.ids == "*") {
      ASSERT_EQ(got["ids"].size(), 1u) << r.body;
      EXPECT_TRUE(IsNewID(got["ids"][0])) << r.body;
    } else {
      EXPECT_EQ(got, (json{{"ids", c.ids}})) << r.body;
    }
    if (!c.collection.empty()) {
      EXPECT_TRUE(Stored(c.collection));
    }
  }
  for (const char* never : {"p.mixed", "p.null", "p.null1"}) EXPECT_FALSE(Stored(never)) << never;
}

TEST_F(DocRoutes, PutOverTheLimitIsRefusedWhole) {
  std::string body = R"({"collection": "p.big", "document": {"t": ")";
  body.resize((std::size_t{256} << 20) + 1 - 3, 'x');
  body += "\"}}";
  ASSERT_EQ(body.size(), (std::size_t{256} << 20) + 1);
  auto r = api_->Post("/api/doc/put", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::LiveApi::JSON(r), (json{{"error", "invalid JSON body (or larger than the 268435456-byte limit)"}}));
  EXPECT_FALSE(Stored("p.big"));
}

TEST_F(DocRoutes, PublishSeesTheDocumentsBeforeAndAfterTheWrite) {
  std::vector<std::pair<bool, json>> seen;
  api_->UI().Publish = [&](const std::string& coll, const json& docs, bool after) {
    EXPECT_EQ(coll, "p.pub");
    seen.emplace_back(after, docs);
  };
  auto r = api_->Post("/api/doc/put", R"({"collection": "p.pub", "documents": [{"_id": "a", "n": 1}, {"n": 2}]})");
  api_->UI().Publish = nullptr;
  json ids = testing::LiveApi::JSON(r)["ids"];
  ASSERT_EQ(ids.size(), 2u) << r.body;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].first);
  EXPECT_EQ(seen[0].second, (json{{{"_id", "a"}, {"n", 1}}, {{"n", 2}}}));
  EXPECT_TRUE(seen[1].first);
  EXPECT_EQ(seen[1].second[1]["_id"], ids[1]);
  EXPECT_TRUE(seen[1].second[1]["_ts"].is_number_integer());
}

}  // namespace
}  // namespace kestrune::ui
