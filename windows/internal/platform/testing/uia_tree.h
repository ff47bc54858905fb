#pragma once
// UI Automation element trees for tests: a window's tree as UI Automation
// would present it, served through the interface the page read calls, so
// that the read runs where no UI Automation exists. It behaves as the
// system does where the read depends on it: a search of the descendants
// lists them in tree order (each element before its children), a property
// the element lacks reads as the unsupported marker, and a cached property
// that the cache request did not ask for cannot be read.
//
// A tree is described in JSON:
//   {"handle": 1,              the window handle it answers to (default 1)
//    "fail": {"create": "0x80040154", ...},  calls that fail with that code;
//                              "0x00000000" succeeds with no object. Calls:
//                              "create", "window", "document_condition",
//                              "find_documents", "cache_request",
//                              "add_property", "true_condition", "find_cached"
//    "window": {element}}
// An element; every key may be left out:
//   "type"      a control type number or one of "window", "pane", "document",
//               "group", "text", "button", "link", "radio", "checkbox",
//               "edit", "list", "listitem", "tab", "tabitem", "image",
//               "toolbar", "custom"
//   "name"      its name
//   "rect"      [left, top, right, bottom] as the system hands it
//   "offscreen", "enabled" (default true)
//   "expand"    expand-collapse state; "selected" the selection item's flag;
//   "toggle"    toggle state; "focus" keyboard focus. Each may also be an
//               object {"vt": tag, "value": n}, a value of another type
//   "fail"      ["name", "type", "rect", "offscreen", "enabled", "current_rect",
//               "fetch"]: its calls that fail; "fetch": it cannot be taken
//               from a search's list
//   "children"  [elements]

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/page.h"
#include "windows/internal/platform/uia.h"

namespace zelt::platform::uia::testing {

struct Node {
  std::string name;
  std::int32_t type = 0;
  Edges rect;
  bool offscreen = false;
  bool enabled = true;
  // The unsupported marker unless set.
  Variant expand{kVtUnknown, 0}, selected{kVtUnknown, 0}, toggle{kVtUnknown, 0}, focus{kVtUnknown, 0};
  std::set<std::string> failing;
  std::vector<Node> children;
};

struct Tree {
  WindowId handle = 1;
  std::vector<std::pair<std::string, HResult>> failing;  // call, code
  Node window;
};

base::Result<Tree> ParseTree(std::string_view json);
base::Result<Tree> LoadTree(const std::string& path);

// Every object that reads of the tree take and release, in order: "take x"
// and "release x", x one of "automation", "window", "condition", "cache",
// "documents", "elements", "element <name>".
class Log {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The automation objects of reads of the tree; log may be null.
CreateAutomation Over(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log = nullptr);

// Reads the window's page from the tree through the page read.
class TreeReader final : public PageReader {
 public:
  explicit TreeReader(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  base::Result<Page> ReadPage(WindowId window) override;

 private:
  std::shared_ptr<const Tree> tree_;
};

// The tree of a browser window showing the page, as a Chromium-family
// browser presents it: the window, the browser's own controls with a small
// side document, and the page's document holding its elements, each run of
// choices nested below the element before it. Reading it gives the page back.
Tree TreeOfPage(const Page& page, WindowId handle);

// The pages of another reader, each read again through its tree.
class ThroughTree final : public PageReader {
 public:
  explicit ThroughTree(std::shared_ptr<PageReader> inner) : inner_(std::move(inner)) {}
  base::Result<Page> ReadPage(WindowId window) override;

 private:
  std::shared_ptr<PageReader> inner_;
};

}  // namespace zelt::platform::uia::testing
