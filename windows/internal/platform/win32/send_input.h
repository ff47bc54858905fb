#pragma once
// Synthesized input through SendInput: the platform's input records handed
// to the system as they are, one batch per call.

#include <span>

#include "windows/internal/platform/input.h"

namespace zelt::platform::win32 {

class SendInputInput final : public Input {
 public:
  SendInputInput();
  Point CursorPos() override;
  void MoveCursor(Point p) override;
  SendResult Send(std::span<const InputEvent> events) override;
};

}  // namespace zelt::platform::win32
