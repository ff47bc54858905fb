#pragma once
// What the driver's commands work with while one of them holds the browser:
// the session and the step functions it runs.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "windows/internal/browser/action_internal.h"
#include "windows/internal/browser/driver.h"
#include "windows/internal/browser/reader_internal.h"
#include "windows/internal/browser/search_internal.h"
#include "windows/internal/browser/windows_internal.h"

namespace zelt::browser {

// Decides one action from a page read; may keep state between calls.
using stepFunc = std::function<action(const Rect& view, std::span<const Element> elements)>;

// One command's (or one walk's) hold on the browser window.
class session {
 public:
  session(Driver& driver, window w, Point since) : d_(&driver), w_(std::move(w)), since_(since) {}

  const window& win() const { return w_; }

  // Carries the action out, first bringing the window back to the front when
  // it lost it, and returns the settled page after it.
  base::Result<PageRead> doAction(const action& a);

  // The last read and the done action of a finished run.
  struct ran {
    PageRead read;
    action last;
  };
  // Calls step and carries out its actions from read until it is done, at
  // most 150 actions; its failure becomes the error.
  base::Result<ran> run(PageRead read, const stepFunc& step);

  // " (…)" of the reasons of the actions carried out, the first two, "…" and
  // the last when there are five or more; empty when there were none.
  std::string route() const;

  // Clicks into each of the question's boxes and types its part of the
  // answer, or the essay into its one multi-line box.
  base::Result<std::string> typeAnswer(PageRead read, const search& found, int blanks, std::string_view answer,
                                       const std::vector<int>& boxes);

  // Replaces the focused box's text with text, pressing Enter between lines
  // when multiline (else the text goes on one line); stops as soon as
  // another window comes to the front.
  base::Result<void> typeText(std::string_view text, bool multiline);

 private:
  friend class Driver;
  base::Result<void> inFront() const;

  Driver* d_;
  window w_;
  Point since_;
  std::vector<std::string> whys_;
};

}  // namespace zelt::browser
