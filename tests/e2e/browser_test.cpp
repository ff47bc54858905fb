// The built zelt on a real X display with a real Chromium showing a practice
// page from its own dashboard: it watches the browser window, reads the
// questions through the fake Messages API, walks the test to its end and puts
// the answers into the page, which the test then reads back from the browser
// itself.


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "internal/web/testing/ws_client.h"
#include "tests/fakes/anthropic/fake_anthropic.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/testing/chromium.h"
#include "windows/internal/platform/testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using zelt::platform::x11::Chromium;
using zelt::platform::x11::Xvfb;

using zelt::testkit::ZeltProcess;

// What the fake model reads off every screen: the practice bank's questions
// that the test answers, each whole and answered.
const json kTranscription = {
    {"questions",
     {{{"number", "1"},
       {"text", "Which gas do plants take in from the air to make their food?"},
       {"choices", {"A. Oxygen", "B. Carbon dioxide", "C. Nitrogen", "D. Hydrogen"}},
       {"complete", true},
       {"select_count", 1},
       {"answer", "B. Carbon dioxide — plants turn it into sugar."}},
      {{"number", "3"},
       {"text", "Which of the following are prime numbers? Select all that apply."},
       {"choices", {"A. 2", "B. 9", "C. 11", "D. 15", "E. 17"}},
       {"complete", true},
       {"select_count", 3},
       {"answer", "The correct answers are: A, C and E."}},
      {{"number", "6"},
       {"text", "Plants make their food by ____ in the ____ of their leaves."},
       {"complete", true},
       {"select_count", 1},
       {"answer", "photosynthesis | chloroplasts"}},
      {{"number", "15"},
       {"text", "Describe the water cycle, naming its main stages and what drives each of them."},
       {"complete", true},
       {"select_count", 1},
       {"answer", "Water evaporates, condenses into clouds and falls as rain.\n\nThe sun drives it."}}}}};

// What the page must hold once every answer is in.
const std::set<std::string> kChecked{"q1-b", "q3-a", "q3-c", "q3-e"};
const std::map<std::string, std::string> kTyped{
    {"q6-blank1", "photosynthesis"},
    {"q6-blank2", "chloroplasts"},
    {"q15-essay", "Water evaporates, condenses into clouds and falls as rain.\n\nThe sun drives it."}};

constexpr std::string_view kPageState =
    "({checked: [...document.querySelectorAll('input:checked')].map(i => i.id),"
    "  typed: Object.fromEntries([...document.querySelectorAll('input[type=text], textarea')]"
    "    .filter(i => i.value !== '').map(i => [i.id, i.value]))})";

// Reads the dashboard's messages, keeping every result that passes.
class Dashboard {
 public:
  explicit Dashboard(std::unique_ptr<zelt::web::testing::WsClient> ws) : ws_(std::move(ws)) {}

  // The next message that pred accepts, within the deadline; null when none came.
  template <typename Pred>
  json Next(Pred pred, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto text = ws_->Receive(left);
      if (!text) return nullptr;
      json msg = json::parse(*text, nullptr, false);
      if (!msg.is_object()) continue;
      if (msg.value("type", "") == "result") results_[msg["result"].value("question", "")] = msg["result"];
      if (pred(msg)) return msg;
    }
  }

  // Sends a browser operation and waits for its answer.
  json Browser(const json& args, std::chrono::seconds within) {
    json msg = args;
    msg["action"] = "browser";
    if (!ws_->SendText(msg.dump())) return nullptr;
    const std::string op = args.value("op", "");
    return Next([&](const json& m) { return m.value("type", "") == "browser" && m.value("op", "") == op; }, within);
  }

  const std::map<std::string, json>& Results() const { return results_; }

 private:
  std::unique_ptr<zelt::web::testing::WsClient> ws_;
  std::map<std::string, json> results_;
};

