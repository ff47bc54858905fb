#pragma once
// Synthesized mouse and keyboard input, as the system's input records carry it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "windows/internal/platform/geometry.h"

namespace zelt::platform {

// Flags of a MouseEvent.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
// With kMouseAbsolute, dx and dy run 0..65535 over the whole virtual desktop
// instead of the primary display.
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
// dx and dy are normalised coordinates 0..65535 rather than a relative move.
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// One notch of the wheel in MouseEvent::data; positive turns away from the user.
inline constexpr std::int32_t kWheelDelta = 120;

// Flags of a KeyEvent.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
// scan carries a UTF-16 code unit to type; vk is 0.
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

struct MouseEvent {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t data = 0;  // wheel delta for kMouseWheel
  std::uint32_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

struct KeyEvent {
  std::uint16_t vk = 0;    // virtual key
  std::uint16_t scan = 0;  // scan code, or the code unit with kKeyUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

using InputEvent = std::variant<MouseEvent, KeyEvent>;

struct SendResult {
  std::size_t inserted = 0;  // events the system took, from the start of the batch
  std::string error;         // the system's reason when fewer than asked were taken
};

class Input {
 public:
  virtual ~Input() = default;

  // The mouse pointer's position on the desktop.
  virtual Point CursorPos() = 0;
  // Puts the mouse pointer at p.
  virtual void MoveCursor(Point p) = 0;
  // Inserts the events as one batch, uninterrupted by other input, and says
  // how many the system took.
  virtual SendResult Send(std::span<const InputEvent> events) = 0;
};

}  // namespace zelt::platform
