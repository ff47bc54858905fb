// The built zelt started as a user would: a temporary home, the simulated
// desktop (a scripted screen where the test needs one), the fake Messages
// API; driven through its dashboard and stopped as Ctrl-C does.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "base/env.h"
#include "base/file.h"
#include "base/http/client.h"
#include "engine/node/node.h"
#include "internal/ai/extract.h"
#include "internal/question/cache.h"
#include "internal/web/testing/ws_client.h"
#include "tests/e2e/output.h"
#include "tests/fakes/anthropic/fake_anthropic.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built zelt, started with its arguments and environment.
class Zelt : public zelt::testkit::ZeltProcess {
 public:
  Zelt(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : ZeltProcess(ZELT_BINARY, args, env) {}
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ + "/bin");
    ASSERT_TRUE(fake_.Start());
    env_ = {{"HOME", home_},
            {"XDG_CACHE_HOME", home_ + "/cache"},
            {"PATH", home_ + "/bin"},
            {"ZELT_PLATFORM", "sim"},
            {"ANTHROPIC_API_KEY", "test-key"},
            {"ANTHROPIC_BASE_URL", fake_.URL()}};
  }
  void TearDown() override { fake_.Stop(); }

  zelt::testkit::TempDir tmp_{"zelt-e2e"};
  const std::string home_ = tmp_.Path();
  zelt::fakes::FakeAnthropic fake_;
  std::map<std::string, std::string> env_;
};

using zelt::e2e::LineAfter;

TEST_F(StartupTest, AnswersTheScreenOnTheDashboardAndStopsInOrder) {
  Zelt zelt({"-region", "0,0,640,480", "-port", "0", "-console"}, env_);
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  const std::string out = zelt.Out();
  EXPECT_NE(out.find("ℹ️  Not using the channel backend ("), std::string::npos) << out;
  EXPECT_NE(out.find("ℹ️  Not using the cli backend ("), std::string::npos) << out;
  EXPECT_NE(out.find("✅ AI client initialized (api backend)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Logging to: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Persisting answers"), std::string::npos);
  EXPECT_NE(out.find("✅ Watching region 640x480 at 0,0\n"), std::string::npos) << out;
  // The order of the start-up lines.
  EXPECT_LT(out.find("AI client initialized"), out.find("Logging to"));
  EXPECT_LT(out.find("Logging to"), out.find("✅ Watching"));
  EXPECT_LT(out.find("✅ Watching"), out.find("🌐 Dashboard"));

  const auto result = zelt::e2e::CaptureResult(port);
  EXPECT_EQ(result["question"], "What is 2+2?") << result.dump();
  EXPECT_EQ(result["answer"], "B. 4") << result.dump();
  ASSERT_EQ(fake_.Requests().size(), 1u);

  zelt.Signal(SIGINT);
  EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();
  // Every log line found its file before the program ended.
  std::string log_text;
  for (const auto& e : fs::recursive_directory_iterator(home_))
    if (e.path().filename() == "zelt-windows.log") log_text = base::ReadFile(e.path().string()).value_or("");
  EXPECT_NE(log_text.find("What is 2+2?"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("B. 4"), std::string::npos) << log_text;
}

TEST_F(StartupTest, WithoutAModelTheStartFails) {
  env_.erase("ANTHROPIC_API_KEY");
  Zelt zelt({"-region", "0,0,640,480", "-port", "0", "-console"}, env_);
  EXPECT_EQ(zelt.Wait(), 1);
  EXPECT_NE(zelt.Err().find("❌ Could not reach the model: "), std::string::npos) << zelt.Err();
  EXPECT_EQ(zelt.Out().find("Dashboard"), std::string::npos);
}

// The node the channel backend needs runs in the program's own process and
// keeps its library, and so its id, in the data folder from one run to the
// next. The agent named here is no peer the node knows, so the start waits
// for the node to be paired, and Ctrl-C while it waits ends it cleanly.
TEST_F(StartupTest, RunsAKestruneNodeForTheChannelBackend) {
  std::string node_id;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    Zelt zelt({"-ai-backend", "channel", "-ai-agent", "agent", "-region", "0,0,640,480", "-port", "0", "-console"},
              env_);
    EXPECT_TRUE(zelt.WaitForOutput("⚠️  Not paired with an agent yet: this node (id ", 120s)) << zelt.Out();
    zelt.Signal(SIGINT);
    EXPECT_EQ(zelt.Wait(), 0);
    const std::string out = zelt.Out(), err = zelt.Err();
    const std::string api = LineAfter(out, "✅ Kestrune node in this process, API at ");
    EXPECT_TRUE(api.starts_with("http://127.0.0.1:")) << out;
    EXPECT_NE(out.find("\n   DuckDB linked in\n"), std::string::npos) << out;
    EXPECT_NE(err.find(" node: node "), std::string::npos) << err;
    EXPECT_NE(err.find(" of library \"corvale\" is up (sync off, api " + api + ")\n"), std::string::npos) << err;
    EXPECT_NE(out.find(" does not know agent. Paste the agent's invitation link into " + api + "/#peers"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("AI client initialized"), std::string::npos) << out;

    std::string config;
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.path().filename() == "config.json" && e.path().parent_path().filename() == ".lirso") config = e.path();
    ASSERT_NE(config, "") << "the node's library is in the data folder";
    EXPECT_EQ(fs::path(config).parent_path().parent_path().filename(), "node");
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto id = nlohmann::json::parse(base::ReadFile(config).value_or("{}"), nullptr, false).value("nodeId", "");
    EXPECT_EQ(id.size(), 64u);
    EXPECT_NE(out.find("this node (id " + id.substr(0, 12) + ") at " + api + " does not know agent."),
              std::string::npos)
        << out;
    if (run == 0) node_id = id;
    EXPECT_EQ(id, node_id) << "the next start is the same node";
  }
}

