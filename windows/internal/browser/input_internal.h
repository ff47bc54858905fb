#pragma once
// Synthesized mouse and keyboard input for the browser, as a person would
// give it: each call one batch of input records, with the waits that let the
// page keep up.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/clock.h"
#include "windows/internal/platform/input.h"

namespace zelt::browser {

// The key events that type text: a Unicode down and up per UTF-16 code unit
// (two pairs for a character beyond the basic plane), no virtual keys, so a
// line break types U+000A rather than pressing Enter.
std::vector<platform::InputEvent> typed(std::string_view text);

// Inserts the events as one batch; nothing to insert succeeds at once.
base::Result<void> send(platform::Input& input, std::span<const platform::InputEvent> events);
base::Result<void> sendMouse(platform::Input& input, std::span<const platform::InputEvent> events);

// The administrator failure when fewer events were inserted than asked.
base::Result<void> delivered(std::size_t inserted, std::size_t asked, std::string_view systemError);

// The pointer's screen position.
platform::Point pointer(platform::Input& input);

// Moves the pointer to x, y, waits 40 ms, then presses and releases the left
// button in one batch.
base::Result<void> click(platform::Input& input, platform::Clock& clock, std::int32_t x, std::int32_t y);

// Moves the pointer to x, y, waits 40 ms, then turns the wheel by notches
// (positive scrolls down) in events of at most 5 notches, 15 ms apart.
base::Result<void> wheel(platform::Input& input, platform::Clock& clock, std::int32_t x, std::int32_t y,
                         int notches);

}  // namespace zelt::browser
