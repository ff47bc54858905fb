#pragma once
// A scripted web page for the simulated desktop: elements laid out in rows
// that the input reaching the window scrolls, clicks and types into, so that
// a test can walk a whole page the way the browser driver does. Attached to a
// window of a Machine (AttachPageModel), it serves that window's page reads.
//
// A page is described in JSON:
//   {"view": [left, top, right, bottom],  the document on the screen (default 0, 80, 1280, 800)
//    "notch": 100,                        pixels one wheel notch scrolls
//    "gap": 8,                            space above, between and below rows
//    "load_on_scroll": false,             a downward turn at the bottom loads the next batch
//    "elements": [...]}
// Each element is an object; all keys but "type" may be left out:
//   "type"      "text", "button", "link", "radio", "checkbox", "edit", "tab",
//               "listitem", "menuitem", "image", "list", "group", "pane", or a
//               control type number
//   "id"        how "in", "when", "target" and the state queries name it
//               (default: its name); unique
//   "name"      its accessible name
//   "x", "w", "h"  left edge inside its container, width (default: to 16
//               pixels from the right) and height (default 24)
//   "inline"    shares the row of the element before it in its container
//   "in"        the id of an earlier "pane" it lies in; a pane clips and
//               scrolls its own rows
//   "when"      shown only while every condition holds: {"page": n} the page
//               shown is n; {"tab": id} that tab is selected; {"open": id}
//               that element is expanded; {"batch": n} n batches are loaded
//   "enabled"   default true
//   "selected"  a radio button, check box or tab chosen at the start
//   "group"     radio buttons of one group exclude each other, and so do tabs
//               (the tabs without a group form one group)
//   "expanded"  it has an expand state, starting so; a click flips it
//   "multiline" a box where Enter starts a new line
//   "do"        what a click does besides: "next", "prev" (a page on or back;
//               disabled where there is none), "page" (to page "to"), "jump"
//               (scrolls "target" to the top of its container), "expand_all",
//               "load_more" (the next batch; shown while one is left)
//
// Clicks act on the last listed element under the pointer when the button
// goes up over the one it went down on: radio buttons, check boxes and tabs
// are chosen; a control takes the keyboard focus (a text, an image, a pane or
// nothing there takes it away).
// The wheel scrolls the innermost pane under the pointer, else the window.
// Unicode key events type into the focused box; Ctrl+A selects its text so
// that what is typed next replaces it.
// Ctrl+F opens the browser's find bar, outside the page (reads do not list
// it), with its last text selected; while it is open, keys type into it
// (Ctrl+A selects its text) and every change scrolls the first shown element
// whose name holds the text, ignoring ASCII case, into the middle of its
// container when it is not wholly in view. Escape closes it. Every method is
// thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/input.h"
#include "windows/internal/platform/page.h"

namespace zelt::platform::sim {

class PageModel {
 public:
  static base::Result<std::shared_ptr<PageModel>> FromJSON(std::string_view json);
  // The JSON page in the file at path.
  static base::Result<std::shared_ptr<PageModel>> Load(const std::string& path);

  // The page as the reader reports it now: the shown elements in their order.
  Page Read();
  // One mouse event with the pointer at p.
  void Mouse(const MouseEvent& e, Point p);
  // One key event for the element that has the keyboard focus.
  void Key(const KeyEvent& e);

  // --- State, by element id.
  std::string Value(std::string_view id);  // what was typed into the box
  bool Selected(std::string_view id);
  bool Expanded(std::string_view id);
  std::string Focus();                            // the focused element's id, or empty
  std::int32_t Scroll(std::string_view pane = {});  // pixels scrolled, of the window or the pane
  int PageNumber();                               // the page shown, from 1
  int Batches();                                  // batches loaded, from 1
  std::vector<std::string> Clicked();             // ids of the elements clicks acted on, in order
  bool FindOpen();                                // the find bar is open
  std::string FindText();                         // what the find bar holds, open or not

 private:
  enum class Does { kNothing, kNext, kPrev, kPage, kJump, kExpandAll, kLoadMore };
  struct Node {
    std::string id;
    std::string name;
    std::int32_t type = 0;
    std::int32_t x = 16;
    std::optional<std::int32_t> w;
    std::int32_t h = 24;
    bool inline_row = false;
    int in = -1;  // the pane it lies in; -1 for the window
    std::optional<int> when_page, when_batch;
    int when_tab = -1, when_open = -1;
    bool enabled = true;
    bool selected = false;
    std::string group;
    std::optional<bool> expanded;
    bool multiline = false;
    Does does = Does::kNothing;
    int to = 0;
    int target = -1;

    std::string value;
    std::int32_t scroll = 0;  // of a pane
    // From the last layout.
    bool shown = false;
    Rect local;       // inside its container's content
    std::int32_t content = 0;  // a pane's content height
  };

  PageModel() = default;

  // All of these run with mu_ held.
  int Find(std::string_view id) const;
  bool Enabled(const Node& n) const;
  void Layout();
  Rect Screen(int i) const;
  Rect Clip(int container) const;  // -1: the view
  std::int32_t MaxScroll(int container) const;
  std::int32_t& ScrollOf(int container);
  int Hit(Point p) const;
  void Activate(int i);
  void Type(char32_t r);
  void FindType(char32_t r);
  // Scrolls element i into view, then its panes into theirs.
  void Reveal(int i);

  std::mutex mu_;  // guards everything below
  Rect view_{{0, 80}, {1280, 800}};
  std::int32_t notch_ = 100;
  std::int32_t gap_ = 8;
  bool load_on_scroll_ = false;
  std::vector<Node> nodes_;
  int pages_ = 1, batches_ = 1;

  std::int32_t scroll_ = 0;
  std::int32_t content_ = 0;  // the window's content height
  int page_ = 1, batch_ = 1;
  int focus_ = -1;
  int pressed_ = -1;
  bool ctrl_ = false;
  bool select_all_ = false;
  std::uint16_t high_surrogate_ = 0;
  bool find_open_ = false;
  bool find_select_all_ = false;
  std::string find_text_;
  std::vector<std::string> clicked_;
};

}  // namespace zelt::platform::sim