// One question of a scripted test, as the screen shows it and the fake model
// reads it.
struct ScriptedQuestion {
  std::string number;
  std::string text;
  std::vector<std::string> choices;
  std::string inline_answer;  // given with the transcription when the prompt asks for answers
  std::string answer;         // given when the question is asked on its own
};

// One page of a scripted test: the colour the screen shows and its questions.
struct TestPage {
  std::string fill;  // "#rrggbb"
  std::vector<ScriptedQuestion> questions;
};

int Channel(const std::string& fill, int i) { return std::stoi(fill.substr(1 + 2 * i, 2), nullptr, 16); }

// A screen script of one 640×480 display showing the pages in turn, each
// later one hold_ms after the one before it was first looked at.
std::string ScreenScriptOf(const std::vector<TestPage>& pages, int hold_ms) {
  auto paint = [](const TestPage& p) {
    return nlohmann::json{{"fill", p.fill}, {"blocks", {{{"rect", {40, 40, 560, 60}}, {"fill", "#ffffff"}}}}};
  };
  nlohmann::json steps = nlohmann::json::array();
  for (std::size_t i = 1; i < pages.size(); ++i) steps.push_back({{"after_ms", hold_ms}, {"paint", paint(pages[i])}});
  return nlohmann::json{{"displays", {{{"bounds", {0, 0, 640, 480}}, {"paint", paint(pages.front())}}}},
                        {"steps", steps}}
      .dump();
}

// The page a frame shows: the one whose colour is nearest to the frame's
// below the white block.
const TestPage* PageOf(const std::vector<TestPage>& pages, const std::string& jpeg) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()),
                                      &w, &h, &n, 3);
  if (px == nullptr) return nullptr;
  const stbi_uc* at = px + (static_cast<std::size_t>(h) * 3 / 4 * w + static_cast<std::size_t>(w) / 2) * 3;
  const TestPage* best = nullptr;
  int best_d = 0;
  for (const auto& p : pages) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d += std::abs(Channel(p.fill, i) - at[i]);
    if (best == nullptr || d < best_d) best = &p, best_d = d;
  }
  stbi_image_free(px);
  return best;
}

zelt::fakes::CannedReply TextReply(std::string text) {
  zelt::fakes::CannedReply r;
  r.texts = {std::move(text)};
  return r;
}

// What a model that reads the pages right would say: a frame's questions,
// with their answers when the prompt asks for them; the answer of a question
// asked on its own.
std::optional<zelt::fakes::CannedReply> ModelReply(const std::vector<TestPage>& pages,
                                                   const zelt::fakes::Received& r) {
  if (!r.has_image) {
    for (const auto& p : pages)
      for (const auto& q : p.questions)
        if (r.text.find(q.text) != std::string::npos)
          return TextReply("QUESTION: " + q.text + "\nANSWER: " + q.answer);
    return TextReply("ANSWER: no such question");
  }
  const TestPage* page = PageOf(pages, r.image);
  if (page == nullptr) return TextReply("not an image I can read");
  const bool with_answers = r.text.find(zelt::ai::kAnswerRequest) != std::string::npos;
  nlohmann::json questions = nlohmann::json::array();
  for (const auto& q : page->questions) {
    nlohmann::json j = {{"number", q.number}, {"text", q.text}, {"choices", q.choices}, {"complete", true},
                        {"select_count", 1}};
    if (with_answers && !q.inline_answer.empty()) j["answer"] = q.inline_answer;
    questions.push_back(j);
  }
  return TextReply(nlohmann::json{{"questions", questions}}.dump());
}

