// The agent memory routes over a real library, with a loopback embedding
// server whose vectors follow the words of the text.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/lake/write/docput.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/testing/stub_embedder.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"
#include "engine/ui/testing/live_api.h"
#include "tests/support/scoped_env.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zelt::testkit::RawReply;

// Runs the routes over HTTP against a live server. The log is read back through its own route, so
// a test sees what a client would see.
class MemoryRoutes : public ::testing::Test {
 protected:
  // Expects 200 by default even for replies that carry an error, because failed operations answer
  // 200. Tests of those look at the "error" key.
  json Post(const std::string& path, const json& body, int status = 200) {
    const RawReply r = api_.Post(path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << body.dump() << ": " << r.body;
    return testing::LiveApi::JSON(r);
  }
  std::string Remember(const json& body) {
    const json r = Post("/api/doc/remember", body);
    EXPECT_TRUE(r.contains("id")) << r.dump();
    // Yields "" when the reply has no id, so the test goes on after the failed expectation instead
    // of throwing.
    return r.value("id", "");
  }
  // Newest entry first: index 0 is the latest operation. The value is null before the first one.
  json Events() { return testing::LiveApi::JSON(api_.Get("/api/memory"))["events"]; }

  // Whether the reply's tokens is the estimate of the reply without it.
  static void ExpectTokens(const RawReply& r) {
    const std::string& body = r.body;
    // Relies on tokens being the last key of the reply. Cutting there and closing the brace
    // rebuilds the exact text the estimate was made from, so a key sorted after it would break
    // this check.
    const auto at = body.rfind(",\"tokens\":");
    ASSERT_NE(at, std::string::npos) << body;
    const std::string without = body.substr(0, at) + "}";
    EXPECT_EQ(testing::LiveApi::JSON(r)["tokens"], (without.size() + 3) / 4) << body;
  }

  // Declared before api_, so it is up before the server starts and outlives it. It is optional so
  // that a test can drop it midway and go on without an embedder.
  std::optional<lake::testing::StubEmbedder> stub_{std::in_place};
  testing::LiveApi api_;
};

TEST_F(MemoryRoutes, RememberStoresOneDocumentPerText) {
  const std::string a = Remember({{"collection", "mem"}, {"text", "apple pie"}});
  // Repeating a text without an id gives the same id again, so it does not add a document.
  EXPECT_EQ(Remember({{"collection", "mem"}, {"text", "apple pie"}}), a);
  EXPECT_THAT(a, ::testing::MatchesRegex("m[0-9a-f]{16}"));
  // The agent is given only inside meta, which exercises the fallback checked on the log entry
  // below.
  const std::string b = Remember({{"collection", "mem"}, {"text", "banana"}, {"meta", {{"agent", "scout"}}}});
  EXPECT_NE(a, b);
  EXPECT_EQ(Remember({{"collection", "mem"}, {"text", "cherry"}, {"id", "given"}}), "given");
  // Four calls so far, but three documents: apple pie, banana and cherry.
  EXPECT_EQ(Post("/api/doc/count", {{"collection", "mem"}})["count"], 3);

  // Into a cursor collection it is accepted.
  Remember({{"collection", "pipelines.cursors"}, {"text", "apple"}});

  const json events = Events();
  // The log counts calls, not documents: the repeated text and the cursor collection have entries
  // too, four plus one.
  ASSERT_EQ(events.size(), 5u);
  // Five entries put the banana call in the middle, at index 2.
  EXPECT_EQ(events[2]["op"], "remember");
  EXPECT_EQ(events[2]["via"], "http");
  EXPECT_EQ(events[2]["agent"], "scout");
  EXPECT_EQ(events[2]["tokens"], (6 + 3) / 4);
  EXPECT_EQ(events[2]["node"], "box");
}

TEST_F(MemoryRoutes, RefusalsAndFailures) {
  struct Case {
    std::string path;
    // Kept as raw text, not as a JSON value, so that a malformed body can be sent too: one
    // remember case lacks its closing brace and is treated as {}.
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/doc/remember", R"({"text": "x"})", 400, "collection and text required"},
      {"/api/doc/remember", R"({"collection": "mem", "text": ""})", 400, "collection and text required"},
      {"/api/doc/remember", R"({"collection": 5, "text": "x"})", 400, "collection and text required"},
      {"/api/doc/remember", R"({"collection": "_lirso_notebooks", "text": "x"})", 400, "collection and text required"},
      {"/api/doc/remember", R"({"collection": "main._kafka_offsets", "text": "x"})", 400, "collection and text required"},
      {"/api/doc/remember", R"({"collection": "_lirso_filters.collection", "text": "x"})", 400,
       "collection and text required"},
      {"/api/doc/remember", R"({"collection": "mem", "text": "x")", 400, "collection and text required"},
      {"/api/doc/recall", R"({"collection": "mem"})", 400, "collection and text required"},
      {"/api/doc/recall", R"({"collection": "mem", "text": "apple", "scatter": true})", 400,
       "this node cannot scatter (no serve loop)"},
      {"/api/doc/links", R"({"collection": "mem", "source": ""})", 400, "collection and source required"},
  };
  for (const Case& c : cases) {
    const RawReply r = api_.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(testing::LiveApi::JSON(r)["error"], c.error) << c.body;
  }
  // The embedder answers with status 200 but an error body, which must still count as a failure
  // and reach the client with the "embedder: " prefix.
  stub_->SetAnswer([](const json&) { return base::http::Response::Json(200, R"({"error": "no model"})"); });
  EXPECT_EQ(Post("/api/doc/remember", {{"collection", "mem"}, {"text", "x"}})["error"], "embedder: no model");
  EXPECT_EQ(Post("/api/doc/recall", {{"collection", "mem"}, {"text", "x"}})["error"], "embedder: no model");
  // A failed operation records nothing.
  EXPECT_TRUE(Events().is_null());

  stub_.reset();
  {
    // The variable is unset as well, so that a value from the surrounding environment cannot
    // supply an embedder. No RemoteRecall hook is set, so the error comes from the local path.
    zelt::testkit::ScopedEnv none("LIRSO_EMBEDDER", std::nullopt);
    EXPECT_THAT(Post("/api/doc/recall", {{"collection", "mem"}, {"text", "x"}})["error"].get<std::string>(),
                ::testing::StartsWith("no embedder on this node"));
  }
}

TEST_F(MemoryRoutes, RecallPreviewsExactHitsFirst) {
  // 706 bytes, longer than the 600 shown by default, so the cut is visible.
  const std::string longText = "apple " + std::string(700, 'a');
  Remember({{"collection", "longs"}, {"text", longText}});
  Remember({{"collection", "mem"}, {"text", "apple pie"}, {"id", "pie"}});
  Remember({{"collection", "mem"}, {"text", "banana, see ABC-42"}, {"id", "ticket"}});
  // Brings "mem" to seven documents, more than the default of five, so a limit that was not
  // applied would show.
  for (int i = 0; i < 5; ++i) Remember({{"collection", "mem"}, {"text", "cherry " + std::to_string(i)}});

  // The two words pull apart: "apple" matches pie by vector, while "ABC-42" is found in ticket by
  // its text.
  RawReply r = api_.Post("/api/doc/recall", json{{"collection", "mem"}, {"text", "apple ABC-42"}, {"k", 2},
                                                 {"agent", "scout"}}
                                                .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectTokens(r);
  json reply = testing::LiveApi::JSON(r);
  ASSERT_EQ(reply["documents"].size(), 2u) << r.body;
  const json first = reply["documents"][0];
  EXPECT_EQ(first["_id"], "ticket");
  EXPECT_EQ(first["match"], "exact");
  EXPECT_FALSE(first.contains("emb"));
  // The exact hit comes first although its similarity is near zero, so the rows are not ordered by
  // similarity alone.
  EXPECT_LT(first["similarity"].get<double>(), 0.1);
  EXPECT_FALSE(reply["documents"][1].contains("match"));
  EXPECT_EQ(reply["documents"][1]["similarity"], 1);
  EXPECT_TRUE(reply["embedMs"].is_number());
  EXPECT_TRUE(reply["queryMs"].is_number());

  // Preview lengths: 600 by default, the whole text for a negative maxChars.
  const struct {
    // A null here means the key is left out of the request.
    json maxChars;
    std::size_t shown;
  } previews[] = {{json(), 600}, {0, 600}, {10, 10}, {-1, longText.size()}};
  for (const auto& [maxChars, shown] : previews) {
    json body = {{"collection", "longs"}, {"text", "apple"}};
    if (!maxChars.is_null()) body["maxChars"] = maxChars;
    reply = Post("/api/doc/recall", body);
    ASSERT_EQ(reply["documents"].size(), 1u) << reply.dump();
    const json doc = reply["documents"][0];
    // textLen gives the full 706 even when the preview is cut.
    EXPECT_EQ(doc["textLen"], longText.size());
    const std::string text = doc["text"];
    // The ellipsis follows a cut text and is not counted in `shown`; an uncut text has none.
    EXPECT_EQ(text, shown == longText.size() ? longText : longText.substr(0, shown) + "…") << maxChars;
  }

  // A k of 0 falls back to five, out of seven documents.
  reply = Post("/api/doc/recall", {{"collection", "mem"}, {"text", "cherry"}, {"k", 0}});
  EXPECT_EQ(reply["documents"].size(), 5u);

  const json events = Events();
  // With the newest first, the eight remembers fill the last eight places and the first recall
  // sits just before them. The five later recalls come ahead of it.
  const json recall = events[events.size() - 8 - 1];  // the first recall, after eight remembers
  EXPECT_EQ(recall["op"], "recall");
  EXPECT_EQ(recall["agent"], "scout");
  EXPECT_EQ(recall["results"], 2);
  EXPECT_EQ(recall["text"], "apple ABC-42");
  EXPECT_FALSE(recall.contains("answeredBy"));
  EXPECT_GT(recall["tokens"].get<int>(), 0);
}

TEST_F(MemoryRoutes, RecallThroughTheHooks) {
  ServerOptions opts;
  ServerHooks hooks;
  // The fake checks its own arguments and returns an error on a mismatch, which then shows up as a
  // reply without documents. The "emb" key proves that the query was embedded before the hook was
  // called.
  hooks.ScatterDocFind = [](const std::string& coll, const json& filter, int k) -> base::Result<ScatterResult> {
    if (coll != "mem" || !filter.contains("emb") || k != 3) return base::Errorf("unexpected call");
    return ScatterResult{.hits = {{R"({"_id":"s1","text":"from afar","emb":[1]})", 0.25, 7}},
                         .asked = {"north", "south"}};
  };
  api_.Serve(opts, hooks);
  RawReply r = api_.Post("/api/doc/recall", R"({"collection":"mem","text":"apple","k":3,"scatter":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectTokens(r);
  json reply = testing::LiveApi::JSON(r);
  // Similarity is one minus the distance, 1 - 0.25 = 0.75. The embedding is left out, and textLen
  // is the 9 bytes of "from afar".
  EXPECT_EQ(reply["documents"], json::parse(R"([{"_id":"s1","similarity":0.75,"text":"from afar","textLen":9}])"));
  EXPECT_EQ(reply["scatter"], json::parse(R"({"shards":2,"nodes":["north","south"]})"));
  EXPECT_EQ(Events()[0]["answeredBy"], "scatter/2");

  // A collection held only in part goes to a node that holds it all.
  repo::TableEntry far;
  far.Name = lake::CollectionName("far");
  far.Members = {std::string(64, 'e')};
  ASSERT_TRUE(api_.Repo().Files().CommitTables({far}));
  // No RemoteDocFind hook is set yet, so the local error comes back alone.
  reply = Post("/api/doc/recall", {{"collection", "far"}, {"text", "apple"}});
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("needs every member local"));
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::Not(HasSubstr("remote")));
  hooks.RemoteDocFind = [](const std::string&, const json&, std::int64_t limit,
                        bool countOnly) -> base::Result<RemoteFind> {
    // The limit of 5 is the default k, since the request names none.
    if (limit != 5 || countOnly) return base::Errorf("unexpected call");
    return RemoteFind{.documents = R"([{"_id":"r1","emb":[1,2]}])", .distances = "[0.5]", .node = "west"};
  };
  api_.Serve(opts, hooks);
  reply = Post("/api/doc/recall", {{"collection", "far"}, {"text", "apple"}});
  // This document has no text, so the row has neither text nor textLen.
  EXPECT_EQ(reply["documents"], json::parse(R"([{"_id":"r1","similarity":0.5}])")) << reply.dump();
  EXPECT_EQ(reply["answeredBy"], "west");
  EXPECT_EQ(Events()[0]["answeredBy"], "west");
  hooks.RemoteDocFind = [](const std::string&, const json&, std::int64_t, bool) -> base::Result<RemoteFind> {
    return base::Errorf("west is down");
  };
  api_.Serve(opts, hooks);
  reply = Post("/api/doc/recall", {{"collection", "far"}, {"text", "apple"}});
  // The reply joins the end of the local error with the remote one.
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::EndsWith("…); remote: west is down"));

