#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/testing/test_node.h"
#include "internal/store/testing/at.h"
#include "tests/fakes/node/fake_node.h"

namespace zelt::store {
namespace {

using kestrune::fake::FakeNode;
using nlohmann::json;

using testing::At;

Timing Session(std::string id, std::string started = "", std::int64_t total_ms = 0) {
  Timing t;
  t.ScanID = std::move(id);
  if (!started.empty()) t.StartedAt = At(started);
  t.TotalMS = total_ms;
  return t;
}

Record Answer(std::string scan, std::string number, std::string question, std::string answer, std::string at) {
  Record r;
  r.ScanID = std::move(scan);
  r.Number = std::move(number);
  r.Question = std::move(question);
  r.Answer = std::move(answer);
  r.Source = "model";
  r.At = At(at);
  return r;
}

template <typename T>
std::string Err(const base::Result<T>& r) {
  return r ? "<no failure>" : r.error().Text();
}

using kestrune::client::testing::Backend;

// The store on the fake node, or on a real one.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why;
    node_ = kestrune::client::testing::StartNode(GetParam(), &why);
    ASSERT_TRUE(node_) << why;
    auto s = Store::New(" " + node_->URL() + " ", "", "", "", std::chrono::seconds(10));
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }

  json Doc(std::string_view collection, std::string_view id) {
    for (const auto& d : node_->Documents(collection)) {
      if (d["_id"] == id) return d;
    }
    return nullptr;
  }

  std::unique_ptr<kestrune::client::testing::TestNode> node_;
  Store store_;
};

// The failures only the fake can be made to answer.
class CannedFailuresTest : public StoreTest {};

TEST(AbsentStoreTest, DoesNothing) {
  auto s = Store::New(" \t ", "key", "", "", std::chrono::seconds(1));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Enabled());
  EXPECT_EQ(s->Collection(), "");
  EXPECT_TRUE(s->Save({Record{}}));
  EXPECT_TRUE(s->SaveTiming(Session("watch-1")));
  EXPECT_EQ(s->Count().value(), 0);
  EXPECT_TRUE(s->Scan("watch-1").value().empty());
  EXPECT_TRUE(s->Questions("captures").value().empty());
  EXPECT_TRUE(s->Summaries().value().empty());
  EXPECT_TRUE(s->Timings(0).value().empty());
  EXPECT_TRUE(s->Recent(5).value().empty());
  EXPECT_EQ(s->Timing("watch-1").value().ScanID, "");
}

TEST(UnreachableStoreTest, SaysWhichNode) {
  FakeNode gone;
  ASSERT_TRUE(gone.Start());
  std::string url = gone.URL();
  gone.Stop();
  auto s = Store::New(url, "sekrit-key", "", "", std::chrono::seconds(5));
  ASSERT_FALSE(s);
  std::string text = s.error().Text();
  EXPECT_TRUE(text.starts_with("kestrune node at " + url + " is not reachable: cannot reach " + url + ": ")) << text;
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
}

TEST_P(StoreTest, AnswersBecomeDocumentsAndPastTests) {
  const std::string scan = "watch-20260305_140209";
  Record inline_answer =
      Answer(scan, " 7 ", "Which gas do plants take in?", "B. Carbon dioxide", "2026-03-05T14:03:00Z");
  inline_answer.Choices = {"A. Oxygen", "B. Carbon dioxide"};
  inline_answer.Frame = "frame_0004.jpg";
  inline_answer.Sightings = 3;
  inline_answer.Inline = true;
  inline_answer.Source = "inline";
  ASSERT_TRUE(store_.Save({inline_answer, Answer(scan, "3", "Name a noble gas.", "Neon", "2026-03-05T14:02:00Z"),
                           Answer(scan, "", "Explain osmosis.", "Water moves…", "2026-03-05T14:04:00Z")}));
  Record capture = Answer("", "", "What is 2+2?", "4", "2026-03-05T15:00:00+01:00");
  capture.Frame = "shot.jpg";
  ASSERT_TRUE(store_.Save({capture}));

  EXPECT_EQ(store_.Count().value(), 4);
  json seven = Doc("corvale.answers", scan + "-q7");
  ASSERT_FALSE(seven.is_null()) << "stored under the session and the trimmed number";
  EXPECT_EQ(seven["scan_id"], scan);
  EXPECT_EQ(seven["number"], " 7 ");
  EXPECT_EQ(seven["choices"], (json{"A. Oxygen", "B. Carbon dioxide"}));
  EXPECT_EQ(seven["sightings"], 3);
  EXPECT_EQ(seven["inline_answer"], true);
  EXPECT_EQ(seven["at"], "2026-03-05T14:03:00Z");
  json shot = Doc("corvale.answers", "img-shot.jpg");
  ASSERT_FALSE(shot.is_null());
  EXPECT_EQ(shot["at"], "2026-03-05T14:00:00Z") << "stored in UTC";
  EXPECT_FALSE(shot.contains("scan_id"));

  auto questions = store_.Questions(scan);
  ASSERT_TRUE(questions) << questions.error().Text();
  ASSERT_EQ(questions->size(), 3u);
  EXPECT_EQ((*questions)[0].Number, "3");
  EXPECT_EQ((*questions)[1].Number, " 7 ");
  EXPECT_EQ((*questions)[1].Choices.size(), 2u);
  EXPECT_TRUE((*questions)[1].Inline);
  EXPECT_EQ((*questions)[2].Question, "Explain osmosis.");

  auto captures = store_.Questions("captures");
  ASSERT_TRUE(captures);
  ASSERT_EQ(captures->size(), 1u);
  EXPECT_EQ((*captures)[0].ID, "img-shot.jpg");

  auto sums = store_.Summaries();
  ASSERT_TRUE(sums) << sums.error().Text();
  ASSERT_EQ(sums->size(), 2u);
  EXPECT_EQ((*sums)[0].ScanID, scan);
  EXPECT_EQ((*sums)[0].Questions, 3);
  EXPECT_EQ((*sums)[0].Preview, "Name a noble gas.");
  EXPECT_EQ((*sums)[0].Sources, (std::vector<std::string>{"inline", "model"}));
  EXPECT_EQ((*sums)[0].Last, At("2026-03-05T14:04:00Z"));
  EXPECT_TRUE((*sums)[1].Captures);

  auto recent = store_.Recent(2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].Question, "Explain osmosis.");
}

