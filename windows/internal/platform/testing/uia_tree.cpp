#include "windows/internal/platform/testing/uia_tree.h"

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/wide.h"

namespace zelt::platform::uia::testing {
namespace {

using nlohmann::json;

constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
constexpr HResult kFail = static_cast<HResult>(0x80004005);

const std::map<std::string, std::int32_t, std::less<>>& TypeNames() {
  static const std::map<std::string, std::int32_t, std::less<>> names{
      {"button", 50000}, {"checkbox", 50002}, {"edit", 50004}, {"link", 50005},      {"image", 50006},
      {"listitem", 50007}, {"list", 50008},  {"radio", 50013}, {"tab", 50018},       {"tabitem", 50019},
      {"text", 50020},   {"toolbar", 50021}, {"custom", 50025}, {"group", 50026},    {"document", 50030},
      {"window", 50032}, {"pane", 50033}};
  return names;
}

HResult ParseCode(const json& v) {
  if (v.is_number_integer()) return static_cast<HResult>(v.get<std::int64_t>());
  return static_cast<HResult>(std::stoul(v.get<std::string>(), nullptr, 16));
}

// A plain value (a number for the integer states, a flag for the flags) or
// {"vt": tag, "value": n}.
Variant ParseValue(const json& v, std::uint16_t plain) {
  if (v.is_object()) return {v.at("vt").get<std::uint16_t>(), v.value("value", 0)};
  if (v.is_boolean()) return {plain, v.get<bool>() ? -1 : 0};
  return {plain, v.get<std::int32_t>()};
}

Node ParseNode(const json& j) {
  Node n;
  if (auto t = j.find("type"); t != j.end()) {
    if (t->is_string()) {
      auto it = TypeNames().find(t->get<std::string>());
      if (it == TypeNames().end()) throw std::runtime_error("no control type " + t->get<std::string>());
      n.type = it->second;
    } else {
      n.type = t->get<std::int32_t>();
    }
  }
  n.name = j.value("name", "");
  if (auto r = j.find("rect"); r != j.end()) n.rect = {r->at(0), r->at(1), r->at(2), r->at(3)};
  n.offscreen = j.value("offscreen", false);
  n.enabled = j.value("enabled", true);
  if (auto v = j.find("expand"); v != j.end()) n.expand = ParseValue(*v, kVtI4);
  if (auto v = j.find("selected"); v != j.end()) n.selected = ParseValue(*v, kVtBool);
  if (auto v = j.find("toggle"); v != j.end()) n.toggle = ParseValue(*v, kVtI4);
  if (auto v = j.find("focus"); v != j.end()) n.focus = ParseValue(*v, kVtBool);
  if (auto f = j.find("fail"); f != j.end())
    for (const auto& call : *f) n.failing.insert(call.get<std::string>());
  if (auto c = j.find("children"); c != j.end())
    for (const auto& child : *c) n.children.push_back(ParseNode(child));
  return n;
}

// Every descendant of n in tree order, each before its children.
void Descendants(const Node& n, std::vector<const Node*>& out) {
  for (const auto& c : n.children) {
    out.push_back(&c);
    Descendants(c, out);
  }
}

std::optional<HResult> Failing(const Tree& t, std::string_view call) {
  for (const auto& [name, hr] : t.failing)
    if (name == call) return hr;
  return std::nullopt;
}

// Logs its taking and, when dropped, its release.
class Taken {
 public:
  Taken(std::shared_ptr<Log> log, std::string what) : log_(std::move(log)), what_(std::move(what)) {
    if (log_) log_->Add("take " + what_);
  }
  ~Taken() {
    if (log_) log_->Add("release " + what_);
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

 private:
  std::shared_ptr<Log> log_;
  std::string what_;
};

class TreeCondition final : public Condition {
 public:
  TreeCondition(std::shared_ptr<Log> log, std::optional<std::int32_t> type)
      : taken_(std::move(log), "condition"), type_(type) {}
  bool Holds(const Node& n) const { return !type_ || n.type == *type_; }

 private:
  Taken taken_;
  std::optional<std::int32_t> type_;  // none: every element
};

class TreeCache final : public CacheRequest {
 public:
  TreeCache(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log)
      : tree_(std::move(tree)), taken_(std::move(log), "cache") {}
  HResult AddProperty(std::int32_t property) override {
    if (auto hr = Failing(*tree_, "add_property")) return *hr;
    properties_.insert(property);
    return kOk;
  }
  const std::set<std::int32_t>& Properties() const { return properties_; }

 private:
  std::shared_ptr<const Tree> tree_;
  Taken taken_;
  std::set<std::int32_t> properties_;
};

class TreeElement final : public Element {
 public:
  TreeElement(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log, const Node* node, std::string what,
              std::set<std::int32_t> cached)
      : tree_(std::move(tree)), log_(log), taken_(std::move(log), std::move(what)), node_(node),
        cached_(std::move(cached)) {}