// The dashboard's answers by the question text they carry, from its history
// and its live results, once every one of texts has an answer.
std::map<std::string, std::string> AnswersOnTheDashboard(zelt::web::testing::WsClient& ws,
                                                         const std::vector<std::string>& texts) {
  std::map<std::string, std::string> got;
  auto take = [&](const nlohmann::json& result) {
    const std::string label = result.value("question", "");
    for (const auto& t : texts)
      if (label.find(t) != std::string::npos) got[t] = result.value("answer", "");
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (got.size() < texts.size() && std::chrono::steady_clock::now() < until) {
    auto text = ws.Receive(60s);
    if (!text) {
      ADD_FAILURE() << text.error().Text();
      break;
    }
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    if (!msg.is_object()) continue;
    if (msg.value("type", "") == "init" && msg["history"].is_array())
      for (const auto& r : msg["history"]) take(r);
    if (msg.value("type", "") == "result") take(msg["result"]);
  }
  return got;
}

class ScriptedScreenTest : public StartupTest {
 protected:
  void UsePages(std::vector<TestPage> pages, int hold_ms) {
    pages_ = std::move(pages);
    const std::string script = home_ + "/screen.json";
    ASSERT_TRUE(base::WriteFile(script, ScreenScriptOf(pages_, hold_ms)));
    env_["ZELT_SIM_SCREEN"] = script;
    fake_.SetResponder([this](const zelt::fakes::Received& r) { return ModelReply(pages_, r); });
  }
  // Flags that settle a screen in a few tenths of a second.
  std::vector<std::string> WatchFlags(const std::string& frames) {
    return {"-watch", "-port", "0", "-console", "-poll", "100ms", "-min-interval", "500ms", "-frame-dir", frames};
  }
  static std::unique_ptr<zelt::web::testing::WsClient> Dashboard(std::uint16_t port) {
    auto ws =
        zelt::web::testing::WsClient::Dial(port, "/ws", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return nullptr;
    EXPECT_EQ((*ws)->Status(), 101) << (*ws)->Answer();
    return std::move(*ws);
  }

  std::vector<TestPage> pages_;
};

TEST_F(ScriptedScreenTest, WatchesAChangingScreenAnswersItsQuestionsAndShutsDownInOrder) {
  const ScriptedQuestion red_planet{"1", "Which planet is known as the Red Planet?", {"A. Venus", "B. Mars"},
                                    "B. Mars", "B. Mars"};
  const ScriptedQuestion boiling{"2", "At what temperature in Celsius does water boil at sea level?",
                                 {"A. 90", "B. 100", "C. 120"}, "", "B. 100"};
  UsePages({{"#1d3557", {red_planet}}, {"#2a9d8f", {boiling}}}, 4000);
  const std::string frames = home_ + "/frames";
  Zelt zelt(WatchFlags(frames), env_);
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  const std::string out = zelt.Out();
  const std::vector<std::string> in_order{"🖥️  Zelt for Windows\n", "✅ AI client initialized (api backend)\n",
                                          "✅ Logging to: ", "✅ Watching the primary display\n", "\n🌐 Dashboard: "};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_NE(out.find(in_order[i]), std::string::npos) << in_order[i] << " in " << out;
    if (i > 0) {
      EXPECT_LT(out.find(in_order[i - 1]), out.find(in_order[i])) << in_order[i];
    }
  }
  EXPECT_EQ(out.find("This capture is"), std::string::npos) << out;
  EXPECT_EQ(out.find("♻️"), std::string::npos) << out;
  const std::string log_path = LineAfter(out, "✅ Logging to: ");

  auto ws = Dashboard(port);
  ASSERT_TRUE(ws);
  auto answers = AnswersOnTheDashboard(*ws, {red_planet.text, boiling.text});
  EXPECT_EQ(answers[red_planet.text], "B. Mars");
  EXPECT_EQ(answers[boiling.text], "B. 100");
  ws->Close();

  zelt.Signal(SIGINT);
  EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();
  // Quit stops capturing, lets the session finish and reports it, then ends.
  const std::string& err = zelt.Err();
  const auto stopped = err.find("▶️  reading: Stopped watching — finishing the screens already captured\n");
  const auto summary = err.find("📊 watch-");
  const auto done = err.find("▶️  done: 2 question(s) answered\n");
  ASSERT_NE(stopped, std::string::npos) << err;
  ASSERT_NE(summary, std::string::npos) << err;
  ASSERT_NE(done, std::string::npos) << err;
  EXPECT_LT(stopped, summary);
  EXPECT_LT(summary, done);
  EXPECT_NE(err.find(": 2 screen(s) read from ", summary), std::string::npos) << err;
  EXPECT_NE(err.find(" look(s), 2 question(s), 2 answered, 3 call(s), ", summary), std::string::npos) << err;

  // The first frame asked for answers too and brought one; the second only
  // transcribed, and its question was asked on its own.
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].has_image);
  EXPECT_NE(requests[0].text.find(zelt::ai::kAnswerRequest), std::string::npos);
  EXPECT_EQ(PageOf(pages_, requests[0].image), &pages_[0]);
  EXPECT_TRUE(requests[1].has_image);
  EXPECT_EQ(requests[1].text.find(zelt::ai::kAnswerRequest), std::string::npos);
  EXPECT_EQ(PageOf(pages_, requests[1].image), &pages_[1]);
  EXPECT_FALSE(requests[2].has_image);
  EXPECT_NE(requests[2].text.find(boiling.text), std::string::npos);

  // Each settled screen was kept once, as the frames of one session.
  std::vector<std::string> sessions, kept;
  for (const auto& e : fs::directory_iterator(frames))
    if (e.is_directory()) sessions.push_back(e.path().string());
  ASSERT_EQ(sessions.size(), 1u);
  for (const auto& e : fs::directory_iterator(sessions[0])) kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"frame_0001.jpg", "frame_0002.jpg"}));

  const std::string log_text = base::ReadFile(log_path).value_or("");
  for (const auto& text : {red_planet.text, boiling.text, std::string("B. Mars"), std::string("B. 100")})
    EXPECT_NE(log_text.find(text), std::string::npos) << text << " in " << log_text;
  zelt::question::Cache cache(frames + "/answers.json");
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Lookup(boiling.text).value_or(zelt::question::Cached{}).Answer, "B. 100");
}

