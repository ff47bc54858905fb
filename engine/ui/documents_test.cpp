// The document routes over a real library.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/lake/write/compact.h"
#include "engine/lake/tables/members.h"
#include "engine/ui/testing/live_api.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;

// One live API serves the whole suite, so collections outlast the test that wrote them. Each test
// therefore uses collection names of its own, and a test that installs hooks has to take them out
// again.
class DocRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new testing::LiveApi(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  // Asks the catalog directly, not through a route. A catalog that cannot be read also counts as
  // not stored.
  static bool Stored(const std::string& collection) {
    auto names = api_->Repo().Catalog().CollectionNames();
    return names && std::find(names->begin(), names->end(), collection) != names->end();
  }
  static testing::LiveApi* api_;
};
testing::LiveApi* DocRoutes::api_ = nullptr;

// Matches the form of a generated id: 24 hexadecimal digits, letters in lower case. It tells a new
// id from one the client supplied, such as "q-1".
bool IsNewID(const json& id) {
  if (!id.is_string()) return false;
  const auto s = id.get<std::string>();
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// Each row is one put request. Accepted or refused, the status is 200, and the difference lies in
// whether the reply holds "ids" or "error".
TEST_F(DocRoutes, PutAnswersOneIdPerDocumentOrRefusesTheWholeBody) {
  // The limit is 256 x 1024 x 1024 = 268435456 bytes. Malformed bodies share this message with
  // oversized ones, so it turns up in several rows that are quite short.
  const std::string invalid = "invalid JSON body (or larger than the 268435456-byte limit)";
  struct Case {
    std::string name;
    std::string body;
    std::string collection;  // stored afterwards, unless empty
    json ids;                // the ids wanted; "*" for one new id
    // When this is set, the whole reply must be just this error, and `ids` and `collection` are
    // not looked at.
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
      // Refused rows stop here; the collections they must not create are checked after the loop.
      continue;
    }
    // A generated id cannot be predicted, so only its number and its form are checked.
    if (c.ids == "*") {
      ASSERT_EQ(got["ids"].size(), 1u) << r.body;
      EXPECT_TRUE(IsNewID(got["ids"][0])) << r.body;
    } else {
      // Compared as a list, so the ids must also come back in the order of the documents.
      EXPECT_EQ(got, (json{{"ids", c.ids}})) << r.body;
    }
    if (!c.collection.empty()) {
      EXPECT_TRUE(Stored(c.collection));
    }
  }
  // In "p.mixed" the good document follows the bad one, in "p.null" it comes before. Neither may
  // be stored, which shows that all documents are checked before the first is written.
  for (const char* never : {"p.mixed", "p.null", "p.null1"}) EXPECT_FALSE(Stored(never)) << never;
}

TEST_F(DocRoutes, PutOverTheLimitIsRefusedWhole) {
  // The opening of a well-formed body, cut off inside the string value, so that padding can
  // follow.
  std::string body = R"({"collection": "p.big", "document": {"t": ")";
  // Pads to three bytes short of the limit plus one; the closing quote and two braces added next
  // bring it to exactly one byte over. The body stays valid JSON, so its size is the only reason
  // to refuse it.
  body.resize((std::size_t{256} << 20) + 1 - 3, 'x');
  body += "\"}}";
  ASSERT_EQ(body.size(), (std::size_t{256} << 20) + 1);
  // The body is moved, as a copy would take another 256 MiB; it must not be used after this line.
  auto r = api_->PostLarge("/api/doc/put", std::move(body));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body, nullptr, false),
            (json{{"error", "invalid JSON body (or larger than the 268435456-byte limit)"}}));
  EXPECT_FALSE(Stored("p.big"));
}

TEST_F(DocRoutes, PublishSeesTheDocumentsBeforeAndAfterTheWrite) {
  ServerOptions opts;
  ServerHooks hooks;
  // One entry per call of the hook: the flag that says whether the write is done, and the
  // documents as they were at that moment.
  std::vector<std::pair<bool, json>> seen;
  hooks.Publish = [&](const std::string& coll, const json& docs, bool after) {
    EXPECT_EQ(coll, "p.pub");
    seen.emplace_back(after, docs);
  };
  api_->Serve(opts, hooks);
  auto r = api_->Post("/api/doc/put", R"({"collection": "p.pub", "documents": [{"_id": "a", "n": 1}, {"n": 2}]})");
  // The API outlives this test while the hook refers to the local `seen`, so the hook is taken out
  // before any ASSERT below can return early.
  hooks.Publish = nullptr;
  api_->Serve(opts, hooks);
  json ids = testing::LiveApi::JSON(r)["ids"];
  ASSERT_EQ(ids.size(), 2u) << r.body;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].first);
  // Before the write the second document still has no _id; only the client's own "a" is there.
  EXPECT_EQ(seen[0].second, (json{{{"_id", "a"}, {"n", 1}}, {{"n", 2}}}));
  EXPECT_TRUE(seen[1].first);
  // The copies published afterwards carry the same generated id the client was told, and the time
  // of the write.
  EXPECT_EQ(seen[1].second[1]["_id"], ids[1]);
  EXPECT_TRUE(seen[1].second[1]["_ts"].is_number_integer());
}