  HResult FindAll(std::int32_t scope, Condition& condition, std::unique_ptr<ElementArray>* found) override;
  HResult FindAllBuildCache(std::int32_t scope, Condition& condition, CacheRequest& cache,
                            std::unique_ptr<ElementArray>* found) override;
  HResult CurrentBoundingRectangle(Edges* out) override {
    if (node_->failing.contains("current_rect")) return kFail;
    *out = node_->rect;
    return kOk;
  }
  HResult CachedName(std::u16string* out) override {
    if (auto hr = Cached(kName, "name")) return *hr;
    *out = base::Utf16(node_->name);
    return kOk;
  }
  HResult CachedControlType(std::int32_t* out) override {
    if (auto hr = Cached(kControlType, "type")) return *hr;
    *out = node_->type;
    return kOk;
  }
  HResult CachedBoundingRectangle(Edges* out) override {
    if (auto hr = Cached(kBoundingRectangle, "rect")) return *hr;
    *out = node_->rect;
    return kOk;
  }
  HResult CachedIsOffscreen(std::int32_t* out) override {
    if (auto hr = Cached(kIsOffscreen, "offscreen")) return *hr;
    *out = node_->offscreen;
    return kOk;
  }
  HResult CachedIsEnabled(std::int32_t* out) override {
    if (auto hr = Cached(kIsEnabled, "enabled")) return *hr;
    *out = node_->enabled;
    return kOk;
  }
  Variant CachedPropertyValue(std::int32_t property) override {
    if (!cached_.contains(property)) return {};
    switch (property) {
      case kExpandCollapseState: return node_->expand;
      case kSelectionItemIsSelected: return node_->selected;
      case kToggleState: return node_->toggle;
      case kHasKeyboardFocus: return node_->focus;
      default: return {};
    }
  }

 private:
  // The failure of a cached read: the property was not asked for, or the
  // element's call fails.
  std::optional<HResult> Cached(std::int32_t property, const char* call) const {
    if (!cached_.contains(property)) return kInvalidArg;
    if (node_->failing.contains(call)) return kFail;
    return std::nullopt;
  }
  HResult Find(std::int32_t scope, Condition& condition, const std::set<std::int32_t>& cached, std::string what,
               std::unique_ptr<ElementArray>* found);

  std::shared_ptr<const Tree> tree_;
  std::shared_ptr<Log> log_;
  Taken taken_;
  const Node* node_;
  std::set<std::int32_t> cached_;
};

class TreeArray final : public ElementArray {
 public:
  TreeArray(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log, std::string what,
            std::vector<const Node*> nodes, std::set<std::int32_t> cached)
      : tree_(std::move(tree)), log_(log), taken_(std::move(log), std::move(what)), nodes_(std::move(nodes)),
        cached_(std::move(cached)) {}
  HResult Length(std::int32_t* out) override {
    *out = static_cast<std::int32_t>(nodes_.size());
    return kOk;
  }
  HResult GetElement(std::int32_t index, std::unique_ptr<Element>* out) override {
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return kInvalidArg;
    const Node* n = nodes_[static_cast<std::size_t>(index)];
    if (n->failing.contains("fetch")) return kFail;
    *out = std::make_unique<TreeElement>(tree_, log_, n, "element " + n->name, cached_);
    return kOk;
  }

 private:
  std::shared_ptr<const Tree> tree_;
  std::shared_ptr<Log> log_;
  Taken taken_;
  std::vector<const Node*> nodes_;
  std::set<std::int32_t> cached_;
};

HResult TreeElement::Find(std::int32_t scope, Condition& condition, const std::set<std::int32_t>& cached,
                          std::string what, std::unique_ptr<ElementArray>* found) {
  if (scope != kScopeDescendants) return kInvalidArg;
  const auto& c = dynamic_cast<const TreeCondition&>(condition);
  std::vector<const Node*> all, held;
  Descendants(*node_, all);
  for (const Node* n : all)
    if (c.Holds(*n)) held.push_back(n);
  *found = std::make_unique<TreeArray>(tree_, log_, std::move(what), std::move(held), cached);
  return kOk;
}

HResult TreeElement::FindAll(std::int32_t scope, Condition& condition, std::unique_ptr<ElementArray>* found) {
  if (auto hr = Failing(*tree_, "find_documents")) return *hr;
  return Find(scope, condition, {}, "documents", found);
}

HResult TreeElement::FindAllBuildCache(std::int32_t scope, Condition& condition, CacheRequest& cache,
                                       std::unique_ptr<ElementArray>* found) {
  if (auto hr = Failing(*tree_, "find_cached")) return *hr;
  return Find(scope, condition, dynamic_cast<const TreeCache&>(cache).Properties(), "elements", found);
}

class TreeAutomation final : public Automation {
 public:
  TreeAutomation(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log)
      : tree_(std::move(tree)), log_(log), taken_(std::move(log), "automation") {}