// An answer remembered by an earlier run answers its question again; with
// -no-cache the file is neither read nor written.
TEST_F(ScriptedScreenTest, RemembersAnswersAcrossRunsUnlessToldNotTo) {
  const ScriptedQuestion plants{"1", "Which gas do plants take in from the air?", {"A. Oxygen", "B. Carbon dioxide"},
                                "", "B. Carbon dioxide"};
  const ScriptedQuestion spider{"2", "How many legs does a spider have?", {"A. Six", "B. Eight"}, "", "B. Eight"};
  UsePages({{"#264653", {plants, spider}}}, 0);
  const struct {
    std::string name;
    bool no_cache;
  } cases[] = {{"with the cache", false}, {"with -no-cache", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string frames = fmt::format("{}/frames-{}", home_, i);
    const std::string file = frames + "/answers.json";
    {
      fs::create_directories(frames);
      zelt::question::Cache seed(file);
      seed.Remember(plants.text, "B. Carbon dioxide, as remembered", "remembered reply", "");
      ASSERT_TRUE(seed.Save());
    }
    const std::string seeded = base::ReadFile(file).value_or("");
    const std::size_t before = fake_.Requests().size();

    auto flags = WatchFlags(frames);
    if (c.no_cache) flags.push_back("-no-cache");
    Zelt zelt(flags, env_);
    const std::uint16_t port = zelt.DashboardPort(120s);
    ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
    const bool told = zelt.Out().find("♻️  1 previously answered question(s) remembered\n") != std::string::npos;
    EXPECT_EQ(told, !c.no_cache) << zelt.Out();
    auto ws = Dashboard(port);
    ASSERT_TRUE(ws);
    auto answers = AnswersOnTheDashboard(*ws, {plants.text, spider.text});
    EXPECT_EQ(answers[plants.text], c.no_cache ? "B. Carbon dioxide" : "B. Carbon dioxide, as remembered");
    EXPECT_EQ(answers[spider.text], "B. Eight");
    ws->Close();
    zelt.Signal(SIGINT);
    EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();

    const auto requests = fake_.Requests();
    std::vector<std::string> asked;
    for (std::size_t r = before; r < requests.size(); ++r)
      if (!requests[r].has_image) asked.push_back(requests[r].text);
    EXPECT_EQ(asked.size(), c.no_cache ? 2u : 1u);
    for (const auto& text : asked)
      EXPECT_TRUE(c.no_cache || text.find(spider.text) != std::string::npos) << text;
    if (c.no_cache) {
      EXPECT_EQ(base::ReadFile(file).value_or(""), seeded);
    } else {
      zelt::question::Cache after(file);
      EXPECT_EQ(after.Len(), 2u);
      EXPECT_EQ(after.Lookup(spider.text).value_or(zelt::question::Cached{}).Answer, "B. Eight");
    }
  }
}

// The documents of a collection of the node at url, through its API.
std::vector<nlohmann::json> NodeDocuments(const std::string& url, const std::string& collection) {
  auto r = base::http::Do({.method = "POST",
                           .url = url + "/api/doc/find",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = nlohmann::json{{"collection", collection}}.dump(),
                           .timeout = 30s});
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return {};
  }
  auto reply = nlohmann::json::parse(r->body, nullptr, false);
  if (!reply.is_object() || !reply["documents"].is_array()) {
    ADD_FAILURE() << r->body;
    return {};
  }
  return reply["documents"].get<std::vector<nlohmann::json>>();
}