// Writes three documents, then "b" again. The rows run in order against this one collection, so
// those that delete come last and decide what later rows find.
TEST_F(DocRoutes, ReadsSeeTheNewestLiveDocuments) {
  auto put = api_->Post("/api/doc/put", R"({"collection": "r.docs", "documents": [
      {"_id": "a", "k": 1}, {"_id": "b", "k": 1}, {"_id": "c", "k": 2}]})");
  ASSERT_EQ(testing::LiveApi::JSON(put)["ids"].size(), 3u) << put.body;
  // The second write of "b" replaces the first for readers: three documents stay live, two of them
  // with k = 1.
  ASSERT_TRUE(testing::LiveApi::JSON(api_->Post("/api/doc/put", R"({"collection": "r.docs",
      "document": {"_id": "b", "k": 1, "v": 2}})")).contains("ids"));
  // Returns 99 when "documents" is not an array. No row expects that many, so such a reply fails
  // the comparison.
  auto count = [](const json& reply) { return reply["documents"].is_array() ? reply["documents"].size() : 99u; };
  struct Case {
    std::string name, route, body;
    std::function<void(const json&)> check;
  } cases[] = {
      {"find without a limit", "find", R"({"collection": "r.docs", "limit": 0})",
       [&](const json& r) { EXPECT_EQ(count(r), 3u) << r; }},
      {"find with a filter", "find", R"({"collection": "r.docs", "filter": {"k": 1}})",
       [&](const json& r) { EXPECT_EQ(count(r), 2u) << r; }},
      {"a filter that is no object matches all", "find", R"({"collection": "r.docs", "filter": "k"})",
       [&](const json& r) { EXPECT_EQ(count(r), 3u) << r; }},
      {"find by id, the newest version", "find", R"({"collection": "r.docs", "filter": {"_id": "b"}, "limit": 1})",
       [](const json& r) { EXPECT_EQ(r, (json{{"documents", {{{"_id", "b"}, {"k", 1}, {"v", 2}}}}})); }},
      {"find with a limit", "find", R"({"collection": "r.docs", "limit": 1.9})",
       [&](const json& r) { EXPECT_EQ(count(r), 1u) << r; }},
      {"find where nothing was written", "find", R"({"collection": "r.none"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"documents", json::array()}})); }},
      {"count", "count", R"({"collection": "r.docs", "filter": {"k": 1}})",
       [](const json& r) { EXPECT_EQ(r, (json{{"count", 2}})); }},
      {"count where nothing was written", "count", R"({"collection": "r.none"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"count", 0}})); }},
      {"an unreadable body is an empty one", "count", "{", [](const json& r) { EXPECT_TRUE(r.contains("count")) << r; }},
      {"sample", "sample", R"({"collection": "r.docs"})",
       [&](const json& r) {
         // Every member file was written by this node, so the number held here equals the total.
         EXPECT_EQ(count(r), 3u) << r;
         EXPECT_EQ(r["local"], r["members"]);
         EXPECT_GE(r["members"], 1);
       }},
      {"find reads a reserved collection", "find", R"({"collection": "_kafka_offsets"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"documents", json::array()}})); }},
      {"delete refuses a reserved collection", "delete", R"({"collection": "_lirso_filters"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"error", "\"_lirso_filters\" is reserved"}})); }},
      {"delete with a filter", "delete", R"({"collection": "r.docs", "filter": {"k": 1}})",
       [](const json& r) { EXPECT_EQ(r, (json{{"deleted", 2}})); }},
      {"what is left", "count", R"({"collection": "r.docs"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"count", 1}})); }},
      {"delete without a filter", "delete", R"({"collection": "r.docs", "filter": 3})",
       [](const json& r) { EXPECT_EQ(r, (json{{"deleted", 1}})); }},
      {"nothing is left", "find", R"({"collection": "r.docs"})",
       [](const json& r) { EXPECT_EQ(r, (json{{"documents", json::array()}})); }},
  };
  // The order matters toward the end: deleting k = 1 removes "a" and "b", the count then finds
  // only "c", and the delete whose filter is no object removes that one as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Post("/api/doc/" + c.route, c.body);
    // Holds for the refused delete and the unreadable body too, since those routes report errors
    // inside the reply.
    EXPECT_EQ(r.status, 200);
    c.check(testing::LiveApi::JSON(r));
  }
}

