#include "windows/internal/platform/win32/send_input.h"

#include <windows.h>

#include <type_traits>
#include <variant>
#include <vector>

#include "windows/internal/platform/win32/win_error.h"

namespace zelt::platform::win32 {
namespace {

INPUT Record(const InputEvent& event) {
  INPUT in{};
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseEvent>) {
          in.type = INPUT_MOUSE;
          in.mi.dx = e.dx;
          in.mi.dy = e.dy;
          in.mi.mouseData = static_cast<DWORD>(e.data);
          in.mi.dwFlags = e.flags;
        } else {
          in.type = INPUT_KEYBOARD;
          in.ki.wVk = e.vk;
          in.ki.wScan = e.scan;
          in.ki.dwFlags = e.flags;
        }
      },
      event);
  return in;
}

}  // namespace

// Pointer positions are physical pixels, as everywhere else.
SendInputInput::SendInputInput() { AwakenDpi(); }

Point SendInputInput::CursorPos() {
  POINT p{};
  GetCursorPos(&p);
  return {static_cast<std::int32_t>(p.x), static_cast<std::int32_t>(p.y)};
}

void SendInputInput::MoveCursor(Point p) { SetCursorPos(p.x, p.y); }

SendResult SendInputInput::Send(std::span<const InputEvent> events) {
  SendResult r;
  if (events.empty()) return r;
  std::vector<INPUT> records;
  records.reserve(events.size());
  for (const auto& e : events) records.push_back(Record(e));
  SetLastError(ERROR_SUCCESS);
  const UINT n = SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  r.inserted = n;
  if (n != records.size()) {
    const DWORD err = GetLastError();
    // Blocked input sets no error: the system's answer is only the count.
    r.error = err != ERROR_SUCCESS ? SystemErrorText(err) : "the system took fewer events than it was given";
  }
  return r;
}

}  // namespace zelt::platform::win32
