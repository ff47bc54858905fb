#pragma once
// What a step of the browser driver decides, and the page judgements every
// step shares.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "windows/internal/browser/reader_internal.h"

namespace zelt::browser {

enum actionKind : std::uint8_t {
  actionDone = 0,    // the goal is reached
  actionClick = 1,   // click x, y
  actionScroll = 2,  // turn the wheel over x, y by notches
  actionFail = 3,    // the goal cannot be reached; why is the message
};

struct action {
  actionKind kind = actionDone;
  std::int32_t x = 0;
  std::int32_t y = 0;
  int notches = 0;  // positive scrolls the page down
  int index = 0;    // the element settled on (done) or clicked
  std::string why;  // the reason of a click or scroll, or the failure
  bool operator==(const action&) const = default;
};

// Whether the element is shown whole in the view's height and at least in part
// across its width.
bool inView(const Rect& view, const Element& e);

// "%s@%d;" of the name and top of each text element in view, in list order:
// equal signatures show the same text at the same heights.
std::string signature(const Rect& view, std::span<const Element> elements);

// A page text for a message: white space collapsed, cut to 40 characters with
// "…", inside curly quotes.
std::string quote(std::string_view text);

// The part of text before its first line break.
std::string_view firstLine(std::string_view text);

}  // namespace zelt::browser