  HResult ElementFromHandle(WindowId window, std::unique_ptr<Element>* out) override {
    if (auto hr = Failing(*tree_, "window")) return *hr;
    if (window != tree_->handle) return kInvalidArg;
    *out = std::make_unique<TreeElement>(tree_, log_, &tree_->window, "window", std::set<std::int32_t>{});
    return kOk;
  }
  HResult CreatePropertyCondition(std::int32_t property, Variant value, std::unique_ptr<Condition>* out) override {
    if (auto hr = Failing(*tree_, "document_condition")) return *hr;
    if (property != kControlType || value.type != kVtI4) return kInvalidArg;
    *out = std::make_unique<TreeCondition>(log_, value.value);
    return kOk;
  }
  HResult CreateCacheRequest(std::unique_ptr<CacheRequest>* out) override {
    if (auto hr = Failing(*tree_, "cache_request")) return *hr;
    *out = std::make_unique<TreeCache>(tree_, log_);
    return kOk;
  }
  HResult CreateTrueCondition(std::unique_ptr<Condition>* out) override {
    if (auto hr = Failing(*tree_, "true_condition")) return *hr;
    *out = std::make_unique<TreeCondition>(log_, std::nullopt);
    return kOk;
  }

 private:
  std::shared_ptr<const Tree> tree_;
  std::shared_ptr<Log> log_;
  Taken taken_;
};

Variant Int(const std::optional<std::int32_t>& v) {
  return v ? Variant{kVtI4, *v} : Variant{kVtUnknown, 0};
}
Variant Flag(const std::optional<bool>& v) { return v ? Variant{kVtBool, *v ? -1 : 0} : Variant{kVtUnknown, 0}; }

Node NodeOf(const PageElement& e) {
  Node n;
  n.name = e.name;
  n.type = e.control_type;
  n.rect = {e.rect.min.x, e.rect.min.y, e.rect.max.x, e.rect.max.y};
  n.offscreen = e.offscreen;
  n.enabled = e.enabled;
  n.expand = Int(e.expand_state);
  n.selected = Flag(e.selected);
  n.toggle = Int(e.toggle_state);
  n.focus = Flag(e.focused);
  return n;
}

bool IsChoice(std::int32_t type) { return type == 50013 || type == 50002; }

}  // namespace

void Log::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Log::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

base::Result<Tree> ParseTree(std::string_view text) {
  try {
    const json j = json::parse(text);
    Tree t;
    t.handle = j.value("handle", WindowId{1});
    if (auto f = j.find("fail"); f != j.end())
      for (const auto& [call, code] : f->items()) t.failing.emplace_back(call, ParseCode(code));
    if (auto w = j.find("window"); w != j.end()) t.window = ParseNode(*w);
    return t;
  } catch (const std::exception& e) {
    return base::Errorf("element tree: {}", e.what());
  }
}

base::Result<Tree> LoadTree(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("element tree {}: cannot open it", path);
  std::stringstream s;
  s << in.rdbuf();
  auto t = ParseTree(s.str());
  if (!t) return base::Wrapf(t.error(), "{}", path);
  return t;
}

CreateAutomation Over(std::shared_ptr<const Tree> tree, std::shared_ptr<Log> log) {
  return [tree = std::move(tree), log = std::move(log)](std::unique_ptr<Automation>* out) -> HResult {
    if (auto hr = Failing(*tree, "create")) return *hr;
    *out = std::make_unique<TreeAutomation>(tree, log);
    return kOk;
  };
}

base::Result<Page> TreeReader::ReadPage(WindowId window) { return ReadDocument(Over(tree_), window); }

Tree TreeOfPage(const Page& page, WindowId handle) {
  Tree t;
  t.handle = handle;
  const Rect& d = page.document;
  t.window.type = 50032;
  t.window.rect = {d.min.x, 0, d.max.x, d.max.y};
  Node browser;
  browser.type = 50033;
  browser.name = "Google Chrome";
  Node toolbar;
  toolbar.type = 50021;
  Node address;
  address.type = 50004;
  address.name = "Address and search bar";
  address.rect = {d.min.x + 100, 8, d.max.x - 100, 40};
  toolbar.children.push_back(address);
  browser.children.push_back(toolbar);
  // A small document of the browser's own, listed first: the page is the larger one.
  Node side;
  side.type = 50030;
  side.name = "Side panel";
  side.rect = {d.min.x, d.min.y, d.min.x + 40, d.min.y + 40};
  Node sideText;
  sideText.type = 50020;
  sideText.name = "Reading list";
  sideText.rect = side.rect;
  side.children.push_back(sideText);
  browser.children.push_back(side);

  Node doc;
  doc.type = 50030;
  doc.rect = {d.min.x, d.min.y, d.max.x, d.max.y};
  for (const auto& e : page.elements) {
    // A run of choices lies inside the element before it, as a radio group's
    // buttons lie inside the group; tree order keeps the page's order.
    if (IsChoice(e.control_type) && !doc.children.empty()) {
      doc.children.back().children.push_back(NodeOf(e));
      continue;
    }
    doc.children.push_back(NodeOf(e));
  }
  browser.children.push_back(std::move(doc));
  t.window.children.push_back(std::move(browser));
  return t;
}

base::Result<Page> ThroughTree::ReadPage(WindowId window) {
  auto page = inner_->ReadPage(window);
  if (!page) return page;
  auto tree = std::make_shared<const Tree>(TreeOfPage(*page, window));
  return ReadDocument(Over(tree), window);
}

}  // namespace zelt::platform::uia::testing
