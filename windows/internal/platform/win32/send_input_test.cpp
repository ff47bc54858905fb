#include "windows/internal/platform/win32/send_input.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "windows/internal/platform/testing/win32_window.h"

namespace zelt::platform::win32 {
namespace {

// The key events that type text, one Unicode press and release per UTF-16 unit.
std::vector<InputEvent> TypedUnits(std::string_view text) {
  std::vector<InputEvent> events;
  for (char16_t unit : base::Utf16(text)) {
    events.push_back(KeyEvent{0, static_cast<std::uint16_t>(unit), kKeyUnicode});
    events.push_back(KeyEvent{0, static_cast<std::uint16_t>(unit), kKeyUnicode | kKeyUp});
  }
  return events;
}

class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ZELT_NEED(testing::DesktopNeed()); }
  SendInputInput input_;
};

TEST_F(SendInputTest, AClickAndTypedTextReachTheWindowInOrder) {
  auto w = testing::TestWindow::Open("zelt input target", {{400, 300}, {400 + 200, 300 + 100}}, {{0x80, 0x80, 0x80, 0}});
  ASSERT_TRUE(w) << w.error().Text();

  input_.MoveCursor({450, 330});
  EXPECT_EQ(input_.CursorPos(), (Point{450, 330}));
  const std::vector<InputEvent> click{MouseEvent{0, 0, 0, kMouseLeftDown}, MouseEvent{0, 0, 0, kMouseLeftUp}};
  auto sent = input_.Send(click);
  EXPECT_EQ(sent.inserted, 2u) << sent.error;
  EXPECT_EQ(sent.error, "");

  // "Zé" and an emoji outside the basic plane, as two surrogates.
  const auto typed = TypedUnits("Zé\xF0\x9F\x98\x80");
  ASSERT_EQ(typed.size(), 8u);
  sent = input_.Send(typed);
  EXPECT_EQ(sent.inserted, typed.size()) << sent.error;

  const std::vector<std::string> want{"down 50,30", "up 50,30", "char 5a", "char e9", "char d83d", "char de00"};
  EXPECT_EQ((*w)->WaitEvents([&](const auto& got) { return got.size() >= want.size(); }), want);
}

TEST_F(SendInputTest, AnAbsoluteMoveLandsOnThePoint) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  ASSERT_GT(w, 1);
  ASSERT_GT(h, 1);
  // The middle of the primary display in normalised coordinates.
  const std::vector<InputEvent> move{MouseEvent{32768, 32768, 0, kMouseMove | kMouseAbsolute}};
  auto sent = input_.Send(move);
  ASSERT_EQ(sent.inserted, 1u) << sent.error;
  const Point p = input_.CursorPos();
  EXPECT_NEAR(p.x, w / 2, 1);
  EXPECT_NEAR(p.y, h / 2, 1);
}

TEST_F(SendInputTest, AnEmptyBatchSendsNothing) {
  auto sent = input_.Send({});
  EXPECT_EQ(sent.inserted, 0u);
  EXPECT_EQ(sent.error, "");
}

}  // namespace
}  // namespace zelt::platform::win32