// Three documents in two groups: "x" sums to 1 + 2 = 3 and "y" to 5. The rows only read, so they
// do not depend on each other.
TEST_F(DocRoutes, AggregateRunsThePipelineAndRefusesAnUnreadableBody) {
  auto put = api_->Post("/api/doc/put", R"({"collection": "r.agg", "documents": [
      {"_id": "a", "k": "x", "n": 1}, {"_id": "b", "k": "x", "n": 2}, {"_id": "c", "k": "y", "n": 5}]})");
  ASSERT_EQ(testing::LiveApi::JSON(put)["ids"].size(), 3u) << put.body;
  struct Case {
    std::string name, body;
    int status;
    // Null means there is no exact reply to compare. With status 200 all three documents must come
    // back; with 400 there must be some error text, whose wording is left open.
    json want;
  } cases[] = {
      {"group and sort", R"({"collection": "r.agg", "pipeline": [{"$group": {"_id": "$k", "s": {"$sum": "$n"}}},
                                                                  {"$sort": {"_id": 1}}]})",
       200, {{"documents", {{{"_id", "x"}, {"s", 3}}, {{"_id", "y"}, {"s", 5}}}}}},
      {"stages that are no objects are dropped", R"({"collection": "r.agg", "pipeline": [3, {"$match": {"_id": "c"}},
                                                                                          "x", {"$project": {"n": 1}}]})",
       200, {{"documents", {{{"_id", "c"}, {"n", 5}}}}}},
      {"a pipeline that is no list is empty", R"({"collection": "r.agg", "pipeline": {"$match": {}}})", 200, nullptr},
      {"a stage the compiler does not know", R"({"collection": "r.agg", "pipeline": [{"$out": "z"}]})", 200,
       {{"error", "Unrecognized pipeline stage name: '$out'"}}},
      {"an unreadable body", "{", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Post("/api/doc/aggregate", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json got = testing::LiveApi::JSON(r);
    if (!c.want.is_null()) {
      EXPECT_EQ(got, c.want);
    } else if (c.status == 200) {
      // An empty pipeline passes everything through, hence the three documents.
      EXPECT_EQ(got["documents"].size(), 3u) << got;
    } else {
      EXPECT_FALSE(got.value("error", "").empty()) << got;
    }
  }
}

