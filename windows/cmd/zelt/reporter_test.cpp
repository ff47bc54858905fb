#include "windows/cmd/zelt/reporter.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/web/testing/ws_client.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

watch::Answer MakeAnswer(std::string number, std::string question, std::vector<std::string> choices = {},
                         std::string answer = "", std::string raw = "", std::string frame = "") {
  watch::Answer a;
  a.Number = std::move(number);
  a.Question = std::move(question);
  a.Choices = std::move(choices);
  a.Answer = std::move(answer);
  a.Raw = std::move(raw);
  a.Frame = std::move(frame);
  return a;
}

watch::Summary Tokens(std::int64_t in, std::int64_t out, double cost) {
  watch::Summary s;
  s.InputTokens = in;
  s.OutputTokens = out;
  s.CostUSD = cost;
  return s;
}

TEST(QuestionLabel, Forms) {
  struct Case {
    watch::Answer a;
    std::string want;
  };
  const Case cases[] = {
      {MakeAnswer("", "What is 2+2?"), "What is 2+2?"},
      {MakeAnswer("3", "Pick one", {"A) red", "B) blue"}), "Q3: Pick one\n\nA) red\nB) blue"},
      {MakeAnswer("12", "Name it"), "Q12: Name it"},
      {MakeAnswer("", "Which?", {"yes"}), "Which?\n\nyes"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuestionLabel(c.a), c.want);
}

TEST(CostNote, OnlyWhenMeasured) {
  EXPECT_EQ(CostNote({}), "");
  EXPECT_EQ(CostNote(Tokens(1200, 30, 0.01234)),
            ", 1200 in / 30 out tokens, ~$0.012");
  EXPECT_EQ(CostNote(Tokens(0, 5, 0)), ", 0 in / 5 out tokens, ~$0.000");
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = output::Handler::New(dir_.string(), "zelt-windows.log", false);
    ASSERT_TRUE(out) << out.error().Text();
    out_ = std::move(*out);
    server_ = std::make_shared<web::Server>(0, "", "", "");
    ASSERT_TRUE(server_->Start());
    rep_ = std::make_unique<AppReporter>(out_, server_, std::make_shared<platform::sim::ManualClock>(), log_);
  }
  void TearDown() override { server_->Stop(); }

  // The dashboard's state as a page that connects now sees it.
  nlohmann::json Init() {
    auto ws = web::testing::WsClient::Dial(server_->Port(), "/ws", {{"Origin", "http://127.0.0.1:" + std::to_string(server_->Port())}});
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return {};
    auto text = (*ws)->Receive();
    EXPECT_TRUE(text) << text.error().Text();
    (*ws)->Close();
    return text ? nlohmann::json::parse(*text) : nlohmann::json{};
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testkit::TempDir tmp_{"zelt-reporter"};
  const fs::path dir_ = tmp_.Path();
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view text) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }};
  std::shared_ptr<output::Handler> out_;
  std::shared_ptr<web::Server> server_;
  std::unique_ptr<AppReporter> rep_;
};

TEST_F(ReporterTest, PhaseLogsPublishesAndTellsTheTray) {
  std::vector<std::pair<bool, bool>> tray;
  rep_->SetTray([&](bool capturing, bool watching) { tray.emplace_back(capturing, watching); });
  rep_->Phase("error", "the model is gone");
  auto scan = Init()["scan"];
  EXPECT_EQ(scan["phase"], "error");
  EXPECT_EQ(scan["message"], "the model is gone");
  EXPECT_EQ(scan["error"], "the model is gone");
  rep_->Phase("reading", "2 frames");
  scan = Init()["scan"];
  EXPECT_EQ(scan["phase"], "reading");
  EXPECT_FALSE(scan.contains("error") && scan["error"] != "");
  EXPECT_EQ(scan["recording"], false);
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_THAT(Lines()[0], HasSubstr("▶️  error: the model is gone"));
  EXPECT_EQ(tray.size(), 2u);
}

TEST_F(ReporterTest, CountersCarryOverIntoTheNextSession) {
  rep_->Progress({4, 3, 5, 2, 1});
  watch::Summary s;
  s.SessionID = "s1";
  s.FramesGrabbed = 40;
  s.FramesRead = 3;
  s.QuestionsFound = 2;
  s.QuestionsComplete = 2;
  s.QuestionsPartial = 1;
  s.Calls = 4;
  rep_->Finished(s);
  rep_->Progress({1, 0, 0, 0, 0});
  auto scan = Init()["scan"];
  EXPECT_EQ(scan.value("frames_selected", 0), 1);
  EXPECT_EQ(scan.value("questions_complete", 0), 2);
  EXPECT_EQ(scan.value("questions_partial", 0), 1);
  EXPECT_EQ(scan.value("frames_total", 0), 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("📊 s1: 3 screen(s) read from 40 look(s), 2 question(s), 2 answered, 4 call(s)"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("tokens")));
}

TEST_F(ReporterTest, AnswerGoesToTheLogAndTheDashboard) {
  rep_->Answer(MakeAnswer("3", "Pick", {"A", "B"}, "B", "raw B", "/frames/0001.jpg"));
  auto history = Init()["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["question"], "Q3: Pick\n\nA\nB");
  EXPECT_EQ(history[0]["answer"], "B");
  ASSERT_TRUE(out_->Close());
  auto log = base::ReadFile((dir_ / "zelt-windows.log").string());
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("Q3: Pick"));
  EXPECT_THAT(*log, HasSubstr("/frames/0001.jpg"));
}

TEST_F(ReporterTest, LogIsAWarningLine) {
  rep_->Log("could not capture: gone");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("⚠️  could not capture: gone"));
}

}  // namespace
}  // namespace zelt