// One practice layout in its own browser, shown by its own zelt, so that
// the layouts run side by side.
class BrowserTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ZELT_NEED(Xvfb::Needed());
    ZELT_NEED(Chromium::Needed());
    fs::create_directories(home_ + "/bin");
    ASSERT_TRUE(fake_.Start());
    zelt::fakes::CannedReply reply;
    reply.texts = {kTranscription.dump()};
    fake_.SetDefault(reply);

    auto x = Xvfb::Start({1280, 900});
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    // The browser is up before zelt, so that its window is there to be watched.
    auto chromium = Chromium::Start(xvfb_->display(), {1200, 860},
                                    "data:text/html,<title>Practice test: waiting</title>");
    ASSERT_TRUE(chromium) << chromium.error().Text();
    chromium_ = std::move(*chromium);

    zelt_ = std::make_unique<ZeltProcess>(
        ZELT_BINARY,
        // Short waits and small frames keep a walk quick; the fake reads no pixels.
        std::vector<std::string>{"-port", "0", "-console", "-poll", "100ms",
                                 "-min-interval", "0s", "-still", "1", "-max-edge", "480", "-quality", "60"},
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"XDG_CACHE_HOME", home_ + "/cache"},
                                           {"PATH", home_ + "/bin"},
                                           {"DISPLAY", xvfb_->display()},
                                           {"ANTHROPIC_API_KEY", "test-key"},
                                           {"ANTHROPIC_BASE_URL", fake_.URL()}});
    port_ = zelt_->DashboardPort(120s);
    ASSERT_NE(port_, 0) << zelt_->Out() << zelt_->Err();
    auto ws = zelt::web::testing::WsClient::Dial(port_, "/ws",
                                                 {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
    ASSERT_TRUE(ws) << ws.error().Text();
    dash_ = std::make_unique<Dashboard>(std::move(*ws));
    ASSERT_FALSE(dash_->Next([](const json& m) { return m.value("type", "") == "init"; }, 30s).is_null());
  }
  void TearDown() override {
    dash_.reset();
    zelt_.reset();
    chromium_.reset();
    xvfb_.reset();
    fake_.Stop();
  }

  zelt::testkit::TempDir tmp_{"zelt-e2e-browser"};
  const std::string home_ = tmp_.Path();
  zelt::fakes::FakeAnthropic fake_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<ZeltProcess> zelt_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Dashboard> dash_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, BrowserTest,
                         ::testing::Values("long-scroll", "one-at-a-time", "sidebar", "tabs", "accordion",
                                           "load-more"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST_P(BrowserTest, WatchesWalksAndAnswersTheLayoutInARealBrowser) {
  auto shown = chromium_->Navigate(fmt::format("http://127.0.0.1:{}/samples/{}.html", port_, GetParam()));
  ASSERT_TRUE(shown) << shown.error().Text();

  auto walking = dash_->Browser({{"op", "walk"}}, 30s);
  ASSERT_TRUE(walking.value("ok", false)) << walking.dump();
  auto ended = dash_->Next(
      [](const json& m) { return m.value("type", "") == "walk" && !m["walk"].value("running", true); }, 240s);
  ASSERT_FALSE(ended.is_null()) << "the walk did not end";
  EXPECT_NE(ended["walk"].value("message", "").find("reached the end of the test"), std::string::npos)
      << ended.dump();

  // The answers the watcher found, put in as the dashboard's Select does.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (dash_->Results().size() < kTranscription["questions"].size() && std::chrono::steady_clock::now() < until)
    dash_->Next([](const json& m) { return m.value("type", "") == "result"; }, 5s);
  ASSERT_EQ(dash_->Results().size(), kTranscription["questions"].size());
  for (const auto& [question, result] : dash_->Results()) {
    auto selected = dash_->Browser({{"op", "select"}, {"text", question}, {"answer", result["answer"]}}, 60s);
    EXPECT_TRUE(selected.value("ok", false)) << question << ": " << selected.dump();
  }

  auto state = chromium_->Evaluate(kPageState);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ((*state)["checked"].get<std::set<std::string>>(), kChecked);
  using Typed = std::map<std::string, std::string>;
  EXPECT_EQ((*state)["typed"].get<Typed>(), kTyped);
}

}  // namespace