// The rows build on each other: the update changes what the find sees, and the indexes made in one
// row are listed and then dropped in later ones. Moving or removing a row can break those after
// it.
TEST_F(DocRoutes, UpdateAndIndexRoutes) {
  auto put = api_->Post("/api/doc/put", R"({"collection": "r.upd", "documents": [
      {"_id": "a", "k": 1, "n": 1}, {"_id": "b", "k": 1, "n": 2}]})");
  ASSERT_EQ(testing::LiveApi::JSON(put)["ids"].size(), 2u) << put.body;
  // Written out again here, so that a change to the route's message has to be made in the test as
  // well.
  const std::string refusal =
      "createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, "
      "expireAfterSeconds?, weights?}";
  struct Case {
    std::string name, route, body;
    std::function<void(const json&)> check;
  } cases[] = {
      {"an update of every match", "update",
       R"({"collection": "r.upd", "filter": {"k": 1}, "update": {"$inc": {"n": 10}}, "multi": true})",
       [](const json& r) { EXPECT_EQ(r, (json{{"matched", 2}, {"modified", 2}, {"upsertedId", nullptr}})); }},
      {"the update is seen", "find", R"({"collection": "r.upd", "filter": {"n": {"$gt": 10}}})",
       [](const json& r) { EXPECT_EQ(r["documents"].size(), 2u) << r; }},
      {"an upsert names the new document", "update",
       R"({"collection": "r.upd", "filter": {"k": 9}, "update": {"$set": {"n": 0}}, "upsert": true})",
       [](const json& r) {
         // Nothing has k = 9, so no document matches and a new one is made. The filter names no
         // _id, hence a generated one.
         EXPECT_EQ(r["matched"], 0);
         EXPECT_TRUE(IsNewID(r["upsertedId"])) << r;
       }},
      {"an update needs its document", "update", R"({"collection": "r.upd", "update": [1]})",
       [](const json& r) { EXPECT_EQ(r, (json{{"error", "update document required"}})); }},
      {"an update of a reserved collection", "update", R"({"collection": "_lirso_filters", "update": {}})",
       [](const json& r) { EXPECT_EQ(r, (json{{"error", "\"_lirso_filters\" is reserved"}})); }},
      {"an index in the client's key order, keys in any case", "createIndexes",
       R"({"collection": "r.upd", "Indexes": [{"KEY": {"n": 1, "k": -1}}, {"key": {"k": 1}, "name": "kk"}]})",
       [](const json& r) {
         EXPECT_EQ(r["ok"], 1) << r;
         // An ASSERT inside a lambda leaves only the lambda: the indexing below it is skipped, and
         // the table goes on with its next row.
         ASSERT_EQ(r["indexes"].size(), 2u) << r;
         // The default name follows the order of the key fields. The client wrote n before k; had
         // the keys been sorted on the way, the name would begin with k.
         EXPECT_EQ(r["indexes"][0]["name"], "n_1_k_-1");
         EXPECT_TRUE(r["pendingRewrite"].is_boolean());
       }},
      {"no usable list", "createIndexes", R"({"collection": "r.upd", "indexes": []})",
       [&](const json& r) { EXPECT_EQ(r, (json{{"error", refusal}})); }},
      {"a list of something else", "createIndexes", R"({"collection": "r.upd", "indexes": [3]})",
       [&](const json& r) { EXPECT_EQ(r, (json{{"error", refusal}})); }},
      {"the listing", "listIndexes", R"({"collection": "r.upd"})",
       [](const json& r) {
         // Both indexes made above are still there, the unnamed one and "kk".
         ASSERT_EQ(r["indexes"].size(), 2u) << r;
         EXPECT_EQ(r["members"].is_number(), true);
       }},
      {"a drop by its name", "dropIndex", R"({"collection": "r.upd", "name": "kk"})",
       [](const json& r) {
         // The request gives "name" and no "index", so this goes through the route's fallback.
         // Only the index with the default name is left.
         EXPECT_EQ(r["ok"], 1) << r;
         ASSERT_EQ(r["indexes"].size(), 1u) << r;
         EXPECT_EQ(r["indexes"][0]["name"], "n_1_k_-1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Post("/api/doc/" + c.route, c.body);
    // No row here expects another status, not even the refused ones.
    EXPECT_EQ(r.status, 200);
    c.check(testing::LiveApi::JSON(r));
  }
}

// Stores text with characters the API escapes on output, and keys that are not in sorted order.
TEST_F(DocRoutes, DocumentsComeBackInTheAPIsJSONForm) {
  auto put = api_->Post("/api/doc/put", R"({"collection": "r.esc", "document": {"z": 1, "t": "<a>&\u2028", "_id": "e"}})");
  ASSERT_TRUE(testing::LiveApi::JSON(put).contains("ids")) << put.body;
  auto r = api_->Post("/api/doc/find", R"({"collection": "r.esc"})");
  EXPECT_EQ(r.body, R"({"documents":[{"_id":"e","t":"\u003ca\u003e\u0026\u2028","z":1}]})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
}

// Makes a collection unreadable here by deleting its member files, then follows find and count
// through three states: no hook, a hook that answers and a hook that fails.
TEST_F(DocRoutes, AReadOfACollectionHeldElsewhereAsksTheRemoteHook) {
  ServerOptions opts;
  ServerHooks hooks;
  auto put = api_->Post("/api/doc/put", R"({"collection": "r.far", "document": {"_id": "x"}})");
  ASSERT_TRUE(testing::LiveApi::JSON(put).contains("ids")) << put.body;
  // Only the files go. The collection remains known to the node, so a read fails for lack of data
  // and does not come back empty.
  for (const auto& member : lake::MembersOf(api_->Repo(), "r.far")) {
    std::filesystem::remove(api_->Repo().BlobPath(member).value());
  }
  const std::string find = R"({"collection": "r.far"})";
  // No hook is installed yet, so this yields the plain local error, kept to compare with the later
  // replies.
  auto local = testing::LiveApi::JSON(api_->Post("/api/doc/find", find));
  const std::string why = local.value("error", "");
  // The phrase the routes search for when they decide whether to ask the remote hook. If it
  // changed, the rest of the test would prove nothing, so it stops here.
  ASSERT_NE(why.find("needs every member local"), std::string::npos) << local;

  bool fail = false;
  // Reads `fail` by reference, so flipping the variable changes the answer without serving again.
  hooks.RemoteDocFind = [&](const std::string&, const json&, std::int64_t,
                                 bool) -> base::Result<RemoteFind> {
    if (fail) return base::Errorf("down");
    // The count of 7 differs on purpose from the single document, so a count taken from the list,
    // and not from the field, would show.
    return RemoteFind{.documents = R"([{"_id": "x"}])", .distances = "[]", .count = 7, .node = "peer-1"};
  };
  api_->Serve(opts, hooks);
  EXPECT_EQ(testing::LiveApi::JSON(api_->Post("/api/doc/find", find)),
            (json{{"documents", {{{"_id", "x"}}}}, {"answeredBy", "peer-1"}}));
  EXPECT_EQ(testing::LiveApi::JSON(api_->Post("/api/doc/count", find)), (json{{"count", 7}, {"answeredBy", "peer-1"}}));
  fail = true;
  // Find joins both errors, the local one first.
  EXPECT_EQ(testing::LiveApi::JSON(api_->Post("/api/doc/find", find)), (json{{"error", why + "; remote: down"}}));
  // Count keeps to the local error and does not mention the remote failure.
  EXPECT_EQ(testing::LiveApi::JSON(api_->Post("/api/doc/count", find)).value("error", ""), why);
  // The hook refers to the local `fail`, which is gone after this test, while the API goes on
  // serving the suite.
  hooks.RemoteDocFind = nullptr;
  api_->Serve(opts, hooks);
}

// Compacts a small collection, sends two competing requests while that runs, and then tries bodies
// the route cannot use.
TEST_F(DocRoutes, CompactFoldsAndPrunesOneMaintenanceAtATime) {
  // Three separate puts leave three members, but only two live documents, because the last one
  // replaces "a".
  for (const char* doc : {R"({"_id": "a"})", R"({"_id": "b"})", R"({"_id": "a", "v": 2})"}) {
    auto put = api_->Post("/api/doc/put", std::string(R"({"collection": "k.fold", "document": )") + doc + "}");
    ASSERT_TRUE(testing::LiveApi::JSON(put).contains("ids")) << put.body;
  }

  // While one compaction runs, another and a table offload are turned away.
  const json busy = {{"error", "maintenance already running here; try again when it finishes"}};
  std::vector<json> during;
  // Runs in the middle of the fold, so the requests sent from here arrive while the outer
  // compaction is still going on.
  lake::setFoldHook(api_->Repo(), [&] {
    // Records only once, even if the hook is called again during the fold.
    if (!during.empty()) return;
    during.push_back(testing::LiveApi::JSON(api_->Post("/api/doc/compact", R"({"collection": "k.fold"})")));
    during.push_back(testing::LiveApi::JSON(api_->Post("/api/table/offload", R"({"table": "k.fold"})")));
  });
  auto compacted = api_->Post("/api/doc/compact", R"({"collection": "k.fold"})");
  // Removed as soon as the compaction is over, because it refers to locals of this test and a
  // later fold would call it.
  lake::setFoldHook(api_->Repo(), nullptr);
  EXPECT_EQ(compacted.status, 200);
  // All three members are folded into one and then pruned, which is why a single member is left at
  // the end.
  EXPECT_EQ(testing::LiveApi::JSON(compacted), (json{{"folded", 3}, {"pruned", 3}}));
  EXPECT_EQ(during, (std::vector<json>{busy, busy}));
  auto found = testing::LiveApi::JSON(api_->Post("/api/doc/find", R"({"collection": "k.fold"})"));
  // The two live documents, "a" and "b", survive the pruning of the old files.
  EXPECT_EQ(found["documents"].size(), 2u) << found;
  EXPECT_EQ(lake::MembersOf(api_->Repo(), "k.fold").size(), 1u);

  const std::string refused = "collection required (and not reserved)";
  // An empty, mistyped or reserved name is refused with 400 before any maintenance starts. An
  // ordinary name that does not exist gets further and fails inside the compaction, which is
  // reported with status 200.
  const struct {
    const char* body;
    int status;
    json want;
  } cases[] = {
      {"{}", 400, {{"error", refused}}},
      {R"({"collection": ""})", 400, {{"error", refused}}},
      {R"({"collection": 5})", 400, {{"error", refused}}},
      {R"({"collection": "_lirso_notebooks"})", 400, {{"error", refused}}},
      {R"({"collection": "pipelines.cursors.k"})", 400, {{"error", refused}}},
      {R"({"collection": "k.nowhere"})", 200, {{"error", "unknown collection \"k.nowhere\""}}},
  };
  for (const auto& c : cases) {
    auto r = api_->Post("/api/doc/compact", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(testing::LiveApi::JSON(r), c.want) << c.body;
  }
}

}  // namespace
}  // namespace kestrune::ui
