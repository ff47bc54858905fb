#pragma once
// Synthesized input on an X server through its XTEST extension: the input
// records of the platform turned into the server's own fake device events.

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/error.h"
#include "windows/internal/platform/input.h"

namespace zelt::platform::x11 {

class XTestInput final : public Input {
 public:
  // A connection of its own to the X display of that name ("" for $DISPLAY);
  // fails when the server does not offer XTEST.
  static base::Result<std::shared_ptr<XTestInput>> Open(std::string_view display_name);
  // Gives back the keys it lent characters to.
  ~XTestInput() override;
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  Point CursorPos() override;
  void MoveCursor(Point p) override;
  // Moves (relative, or absolute over the primary display or with
  // kMouseVirtualDesk the whole screen), the left and right buttons and wheel
  // notches become pointer events. A Unicode key event types its character
  // with the key that carries it, lending a spare key the character when no
  // key has it; a virtual key presses the X key of the same meaning. The batch
  // stops at an event that has no X counterpart, with the reason.
  SendResult Send(std::span<const InputEvent> events) override;

 private:
  struct Conn;
  explicit XTestInput(std::unique_ptr<Conn> conn);

  std::mutex mu_;  // one request stream: every call on the connection holds it
  std::unique_ptr<Conn> c_;
};

}  // namespace zelt::platform::x11
