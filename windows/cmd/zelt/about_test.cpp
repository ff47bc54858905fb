#include "windows/cmd/zelt/about.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"

namespace zelt {
namespace {

TEST(AboutTextTest, ShowsTheNodeOnlyWhileItExists) {
  const std::string head = "Zelt " + std::string(kVersion) +
                           " — AI-Powered Q&A\nReads the questions on this screen and answers them.\n\n";
  struct Case {
    std::string name;
    AboutFacts facts;
    std::string want_body;
  };
  const Case cases[] = {
      {"with a node",
       {"channel", AboutNode{"http://127.0.0.1:41234", "DuckDB linked in"}, "http://localhost:8080",
        "the primary display"},
       "Model:\t\tchannel\n\nNode:\t\tin this process, API at http://127.0.0.1:41234\nStorage:\t\tDuckDB linked "
       "in\n\nDashboard:\thttp://localhost:8080\nWatching:\t\tthe primary display\n"},
      {"without a node",
       {"api", std::nullopt, "http://localhost:9000", R"(window matching "Quiz")"},
       "Model:\t\tapi\n\nDashboard:\thttp://localhost:9000\nWatching:\t\twindow matching \"Quiz\"\n"},
      {"a stopped node and nothing known",
       {"", AboutNode{}, "", ""},
       "Model:\t\t\n\nNode:\t\tin this process, API at \nStorage:\t\t\n\nDashboard:\t\nWatching:\t\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AboutText(c.facts), head + c.want_body);
  }
}

TEST(ShowAboutTest, ReturnsAtOnceAndShowsEachBox) {
  auto m = std::make_shared<platform::sim::Machine>(platform::SystemClock());
  auto facts = [] {
    return AboutFacts{"cli", std::nullopt, "http://localhost:8080", "every display"};
  };
  ShowAbout(m, facts);
  ShowAbout(m, facts);
  ASSERT_TRUE(m->WaitUntil([&] { return m->Messages().size() == 2; }, std::chrono::seconds(10)));
  for (const auto& box : m->Messages()) {
    EXPECT_EQ(box.caption, "About Zelt");
    EXPECT_EQ(box.text, AboutText(facts()));
  }
}

}  // namespace
}  // namespace zelt
