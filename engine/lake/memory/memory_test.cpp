/*
 * Tests the memory layer: embedding, recall previews, token estimates, identifier tokens, hybrid
 * recall, the activity log and note links. Plain tests cover what needs no store, and the fixture
 * adds a repository and a stub embedder. The stub's vectors have three numbers, raised by the
 * words apple, banana and cherry in that order, so the tests can tell beforehand which texts lie
 * close together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/memory/embed.h"
#include "engine/lake/memory/embed_internal.h"
#include "engine/lake/memory/hybrid.h"
#include "engine/lake/memory/hybrid_internal.h"
#include "engine/lake/memory/memactivity.h"
#include "engine/lake/memory/memlinks.h"
#include "engine/lake/memory/memlinks_internal.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/lake/testing/stub_embedder.h"
#include "engine/util/hex.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelt::testkit::ScopedEnv;

// EmbedText and RecallFilter must both give this message word for word when no embedder is set.
constexpr std::string_view kNoEmbedder =
    "no embedder on this node — run `kestrune embed install` (the built-in one), set LIRSO_EMBEDDER (an "
    "ollama-style /api/embed server), or pass $similar an explicit vector";

TEST(Embed, RequestCarriesModelCutInputAndKeepAlive) {
  testing::StubEmbedder stub;
  {
    // Unset only within this block, to show the default model. The old value is back before the
    // next override begins.
    ScopedEnv model("LIRSO_EMBED_MODEL", std::nullopt);
    EXPECT_TRUE(EmbedderConfigured());
    EXPECT_EQ(embedderModel(), "nomic-embed-text");
  }
  ScopedEnv model("LIRSO_EMBED_MODEL", "tiny-model");
  // 5999 ASCII bytes and a two-byte character: the cut at 6000 keeps the text valid.
  const std::string text = std::string(5999, 'a') + "é" + "tail";
  auto v = EmbedText(text);
  ASSERT_TRUE(v) << v.error().Text();
  // The text holds none of the stub's words, so all three numbers stay at the base of 0.01.
  EXPECT_THAT(*v, ElementsAre(0.01, 0.01, 0.01));
  const auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["model"], "tiny-model");
  EXPECT_EQ(reqs[0]["keep_alive"], "2h");
  // The "é" would fill bytes 6000 and 6001. A cut at 6000 would split it, so it goes as a whole
  // and 5999 bytes remain.
  EXPECT_EQ(reqs[0]["input"], std::string(5999, 'a'));
}

// An "error" in the reply wins even when vectors come with it, and an empty list, an empty vector
// and a missing key all count as no vector.
TEST(Embed, RepliesThatFail) {
  testing::StubEmbedder stub;
  struct Case {
    int status;
    std::string body;
    std::string want;  // the message, or its start when it ends in "*"
  } cases[] = {
      {200, R"({"error": "model not found"})", "embedder: model not found"},
      {500, R"({"error": "overloaded", "embeddings": [[1, 2]]})", "embedder: overloaded"},
      {200, "<html>", "embedder reply unreadable: *"},
      {200, R"({"embeddings": "none"})", "embedder reply unreadable: *"},
      {200, R"({"embeddings": []})", "embedder returned no vector"},
      {200, R"({"embeddings": [[]]})", "embedder returned no vector"},
      {200, R"({})", "embedder returned no vector"},
  };
  for (const Case& c : cases) {
    // The answer refers to c, which lives for one round only. It is replaced at the start of the
    // next round, and once more after the loop, before another request is made.
    stub.SetAnswer([&](const json&) { return base::http::Response::Json(c.status, c.body); });
    auto v = EmbedText("x");
    ASSERT_FALSE(v) << c.body;
    // The rest of such a message is the parser's own wording, so just its start is compared.
    if (c.want.ends_with("*")) {
      EXPECT_THAT(v.error().Text(), StartsWith(c.want.substr(0, c.want.size() - 1))) << c.body;
    } else {
      EXPECT_EQ(v.error().Text(), c.want) << c.body;
    }
  }
  // Any status is read as a reply.
  stub.SetAnswer([](const json&) { return base::http::Response::Json(503, R"({"embeddings": [[0.5]]})"); });
  auto v = EmbedText("x");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_THAT(*v, ElementsAre(0.5));
}

TEST(Embed, WithoutAServer) {
  {
    // Nothing listens on this port: an embedder is configured but cannot be reached, which gives
    // another message than having none.
    ScopedEnv url("LIRSO_EMBEDDER", fmt::format("http://127.0.0.1:{}", zelt::testkit::ClosedPort()));
    auto v = EmbedText("x");
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Text(), StartsWith("embedder: "));
  }
  ScopedEnv url("LIRSO_EMBEDDER", std::nullopt);
  EXPECT_FALSE(EmbedderConfigured());
  auto v = EmbedText("x");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), kNoEmbedder);
  // The filter needs the question's vector, so it fails with the same text as EmbedText.
  auto f = RecallFilter("", "x");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), kNoEmbedder);
}

// A maxChars of 0 cuts at 600 bytes, -1 does not cut and a positive number is the limit itself.
// The vector is left out of the row, and similarity is 1 minus the distance, rounded to three
// places: 0.12345 gives 0.877.
TEST(RecallPreviews, Rows) {
  // One byte over the default limit, so 0 cuts it while 601 leaves it whole.
  const std::string long601(601, 'x');
  // "é" is two bytes: a cut at 5 falls inside the third one.
  const std::string accents = "ééééé";
  struct Case {
    std::string doc;
    std::vector<double> dists;
    int maxChars;
    std::string want;  // the row, or "" when the document is dropped
  } cases[] = {
      {R"({"_id":"a","text":")" + long601 + R"(","emb":[1,2]})", {}, 0,
       R"({"_id":"a","text":")" + std::string(600, 'x') + R"(…","textLen":601})"},
      {R"({"_id":"a","text":")" + long601 + R"("})", {}, -1,
       R"({"_id":"a","text":")" + long601 + R"(","textLen":601})"},
      {R"({"_id":"a","text":")" + long601 + R"("})", {}, 601,
       R"({"_id":"a","text":")" + long601 + R"(","textLen":601})"},
      {R"({"text":")" + accents + R"("})", {}, 5, R"({"text":"éé…","textLen":10})"},
      {R"({"_id":"d","n":1})", {0.12345}, 0, R"({"_id":"d","n":1,"similarity":0.877})"},
      {R"({"_id":"d","text":7})", {0.5}, 0, R"({"_id":"d","similarity":0.5,"text":7})"},
      {"not json", {}, 0, ""},
      {"[1,2]", {}, 0, ""},
  };
  for (const Case& c : cases) {
    auto rows = RecallPreviews({c.doc}, c.dists, c.maxChars);
    // Text that is not JSON, or is JSON but no object, gives no row and no error.
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty()) << c.doc;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.doc;
    // The wanted row is parsed and written again, so only content counts and not the spacing or
    // escapes used in the table.
    EXPECT_EQ(rows[0].dump(), json::parse(c.want).dump()) << c.doc;
    EXPECT_TRUE(base::ValidUTF8(rows[0].dump()));
  }
  // The i-th distance goes with the i-th text, also past a dropped one.
  auto rows = RecallPreviews({R"({"a":1})", "bad", R"({"b":2})"}, {0.1, 0.2, 0.3}, 0);
  ASSERT_EQ(rows.size(), 2u);
  // The third text takes the third distance, 1 - 0.3. Counting only the kept rows would take 0.2
  // and give 0.8.
  EXPECT_EQ(rows[1]["similarity"], 0.7);
}

TEST(EstimateTokensJSON, BytesPlusThreeOverFour) {
  // Integer division rounds up to whole tokens: (9 + 3) / 4 is 3, (14 + 3) / 4 is 4 and (10 + 3) /
  // 4 is 3.
  EXPECT_EQ(EstimateTokensJSON(json::parse(R"({"a":"b"})")), 3);   // 9 bytes
  EXPECT_EQ(EstimateTokensJSON(json::parse(R"({"a":"<"})")), 4);   // "<" is written \u003c: 14 bytes
  EXPECT_EQ(EstimateTokensJSON(json::parse(R"({"a":"bc"})")), 3);  // 10 bytes
  // JSON has no form for NaN, and the estimate is then 0.
  EXPECT_EQ(EstimateTokensJSON(json(std::nan(""))), 0);
}

// In the first case the hex id comes last in the text but second in the result, since all finds of
// one pattern precede those of the next. The other cases set the limits: a repeated token is
// listed once, and a dotted number stops after four parts.
TEST(IdentifierTokens, PatternOrderThenPosition) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"after v2.1.0 ABC-42 broke #17 see 3fa9c2e", {"v2.1.0", "3fa9c2e", "ABC-42", "#17"}},
      {"release 2.171 and 2.171 again", {"2.171"}},
      {"#7 is too short, #07 is not", {"#07"}},
      {"deadbeef0 and DEADBEEF and abc12", {"deadbeef0"}},
      {"xABC-42 AB-1 A-12 ABCDEFGHIJK-1", {"AB-1"}},
      {"1.2.3.4.5", {"1.2.3.4"}},
      {"plain words only", {}},
  };
  for (const Case& c : cases) EXPECT_THAT(IdentifierTokens(c.text), ElementsAreArray(c.want)) << c.text;
}

// Gives each test its own stub embedder next to the store of DeltaTest.
class MemoryTest : public testing::DeltaTest {
 protected:
  void SetUp() override {
    DeltaTest::SetUp();
    // Held in an optional so that it starts after the store is set up and ends, in TearDown,
    // before the store is taken down.
    stub_.emplace();
  }
  void TearDown() override {
    stub_.reset();
    DeltaTest::TearDown();
  }

  // Returns a value, so it cannot use ASSERT, which needs a void function. After a failure it
  // reports and hands back "". The streamed error is evaluated only when the check fails.
  std::string Remembered(const std::string& text, const std::string& id = "", const json& extra = json::object()) {
    auto got = Remember(*repo_, "mem", id, text, extra);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : "";
  }

  json Doc(const std::string& id) {
    auto d = DocGet(*repo_, "mem", id);
    EXPECT_TRUE(d) << d.error().Text();
    return d && !d->empty() ? json::parse(*d) : json();
  }

  std::optional<testing::StubEmbedder> stub_;
};

TEST_F(MemoryTest, RememberStoresTheTextWithItsVector) {
  const std::string id = Remembered("an apple a day");
  // Without an id, the document is named "m" and the first 16 hex digits of the text's SHA-256.
  EXPECT_EQ(id, "m" + util::ToHex(keys::Sha256({"an apple a day"})).substr(0, 16));
  // The same text gives the same id, so the second call lands on the first document and the count
  // stays at 1.
  EXPECT_EQ(Remembered("an apple a day"), id);
  auto n = DocCount(*repo_, "mem", json::object());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);

  const json d = Doc(id);
  EXPECT_EQ(d["text"], "an apple a day");
  EXPECT_EQ(d["emb"], json::parse("[1.01, 0.01, 0.01]"));
  EXPECT_THAT(d["ts"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // The caller's emb, text and _id must lose to the computed vector, the text argument and the id
  // argument, while ts and source are taken over.
  const json extra = {{"emb", {9}}, {"text", "other"}, {"_id", "x"}, {"ts", "2020-01-01T00:00:00Z"}, {"source", "n"}};
  EXPECT_EQ(Remembered("banana bread", "b1", extra), "b1");
  const json b = Doc("b1");
  EXPECT_EQ(b["text"], "banana bread");
  EXPECT_EQ(b["emb"], json::parse("[0.01, 1.01, 0.01]"));
  EXPECT_EQ(b["ts"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(b["source"], "n");

  auto empty = Remember(*repo_, "mem", "", "", json::object());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "nothing to remember");
  // This answer stays in place for the rest of the test. The embedder's error must come through
  // unchanged, with nothing put before it by Remember.
  stub_->SetAnswer([](const json&) { return base::http::Response::Json(200, R"({"error": "down"})"); });
  auto failed = Remember(*repo_, "mem", "", "cherry", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "embedder: down");
}

TEST(RecallFilter, FieldDefaultsToEmb) {
  testing::StubEmbedder stub;
  // An empty field name falls back to "emb", and a given one becomes the key as it stands.
  for (const auto& [field, key] : {std::pair{"", "emb"}, std::pair{"vec", "vec"}}) {
    auto f = RecallFilter(field, "cherry");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(*f, json({{key, {{"$similar", {0.01, 0.01, 1.01}}}}}));
  }
}

TEST_F(MemoryTest, HybridRecallPutsExactHitsFirst) {
  Remembered("apple pie", "pie");
  Remembered("apple crumble", "crumble");
  Remembered("banana split, see ABC-42", "ticket");
  Remembered("cherry tart", "tart");
  // Four more make eight documents in all, which the limits of 8 and the default limit below
  // depend on.
  for (int i = 0; i < 4; ++i) Remembered(fmt::format("cherry {}", i), fmt::format("c{}", i));

  auto plain = HybridRecall(*repo_, "mem", "", "apple", 2);
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_EQ(plain->size(), 2u);
  for (const auto& h : *plain) {
    EXPECT_FALSE(h.Exact);
    // The question and both apple texts get the same vector, so the distance is 0 but for
    // rounding.
    EXPECT_NEAR(h.Dist, 0, 1e-3);
  }
  // Both lie equally near, so their order is left open.
  EXPECT_THAT(std::vector<std::string>({docID((*plain)[0].Doc), docID((*plain)[1].Doc)}),
              ::testing::UnorderedElementsAre("pie", "crumble"));

  // The ticket is far from the question's vector but named in it.
  auto hybrid = HybridRecall(*repo_, "mem", "emb", "apple ABC-42", 3);
  ASSERT_TRUE(hybrid) << hybrid.error().Text();
  ASSERT_EQ(hybrid->size(), 3u);
  EXPECT_EQ(docID((*hybrid)[0].Doc), "ticket");
  EXPECT_TRUE((*hybrid)[0].Exact);
  // An exact hit still carries its real distance, here that between an apple and a banana vector.
  EXPECT_GT((*hybrid)[0].Dist, 0.3);
  EXPECT_FALSE((*hybrid)[1].Exact);
  EXPECT_FALSE((*hybrid)[2].Exact);

  // Found by both queries: listed once, as exact.
  auto both = HybridRecall(*repo_, "mem", "", "cherry tart ABC-42", 8);
  ASSERT_TRUE(both) << both.error().Text();
  std::vector<std::string> ids;
  for (const auto& h : *both) ids.push_back(docID(h.Doc));
  EXPECT_EQ(ids.front(), "ticket");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "ticket"), 1);

  // Nearest first: the two apples, then the rest.
  auto all = HybridRecall(*repo_, "mem", "", "apple", 8);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 8u);
  EXPECT_NEAR((*all)[1].Dist, 0, 1e-3);
  EXPECT_GT((*all)[2].Dist, 0.5);
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LE((*all)[i - 1].Dist, (*all)[i].Dist);

  // A limit of 0 stands for the default of 5, which is fewer than the eight stored.
  auto dflt = HybridRecall(*repo_, "mem", "", "cherry", 0);
  ASSERT_TRUE(dflt) << dflt.error().Text();
  EXPECT_EQ(dflt->size(), 5u);
}

TEST_F(MemoryTest, HybridRecallEscapesTokensAndReturnsTheFindsFailure) {
  // "v1.2" as a pattern would match "v1x2"; escaped, it matches only itself.
  Remembered("banana v1x2", "near-miss");
  auto hits = HybridRecall(*repo_, "mem", "", "apple v1.2", 1);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  // The one document comes back by similarity alone. Were the "." a wildcard, it would be marked
  // exact.
  EXPECT_FALSE((*hits)[0].Exact);

  // A member held only elsewhere fails the similarity query.
  Seed("far", json::object(), {std::string(64, 'a')});
  auto far = HybridRecall(*repo_, "far", "", "apple 2.1", 1);
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error().Text(), HasSubstr("needs every member local"));
}

TEST_F(MemoryTest, ActivityKeepsTheNewestSixty) {
  // No log file exists yet, which reads as an empty log.
  EXPECT_TRUE(MemoryActivity(*repo_).empty());
  // One more than the log keeps: q1 falls out, and the list runs from q61 down to q2.
  for (int i = 1; i <= 61; ++i) {
    const MemoryOp back = RecordMemoryOp(*repo_, {.Op = "recall", .Text = fmt::format("q{}", i), .Via = "http"});
    EXPECT_GT(back.Ms, 0);
    // The record left Node empty, so it gets the node name of the test store.
    EXPECT_EQ(back.Node, "lib");
  }
  const auto ops = MemoryActivity(*repo_);
  ASSERT_EQ(ops.size(), 60u);
  EXPECT_EQ(ops.front().Text, "q61");
  EXPECT_EQ(ops.back().Text, "q2");

  struct stat st {};
  ASSERT_EQ(stat((repo_->Root() + "/memory-activity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  // The atomic write must not leave its temporary file behind.
  EXPECT_FALSE(base::FileExists(repo_->Root() + "/memory-activity.json.tmp"));
}

TEST_F(MemoryTest, ActivityRecordsCutTextsAndLeavesOutEmptyKeys) {
  // 119 ASCII bytes then "é": the cut at 120 falls inside it.
  const std::string text = std::string(119, 'q') + "é";
  const MemoryOp op = RecordMemoryOp(*repo_, {.Op = "remember", .Text = text, .Node = "elsewhere"});
  EXPECT_EQ(op.Text, std::string(119, 'q') + "…");
  EXPECT_EQ(op.Node, "elsewhere");
  RecordMemoryOp(*repo_, {.Op = "links", .Text = std::string(121, 'x'), .Results = 2});
  // At 121 bytes the text is one over the limit and loses one "x". The newest entry comes first
  // here.
  EXPECT_EQ(MemoryActivity(*repo_)[0].Text, std::string(120, 'x') + "…");

  auto bytes = base::ReadFile(repo_->Root() + "/memory-activity.json");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(base::ValidUTF8(*bytes));
  const json list = json::parse(*bytes);
  ASSERT_EQ(list.size(), 2u);
  // The file itself runs oldest first, so the second recording is at index 1.
  EXPECT_EQ(list[1]["results"], 2);
  EXPECT_FALSE(list[0].contains("tokens"));
  EXPECT_FALSE(list[0].contains("agent"));
  // Keys in the record's order.
  const nlohmann::ordered_json j = op;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ms", "op", "text", "node"));
}

// Four threads with ten records each make 40, below the 60 that are kept. Nothing is trimmed, so a
// smaller count means that one write overwrote another.
TEST_F(MemoryTest, ActivityFromConcurrentRecordersLosesNothing) {
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) RecordMemoryOp(*repo_, {.Op = "recall", .Text = fmt::format("{}-{}", w, i)});
    });
  }
  // Destroying a jthread joins it, so all records are written before the log is read.
  writers.clear();
  EXPECT_EQ(MemoryActivity(*repo_).size(), 40u);
}

TEST_F(MemoryTest, ActivityOfAnUnreadableLogIsEmpty) {
  ASSERT_TRUE(base::WriteFile(repo_->Root() + "/memory-activity.json", "{not json"));
  EXPECT_TRUE(MemoryActivity(*repo_).empty());
  // The broken file does not block recording: it is replaced by a log with this one entry.
  RecordMemoryOp(*repo_, {.Op = "recall"});
  EXPECT_EQ(MemoryActivity(*repo_).size(), 1u);
}

TEST_F(MemoryTest, LinksOutAndIn) {
  // The cut at 200 bytes falls inside the "é", so the expected hook has 199 letters and the "…".
  const std::string longText = std::string(199, 'h') + "é and more";
  // Each document is there for one rule: gamma has no "#00" chunk and so no hook, "loose" has no
  // source to be listed under, and "[[bad name]]" is no link because of its space.
  const json docs = json::parse(R"([
    {"_id": "alpha#00", "source": "alpha", "text": "see [[beta]] and [[gamma]], [[alpha]] and [[beta]] again"},
    {"_id": "alpha#01", "source": "alpha", "text": "also [[a.b]] and [[delta]] [[bad name]]"},
    {"_id": "beta#00", "source": "beta", "text": "beta points back to [[alpha]]"},
    {"_id": "gamma#01", "source": "gamma", "text": "not a first chunk; [[alpha]] twice [[alpha]]"},
    {"_id": "gamma#02", "source": "gamma", "text": "[[alpha]] once more"},
    {"_id": "loose", "text": "no source, [[alpha]]"},
    {"_id": "axb#00", "source": "axb", "text": "[[aXb]]"}
  ])");
  ASSERT_TRUE(DocPut(*repo_, "notes", docs));
  ASSERT_TRUE(DocPut(*repo_, "notes", json::array({{{"_id", "delta#00"}, {"source", "delta"}, {"text", longText}}})));

  auto links = MemoryLinks(*repo_, "notes", "alpha");
  ASSERT_TRUE(links) << links.error().Text();
  const nlohmann::ordered_json out = links->Out;
  // "a.b" is listed although no such note is stored: the outgoing names come from the text alone.
  // The link of alpha to itself is missing, and beta appears once.
  EXPECT_EQ(out.dump(), nlohmann::ordered_json::parse(R"([
    {"name": "a.b"}, {"name": "beta", "hook": "beta points back to [[alpha]]"},
    {"name": "delta", "hook": ")" + std::string(199, 'h') + R"(…"}, {"name": "gamma"}])")
                            .dump());
  const nlohmann::ordered_json in = links->In;
  // Two chunks of gamma link to alpha, one of them twice, and still give one entry.
  EXPECT_EQ(in.dump(), R"([{"name":"beta","hook":"beta points back to [[alpha]]"},{"name":"gamma"}])");

  // A name's "." is no wildcard: nothing links to "a.b" but "aXb" is linked.
  auto ab = MemoryLinks(*repo_, "notes", "a.b");
  ASSERT_TRUE(ab) << ab.error().Text();
  // Only alpha's second chunk holds "[[a.b]]". An unquoted pattern would bring in axb as a second
  // note.
  ASSERT_EQ(ab->In.size(), 1u);
  EXPECT_EQ(ab->In[0].Name, "alpha");

  EXPECT_EQ(memoryHook(*repo_, "notes", "nobody"), "");
  // An unknown collection gives two empty sets, not an error.
  auto none = MemoryLinks(*repo_, "no-such-collection", "alpha");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Out.empty());
  EXPECT_TRUE(none->In.empty());
}

}  // namespace
}  // namespace kestrune::lake
