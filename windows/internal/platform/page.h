#pragma once
// The elements of the page a browser window shows, as the system's
// accessibility interface reports them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/desktop.h"
#include "windows/internal/platform/geometry.h"

namespace zelt::platform {

// One element with the properties the page reader asks for. An optional is
// empty when the element does not have that property.
struct PageElement {
  std::string name;
  std::int32_t control_type = 0;  // the accessibility control type identifier
  Rect rect;                      // on the screen; the empty rectangle at 0,0 when it has none
  bool offscreen = false;
  bool enabled = false;
  std::optional<std::int32_t> expand_state;  // 0 collapsed, 1 expanded, 2 partly, 3 leaf
  std::optional<bool> selected;              // the selection item's is-selected
  std::optional<std::int32_t> toggle_state;  // 0 off, 1 on, 2 indeterminate
  std::optional<bool> focused;               // has the keyboard focus
  bool operator==(const PageElement&) const = default;
};

struct Page {
  Rect document;                      // the page's document on the screen
  std::vector<PageElement> elements;  // every element below it, in the system's order
  bool operator==(const Page&) const = default;
};

class PageReader {
 public:
  virtual ~PageReader() = default;

  // One read of the largest document below the window (the first listed of
  // equal ones), all properties of all elements fetched at once. Safe to call
  // from several threads at a time; keeps nothing between reads.
  virtual base::Result<Page> ReadPage(WindowId window) = 0;
};

}  // namespace zelt::platform