  // Without an embedder here, the whole recall is forwarded.
  stub_.reset();
  hooks.RemoteRecall = [](const std::string& coll, const std::string& text, int k, int maxChars, bool scatter,
                       const std::string& agent) -> base::Result<RemoteRecallResult> {
    // Shows what is forwarded: k already replaced by its default of 5, and maxChars passed on as
    // the -1 that was sent.
    if (coll != "mem" || text != "apple" || k != 5 || maxChars != -1 || scatter || agent != "scout") {
      return base::Errorf("unexpected call");
    }
    return RemoteRecallResult{.documents = R"([{"_id":"f1"}])", .node = "east", .embedMs = 4, .queryMs = 6};
  };
  api_.Serve(opts, hooks);
  r = api_.Post("/api/doc/recall", R"({"collection":"mem","text":"apple","maxChars":-1,"agent":"scout"})");
  ExpectTokens(r);
  reply = testing::LiveApi::JSON(r);
  // Forwarded documents are passed through as they came, without another preview step, so no
  // similarity is added.
  EXPECT_EQ(reply["documents"], json::parse(R"([{"_id":"f1"}])"));
  EXPECT_EQ(reply["answeredBy"], "east");
  EXPECT_EQ(reply["embeddedBy"], "east");
  EXPECT_EQ(reply["embedMs"], 4);
  const json fwd = Events()[0];
  EXPECT_EQ(fwd["answeredBy"], "east (fwd)");
  // The log holds the sum of the two reported times, 4 + 6, not a time measured here.
  EXPECT_EQ(fwd["tookMs"], 10);
  EXPECT_EQ(fwd["results"], 1);
}

