#include "windows/internal/platform/linux/cdp_reply_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelt::platform::x11 {
namespace {

using json = nlohmann::json;

const Rect kWindow = Rect::FromEdges(100, 50, 900, 650);

TEST(CdpReplyTest, PlacesOnlyAShownTabOfThisWindow) {
  const json shown = {{"visible", true}, {"x", 100}, {"y", 50},  {"ow", 800},
                      {"oh", 600},       {"iw", 790}, {"ih", 500}, {"dpr", 1}};
  struct Case {
    const char* name;
    json patch;
    bool placed;
  } cases[] = {
      {"the window's own tab", json::object(), true},
      {"within the slack", {{"x", 102}}, true},
      {"hidden", {{"visible", false}}, false},
      {"another window", {{"x", 103}}, false},
      {"not an object", nullptr, false},
      // Sizes past every integer type once compared as whole pixels.
      {"a width past the integers", {{"ow", 1e300}}, false},
      {"a negative width past the integers", {{"ow", -1e300}}, false},
      {"a place past the integers", {{"x", 1e300}, {"y", -1e300}}, false},
  };
  for (const auto& c : cases) {
    json m = shown;
    if (c.patch.is_null()) m = json(3);
    else m.update(c.patch);
    EXPECT_EQ(Place(m, kWindow).has_value(), c.placed) << c.name;
  }
  const auto v = Place(shown, kWindow);
  ASSERT_TRUE(v);
  // The frame is 5 pixels at the sides and below, the rest above.
  EXPECT_EQ(v->view, Rect::FromEdges(105, 145, 895, 645));
}

TEST(CdpReplyTest, ReadsTheReplyToItsCommand) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<std::string> failure;  // nullopt: a result; "-": not this command's reply
  } cases[] = {
      {"result", R"({"id":7,"result":{"a":1}})", std::nullopt},
      {"event", R"({"method":"Page.loadEventFired","params":{}})", "-"},
      {"another command", R"({"id":6,"result":{}})", "-"},
      {"not JSON", "{\"id\":7", "-"},
      {"browser error", R"({"id":7,"error":{"code":-32000,"message":"no node"}})", "M: no node"},
      {"error without a message", R"({"id":7,"error":"gone"})", "M: \"gone\""},
      {"no result", R"({"id":7})", "M: the browser sent no result"},
      {"result not an object", R"({"id":7,"result":[1]})", "M: the browser sent no result"},
  };
  for (const auto& c : cases) {
    const auto got = ReplyTo(c.message, 7, "M");
    if (c.failure == "-") {
      EXPECT_FALSE(got) << c.name;
    } else if (!c.failure) {
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ(**got, json({{"a", 1}})) << c.name;
    } else {
      ASSERT_TRUE(got && !*got) << c.name;
      EXPECT_EQ(got->error().Text(), *c.failure) << c.name;
    }
  }
}

TEST(CdpReplyTest, LoopsInTheBrowsersTreesEnd) {
  const Viewport v{.view = kWindow};
  // Every node is its own grandparent; the layout still ends.
  const json snap = {{"documents",
                      {{{"nodes", {{"parentIndex", {1, 0}}, {"backendNodeId", {10, 11}}}},
                        {"layout",
                         {{"nodeIndex", {0, 1}},
                          {"bounds", {{0, 0, 10, 10}, {5, 5, 10, 10}}},
                          {"styles", {{0, 0}, {1, 1}}}}}}}},
                     {"strings", {"hidden", "visible"}}};
  auto layout = LayoutOf(snap, v);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->boxes.size(), 2u);

  json uneven = snap;
  uneven["documents"][0]["layout"]["bounds"].erase(1);
  EXPECT_FALSE(LayoutOf(uneven, v));
  EXPECT_FALSE(LayoutOf(json::object(), v));

  // Children that name their ancestors are read once.
  const json tree = {{"nodes",
                      {{{"nodeId", "1"}, {"role", {{"value", "RootWebArea"}}}, {"childIds", {"2"}}},
                       {{"nodeId", "2"}, {"role", {{"value", "list"}}}, {"childIds", {"1", "2", 5, "9"}}}}}};
  auto elements = ElementsOf(tree, *layout);
  ASSERT_TRUE(elements) << elements.error().Text();
  EXPECT_EQ(elements->size(), 1u);
}

TEST(CdpReplyTest, DialsOnlyPagesOnTheLoopbackPort) {
  const std::string list = json::array({
      {{"type", "page"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:9222/devtools/page/A"}},
      {{"type", "page"}, {"webSocketDebuggerUrl", "ws://localhost:9222/devtools/page/B"}},
      {{"type", "page"}, {"webSocketDebuggerUrl", "ws://10.0.0.1:9222/devtools/page/C"}},
      {{"type", "page"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:9223/devtools/page/D"}},
      {{"type", "service_worker"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:9222/devtools/page/E"}},
      7,
  }).dump();
  auto paths = PagePaths(list, 9222);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"/devtools/page/A", "/devtools/page/B"}));
  EXPECT_FALSE(PagePaths("{", 9222));
}

}  // namespace
}  // namespace zelt::platform::x11