TEST_P(StoreTest, SavingAgainReplaces) {
  Record r = Answer("watch-1", "1", "Q", "A", "2026-03-05T14:00:00Z");
  ASSERT_TRUE(store_.Save({r}));
  r.Answer = "B";
  ASSERT_TRUE(store_.Save({r}));
  EXPECT_EQ(store_.Count().value(), 1);
  EXPECT_EQ(store_.Scan("watch-1").value().at(0).Answer, "B");
}

TEST_P(StoreTest, Timings) {
  Timing early = Session("watch-1", "2026-03-05T09:00:00Z", 1000);
  Timing late = Session("watch-2", "2026-03-05T10:00:00Z", 2000);
  ASSERT_TRUE(store_.SaveTiming(early));
  ASSERT_TRUE(store_.SaveTiming(late));
  ASSERT_TRUE(store_.SaveTiming(Timing{}));  // no session: nothing stored
  late.TotalMS = 2500;
  ASSERT_TRUE(store_.SaveTiming(late));

  auto docs = node_->Documents("corvale.scans");
  ASSERT_EQ(docs.size(), 2u) << "one document a session";
  EXPECT_EQ(Doc("corvale.scans", "watch-2")["total_ms"], 2500);

  auto all = store_.Timings(0);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ScanID, "watch-2");
  EXPECT_EQ((*all)[1].ScanID, "watch-1");
  EXPECT_EQ(store_.Timings(1).value().size(), 1u);

  EXPECT_EQ(store_.Timing("watch-1").value().TotalMS, 1000);
  EXPECT_EQ(store_.Timing("watch-9").value().ScanID, "") << "no such session: the zero timing";
}

TEST_P(StoreTest, NamedCollections) {
  auto s = Store::New(node_->URL(), "", "mine.answers", "mine.scans", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Collection(), "mine.answers");
  ASSERT_TRUE(s->Save({Answer("", "", "Q", "A", "2026-03-05T14:00:00Z")}));
  ASSERT_TRUE(s->SaveTiming(Session("watch-1")));
  EXPECT_EQ(node_->Documents("mine.answers").size(), 1u);
  EXPECT_EQ(node_->Documents("mine.scans").size(), 1u);
  EXPECT_TRUE(node_->Documents("corvale.answers").empty());
}

TEST_P(CannedFailuresTest, FailuresNameWhatFailed) {
  kestrune::fake::FakeNode& fake = *node_->Fake();
  fake.SetReply("POST", "/api/doc/put", 200, R"({"error": "disk full"})");
  fake.SetReply("POST", "/api/doc/find", 200, R"({"error": "no DuckDB"})");
  fake.SetReply("POST", "/api/doc/count", 200, R"({"error": "no DuckDB"})");
  Record r = Answer("watch-1", "1", "Q", "A", "2026-03-05T14:00:00Z");
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Err(store_.Save({r, r})), "writing 2 answer(s) to corvale.answers: disk full"},
      {Err(store_.SaveTiming(Session("watch-1"))), "writing scan timing to corvale.scans: disk full"},
      {Err(store_.Count()), "counting corvale.answers: no DuckDB"},
      {Err(store_.Scan("watch-1")), "reading scan watch-1 from corvale.answers: no DuckDB"},
      {Err(store_.Questions("watch-1")), "reading scan watch-1 from corvale.answers: no DuckDB"},
      {Err(store_.Questions("captures")), "no DuckDB"},
      {Err(store_.Summaries()), "no DuckDB"},
      {Err(store_.Timings(0)), "reading corvale.scans: no DuckDB"},
      {Err(store_.Recent(0)), "reading corvale.answers: no DuckDB"},
      {Err(store_.Timing("watch-1")), "reading scan timing watch-1: no DuckDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_P(StoreTest, NodeGoneAfterConnecting) {
  std::string url = node_->URL();
  node_->Stop();
  Record r = Answer("watch-1", "1", "Q", "A", "2026-03-05T14:00:00Z");
  for (int i = 0; i < 2; ++i) {
    auto saved = store_.Save({r});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Text().starts_with("writing 1 answer(s) to corvale.answers: cannot reach " + url))
        << saved.error().Text();
  }
  EXPECT_FALSE(store_.Summaries());
}

std::string NameOf(const ::testing::TestParamInfo<Backend>& info) {
  return kestrune::client::testing::BackendName(info.param);
}
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::kFake, Backend::kReal), NameOf);
INSTANTIATE_TEST_SUITE_P(Fake, CannedFailuresTest, ::testing::Values(Backend::kFake), NameOf);

}  // namespace
}  // namespace zelt::store
