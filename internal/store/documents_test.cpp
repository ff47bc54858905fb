#include "internal/store/documents_internal.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "internal/question/question.h"
#include "internal/store/testing/at.h"

namespace zelt::store {
namespace {

using nlohmann::json;

using testing::At;

Record Rec(std::string scan, std::string number, std::string question, std::string at, std::string source = "") {
  Record r;
  r.ScanID = std::move(scan);
  r.Number = std::move(number);
  r.Question = std::move(question);
  r.At = at.empty() ? base::Time{} : At(at);
  r.Source = std::move(source);
  return r;
}

TEST(DeriveIDTest, FromSessionFrameOrText) {
  const std::string q = "Question 4: What is the capital of France?";
  struct Case {
    const char *scan, *number, *frame, *question;
    std::string want;
  } cases[] = {
      {"watch-20260305_140209", " 7 ", "frame_0003.jpg", "x", "watch-20260305_140209-q7"},
      {"watch-20260305_140209", "", "frame_0003.jpg", q.c_str(), "watch-20260305_140209-" + question::Fingerprint(q)},
      {"watch-20260305_140209", "  ", "", q.c_str(), "watch-20260305_140209-" + question::Fingerprint(q)},
      {"", "3", "shot.jpg", q.c_str(), "img-shot.jpg"},
      {"", "3", "", q.c_str(), "q-" + question::Fingerprint(q)},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveID(c.scan, c.number, c.frame, c.question), c.want);

  std::string anon = DeriveID("", "", "", " \n ");
  ASSERT_TRUE(anon.starts_with("anon-")) << anon;
  EXPECT_EQ(anon.find_first_not_of("0123456789", 5), std::string::npos) << anon;
}

TEST(AnswerDocumentTest, WritesOnlyWhatIsSet) {
  Record bare = Rec("", "", "What is 2+2?", "2026-03-05T15:02:09.500+01:00");
  bare.Answer = "4";
  bare.Source = "model";
  EXPECT_EQ(AnswerDocument(bare), (json{{"_id", "q-" + question::Fingerprint("What is 2+2?")},
                                        {"question", "What is 2+2?"},
                                        {"answer", "4"},
                                        {"source", "model"},
                                        {"at", "2026-03-05T14:02:09.5Z"}}));

  Record full = bare;
  full.ID = "given";
  full.ScanID = "watch-1";
  full.Number = "3";
  full.Choices = {"A. 3", "B. 4"};
  full.Raw = "B. 4";
  full.Frame = "frame_0001.jpg";
  full.Sightings = 2;
  full.Model = "claude-opus-5";
  full.ReadMS = 1200;
  full.AnswerMS = 800;
  full.Inline = true;
  json doc = AnswerDocument(full);
  EXPECT_EQ(doc["_id"], "given");
  EXPECT_EQ(doc["choices"], (json{"A. 3", "B. 4"}));
  EXPECT_EQ(doc["inline_answer"], true);
  EXPECT_EQ(doc["read_ms"], 1200);
  EXPECT_EQ(RecordFromDoc(doc).Choices, full.Choices);
  Record back = RecordFromDoc(doc);
  EXPECT_EQ(back.At, full.At);
  EXPECT_EQ(back.Sightings, 2);
  EXPECT_EQ(back.Model, full.Model);
  EXPECT_EQ(back.AnswerMS, 800);
  EXPECT_TRUE(back.Inline);

  Record now;
  now.Question = "q";
  std::string at = AnswerDocument(now)["at"];
  ASSERT_TRUE(base::ParseRFC3339(at)) << at;
  EXPECT_TRUE(at.ends_with("Z")) << at;
}

TEST(RecordFromDocTest, ReadsMistypedKeysAsEmpty) {
  Record r = RecordFromDoc(json::parse(R"({
    "_id": 5, "scan_id": null, "question": ["x"], "choices": ["A", 2, "B", null],
    "sightings": 3.7, "read_ms": "100", "answer_ms": -2.9, "inline_answer": "true", "at": "yesterday"
  })"));
  EXPECT_EQ(r.ID, "");
  EXPECT_EQ(r.ScanID, "");
  EXPECT_EQ(r.Question, "");
  EXPECT_EQ(r.Choices, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.Sightings, 3);
  EXPECT_EQ(r.ReadMS, 0);
  EXPECT_EQ(r.AnswerMS, -2);
  EXPECT_FALSE(r.Inline);
  EXPECT_EQ(r.At, base::Time{});
  EXPECT_EQ(RecordFromDoc(json::array()).ID, "");
}

TEST(TimingDocumentTest, WritesOnlyWhatIsSet) {
  Timing bare;
  bare.ScanID = "watch-1";
  bare.FinishedAt = At("2026-03-05T14:05:00Z");
  bare.TotalMS = 300000;
  json doc = TimingDocument(bare);
  EXPECT_EQ(doc["_id"], "watch-1");
  EXPECT_EQ(doc["scan_id"], "watch-1");
  EXPECT_EQ(doc["started_at"], "") << "a zero time is an empty text";
  EXPECT_EQ(doc["finished_at"], "2026-03-05T14:05:00Z");
  EXPECT_EQ(doc["frames_kept"], 0);
  for (const char* key : {"frames_ready_at", "first_answer_at", "first_answer_ms", "recorded_ms", "input_tokens",
                          "output_tokens", "total_tokens", "calls", "cost_usd", "streamed", "extract_model"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }

  Timing full = bare;
  full.StartedAt = At("2026-03-05T14:00:00Z");
  full.FramesReadyAt = At("2026-03-05T14:01:00.25Z");
  full.FirstAnswerAt = At("2026-03-05T14:00:07.4999Z");
  full.RecordedMS = 60000;
  full.AnalysisMS = 1000;
  full.ReadWorkMS = 1500;
  full.AnswerWorkMS = 500;
  full.FramesKept = 12;
  full.ExtractModel = "claude-sonnet-5";
  full.Source = "screen";
  full.Streamed = true;
  full.Calls = 14;
  full.InputTokens = 0;
  full.OutputTokens = 40;
  full.CostUSD = 0.125;
  doc = TimingDocument(full);
  EXPECT_EQ(doc["first_answer_ms"], 7499);
  EXPECT_EQ(doc["frames_ready_at"], "2026-03-05T14:01:00.25Z");
  EXPECT_EQ(doc["input_tokens"], 0);
  EXPECT_EQ(doc["total_tokens"], 40);
  EXPECT_EQ(doc["streamed"], true);

  Timing back = TimingFromDoc(doc);
  EXPECT_EQ(back.ScanID, "watch-1");
  EXPECT_EQ(back.StartedAt, full.StartedAt);
  EXPECT_EQ(back.FirstAnswerAt, full.FirstAnswerAt);
  EXPECT_EQ(back.RecordedMS, 60000);
  EXPECT_EQ(back.FramesKept, 12);
  EXPECT_EQ(back.OutputTokens, 40);
  EXPECT_DOUBLE_EQ(back.CostUSD, 0.125);
  EXPECT_TRUE(back.Streamed);
  EXPECT_DOUBLE_EQ(back.Concurrency(), 2.0);
  EXPECT_DOUBLE_EQ(Timing{}.Concurrency(), 0.0);
}

TEST(SortTest, ByNumberKeepsTheUnnumberedInOrder) {
  std::vector<Record> rs = {Rec("s", "3", "three", ""), Rec("s", "", "none", ""), Rec("s", " 1 ", "one", ""),
                            Rec("s", "B", "bee", ""), Rec("s", "-2", "minus", "")};
  SortByNumber(rs);
  std::vector<std::string> got;
  for (const auto& r : rs) got.push_back(r.Question);
  EXPECT_EQ(got, (std::vector<std::string>{"minus", "one", "three", "none", "bee"}));
}

TEST(PreviewTest, CollapsesAndCuts) {
  const std::string word46(46, 'w');
  struct Case {
    std::string question;
    std::string want;
  } cases[] = {
      {"  What\tis\n\r the  capital? ", "What is the capital?"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(90, 'a'), std::string(90, 'a')},
      // The last space before byte 90 is at byte 30: cut at 90 bytes.
      {std::string(30, 'a') + " " + std::string(169, 'b'), std::string(30, 'a') + " " + std::string(59, 'b') + "…"},
      // At byte 46 or later: cut at the space.
      {word46 + " " + std::string(100, 'c'), word46 + "…"},
      {word46 + " " + std::string(42, 'c') + " d" + std::string(50, 'e'), word46 + " " + std::string(42, 'c') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Preview(c.question), c.want) << c.question;

  // Cut at 90 bytes, a character is never split.
  std::string wide;
  while (wide.size() < 200) wide += "é";
  std::string p = Preview(std::string(1, 'x') + wide);
  EXPECT_TRUE(base::ValidUTF8(p)) << p;
  EXPECT_EQ(p, "x" + wide.substr(0, 88) + "…");
}

TEST(SummarizeTest, GroupsTests) {
  std::vector<Record> rs = {
      Rec("watch-a", "10", "Question ten", "2026-03-05T14:00:10Z", "model"),
      Rec("", "", "Capture later", "2026-03-05T15:00:00Z", "cache"),
      Rec("watch-a", "2", "Question two", "2026-03-05T14:00:30Z", "inline"),
      Rec("watch-a", "A", "Question A", "2026-03-05T14:00:05Z", "model"),
      Rec("", "", "Capture earlier", "2026-03-05T14:30:00Z", ""),
      Rec("watch-b", "", "Unnumbered late", "2026-03-05T12:00:09Z", "model"),
      Rec("watch-b", "", "Unnumbered early", "2026-03-05T12:00:01Z", "model"),
  };
  auto sums = Summarize(rs);
  ASSERT_EQ(sums.size(), 3u);

  EXPECT_EQ(sums[0].ScanID, "captures");
  EXPECT_TRUE(sums[0].Captures);
  EXPECT_EQ(sums[0].Questions, 2);
  EXPECT_EQ(sums[0].First, At("2026-03-05T14:30:00Z"));
  EXPECT_EQ(sums[0].Last, At("2026-03-05T15:00:00Z"));
  EXPECT_EQ(sums[0].Sources, std::vector<std::string>{"cache"});
  EXPECT_EQ(sums[0].Preview, "Capture earlier");

  EXPECT_EQ(sums[1].ScanID, "watch-a");
  EXPECT_FALSE(sums[1].Captures);
  EXPECT_EQ(sums[1].Questions, 3);
  EXPECT_EQ(sums[1].First, At("2026-03-05T14:00:05Z"));
  EXPECT_EQ(sums[1].Last, At("2026-03-05T14:00:30Z"));
  EXPECT_EQ(sums[1].Sources, (std::vector<std::string>{"inline", "model"}));
  EXPECT_EQ(sums[1].Preview, "Question two") << "numbered 10, 2 and A: question 2 stands for the test";

  EXPECT_EQ(sums[2].ScanID, "watch-b");
  EXPECT_EQ(sums[2].Preview, "Unnumbered early");
}

TEST(SummarizeTest, EqualLastTimesListTheSessionFirst) {
  auto sums = Summarize({Rec("", "", "c", "2026-03-05T14:00:00Z"), Rec("watch-a", "1", "s", "2026-03-05T14:00:00Z")});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].ScanID, "watch-a");
  EXPECT_EQ(sums[1].ScanID, "captures");
}

TEST(SummarizeTest, ZeroTimesDoNotHideTheRealOnes) {
  auto sums = Summarize({Rec("s", "1", "a", ""), Rec("s", "2", "b", "2026-03-05T14:00:00Z")});
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].First, At("2026-03-05T14:00:00Z"));
  EXPECT_EQ(sums[0].Last, At("2026-03-05T14:00:00Z"));
}

}  // namespace
}  // namespace zelt::store
