#include "windows/internal/browser/input_internal.h"

#include <algorithm>
#include <chrono>

#include "windows/internal/browser/text_internal.h"

namespace zelt::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kPointerSettle = 40ms;
constexpr auto kWheelGap = 15ms;
constexpr int kMaxNotchesPerEvent = 5;

}  // namespace

std::vector<platform::InputEvent> typed(std::string_view s) {
  std::vector<platform::InputEvent> out;
  for (const std::uint16_t unit : text::Utf16(s)) {
    if (unit == 0) continue;
    out.push_back(platform::KeyEvent{0, unit, platform::kKeyUnicode});
    out.push_back(platform::KeyEvent{0, unit, platform::kKeyUnicode | platform::kKeyUp});
  }
  return out;
}

base::Result<void> delivered(std::size_t inserted, std::size_t asked, std::string_view systemError) {
  if (inserted == asked) return base::Ok();
  return base::Errorf("the input did not reach the browser ({}) — is it running as administrator?", systemError);
}

base::Result<void> send(platform::Input& input, std::span<const platform::InputEvent> events) {
  if (events.empty()) return base::Ok();
  const auto r = input.Send(events);
  return delivered(r.inserted, events.size(), r.error);
}

base::Result<void> sendMouse(platform::Input& input, std::span<const platform::InputEvent> events) {
  return send(input, events);
}

platform::Point pointer(platform::Input& input) { return input.CursorPos(); }

base::Result<void> click(platform::Input& input, platform::Clock& clock, std::int32_t x, std::int32_t y) {
  input.MoveCursor({x, y});
  clock.Sleep(kPointerSettle);
  const platform::InputEvent events[] = {platform::MouseEvent{0, 0, 0, platform::kMouseLeftDown},
                                         platform::MouseEvent{0, 0, 0, platform::kMouseLeftUp}};
  return sendMouse(input, events);
}

base::Result<void> wheel(platform::Input& input, platform::Clock& clock, std::int32_t x, std::int32_t y,
                         int notches) {
  input.MoveCursor({x, y});
  clock.Sleep(kPointerSettle);
  while (notches != 0) {
    const int step = std::clamp(notches, -kMaxNotchesPerEvent, kMaxNotchesPerEvent);
    notches -= step;
    const platform::InputEvent event[] = {
        platform::MouseEvent{0, 0, -platform::kWheelDelta * step, platform::kMouseWheel}};
    if (auto r = sendMouse(input, event); !r) return r;
    if (notches != 0) clock.Sleep(kWheelGap);
  }
  return base::Ok();
}

}  // namespace zelt::browser