// The session ids the dashboard lists among its past tests.
std::vector<std::string> PastTests(std::uint16_t port) {
  auto r = base::http::Do({.url = fmt::format("http://127.0.0.1:{}/api/tests", port), .timeout = 30s});
  if (!r) return {};
  auto reply = nlohmann::json::parse(r->body, nullptr, false);
  std::vector<std::string> ids;
  if (reply.is_object() && reply["tests"].is_array())
    for (const auto& t : reply["tests"]) ids.push_back(t.value("scan_id", ""));
  return ids;
}

// Answers kept on a Kestrune node: each answered question and the session's
// timing become documents of its collections, which the dashboard lists as
// past tests in this run and the next.
TEST_F(ScriptedScreenTest, KeepsAnswersOnAKestruneNode) {
  zelt::testkit::TempDir node_dir("e2e-node");
  kestrune::node::Config cfg;
  cfg.Dir = node_dir.Path();
  cfg.Library = "corvale";
  cfg.Listen = -1;
  cfg.SyncEvery = -1s;
  auto node = kestrune::node::Node::Start(cfg);
  ASSERT_TRUE(node) << node.error().Text();
  const std::string url = (*node)->Addr();

  const ScriptedQuestion moon{"1", "What does the Moon orbit?", {"A. The Sun", "B. The Earth"}, "B. The Earth",
                              "B. The Earth"};
  UsePages({{"#3a5a40", {moon}}}, 0);
  std::string session;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    auto flags = WatchFlags(fmt::format("{}/frames-{}", home_, run));
    flags.insert(flags.end(), {"-store-url", url, "-no-cache"});
    if (run == 1) flags.erase(flags.begin());  // no -watch: the earlier session is only read
    Zelt zelt(flags, env_);
    const std::uint16_t port = zelt.DashboardPort(120s);
    ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
    EXPECT_NE(zelt.Out().find(fmt::format("✅ Persisting answers to {} (corvale.answers, {} already stored)\n", url,
                                          run)),
              std::string::npos)
        << zelt.Out();
    if (run == 0) {
      auto ws = Dashboard(port);
      ASSERT_TRUE(ws);
      EXPECT_EQ(AnswersOnTheDashboard(*ws, {moon.text})[moon.text], "B. The Earth");
      ws->Close();
    }
    auto tests = PastTests(port);
    if (run == 1) {
      EXPECT_NE(std::find(tests.begin(), tests.end(), session), tests.end()) << session;
    }
    zelt.Signal(SIGINT);
    EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();

    if (run == 0) {
      auto answers = NodeDocuments(url, "corvale.answers");
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0]["question"], moon.text);
      EXPECT_EQ(answers[0]["answer"], "B. The Earth");
      session = answers[0].value("scan_id", "");
      EXPECT_TRUE(session.starts_with("watch-")) << session;
      auto scans = NodeDocuments(url, "corvale.scans");
      ASSERT_EQ(scans.size(), 1u);
      EXPECT_EQ(scans[0]["_id"], session);
    }
  }
  ASSERT_TRUE((*node)->Stop(base::Context()));
}

TEST_F(StartupTest, ABadScreenScriptEndsTheStartNamingTheFile) {
  const std::string script = home_ + "/screen.json";
  ASSERT_TRUE(base::WriteFile(script, R"({"displays": [{"bounds": [0, 0, 640, 480], "colour": "#ffffff"}]})"));
  env_["ZELT_SIM_SCREEN"] = script;
  Zelt zelt({"-port", "0", "-console"}, env_);
  EXPECT_EQ(zelt.Wait(), 1);
  EXPECT_NE(zelt.Err().find("❌ ZELT_SIM_SCREEN \"" + script + "\": displays[0]: unknown field \"colour\"\n"),
            std::string::npos)
      << zelt.Err();
}

}  // namespace