TEST_F(MemoryRoutes, LinksBetweenNotes) {
  // The first note links to a twice and to itself once, to show that duplicates and self-links are
  // dropped. There is no note b, so that link has no target to quote.
  ASSERT_TRUE(lake::DocPut(api_.Repo(), "notes", json::parse(R"([
    {"_id": "self#00", "source": "self", "text": "[[a]] then [[b]], [[self]] and [[a]]"},
    {"_id": "a#00", "source": "a", "text": "a is linked from [[self]]"}
  ])")));
  RawReply r = api_.Post("/api/doc/links", R"({"collection":"notes","source":"self","agent":"scout"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectTokens(r);
  const json reply = testing::LiveApi::JSON(r);
  // Compared as text because parsing would lose the key order, which is part of what is checked.
  EXPECT_EQ(r.body.substr(0, r.body.find(",\"tokens\"")),
            R"({"backlinks":[{"name":"a","hook":"a is linked from [[self]]"}],)"
            R"("links":[{"name":"a","hook":"a is linked from [[self]]"},{"name":"b"}])");
  const json event = Events()[0];
  EXPECT_EQ(event["op"], "links");
  EXPECT_EQ(event["text"], "self");
  // Two outgoing links, a and b, plus one backlink from a.
  EXPECT_EQ(event["results"], 3);
  EXPECT_EQ(event["agent"], "scout");

  // A source that no note has is not an error; both lists are null.
  r = api_.Post("/api/doc/links", R"({"collection":"notes","source":"lonely"})");
  EXPECT_EQ(r.body.substr(0, r.body.find(",\"tokens\"")), R"({"backlinks":null,"links":null)");
}

TEST_F(MemoryRoutes, ActivityIsNullUntilTheFirstOperation) {
  const RawReply r = api_.Get("/api/memory");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, which pins null rather than [] or a missing key.
  EXPECT_EQ(r.body, R"({"events":null})");
  Remember({{"collection", "mem"}, {"text", "apple"}});
  const json events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["op"], "remember");
  EXPECT_EQ(events[0]["via"], "http");
  EXPECT_EQ(events[0]["collection"], "mem");
}

}  // namespace
}  // namespace kestrune::ui
