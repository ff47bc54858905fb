#include "windows/internal/platform/linux/cdp_reply_internal.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lenient_json.h"

namespace zelt::platform::x11 {
namespace {

using json = nlohmann::json;

// Control type identifiers of the system's accessibility interface.
constexpr std::int32_t kButton = 50000, kCheckBox = 50002, kComboBox = 50003, kEdit = 50004, kHyperlink = 50005,
                       kImage = 50006, kListItem = 50007, kList = 50008, kMenu = 50009, kMenuBar = 50010,
                       kMenuItem = 50011, kProgressBar = 50012, kRadioButton = 50013, kScrollBar = 50014,
                       kSlider = 50015, kSpinner = 50016, kTab = 50018, kTabItem = 50019, kText = 50020,
                       kToolBar = 50021, kToolTip = 50022, kTree = 50023, kTreeItem = 50024, kGroup = 50026,
                       kDataItem = 50029, kDocument = 50030, kPane = 50033, kTable = 50036, kSeparator = 50038;

// The browser's accessibility roles and the control type each is shown as;
// any other role is a group.
const std::unordered_map<std::string, std::int32_t>& ControlTypes() {
  static const std::unordered_map<std::string, std::int32_t> types{
      {"button", kButton},           {"PopUpButton", kButton},       {"switch", kButton},
      {"checkbox", kCheckBox},       {"combobox", kComboBox},        {"textbox", kEdit},
      {"searchbox", kEdit},          {"link", kHyperlink},           {"image", kImage},
      {"img", kImage},               {"listitem", kListItem},        {"option", kListItem},
      {"list", kList},               {"listbox", kList},             {"menu", kMenu},
      {"menubar", kMenuBar},         {"menuitem", kMenuItem},        {"menuitemcheckbox", kMenuItem},
      {"menuitemradio", kMenuItem},  {"progressbar", kProgressBar},  {"radio", kRadioButton},
      {"scrollbar", kScrollBar},     {"slider", kSlider},            {"spinbutton", kSpinner},
      {"tablist", kTab},             {"tab", kTabItem},              {"StaticText", kText},
      {"heading", kText},            {"LabelText", kText},           {"toolbar", kToolBar},
      {"tooltip", kToolTip},         {"tree", kTree},                {"treeitem", kTreeItem},
      {"row", kDataItem},            {"RootWebArea", kDocument},     {"document", kDocument},
      {"tabpanel", kPane},           {"table", kTable},              {"grid", kTable},
      {"separator", kSeparator},
  };
  return types;
}

// Controls whose content is their own: the accessibility interface lists
// nothing below them (their text is in their name or value).
bool IsLeaf(std::int32_t type) {
  switch (type) {
    case kButton: case kCheckBox: case kComboBox: case kEdit: case kImage: case kMenuItem: case kRadioButton:
    case kTabItem: case kSlider: case kSpinner: case kProgressBar: case kScrollBar: case kSeparator:
      return true;
    default:
      return false;
  }
}


// The WebSocket path of a page target, when its address is this port on the
// loopback address; the browser is never dialled anywhere else.
std::optional<std::string> LoopbackPath(const json& target, std::uint16_t port) {
  const std::string url = target.value("webSocketDebuggerUrl", "");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string prefix = fmt::format("ws://{}:{}/", host, port);
    if (url.starts_with(prefix)) return url.substr(prefix.size() - 1);
  }
  return std::nullopt;
}

std::int64_t IntAt(const json& a, std::size_t i, std::int64_t fallback = -1) {
  return a.is_array() && i < a.size() && a[i].is_number_integer() ? a[i].get<std::int64_t>() : fallback;
}

// The value of one of the node's accessibility properties, or null.
const json* Property(const json& node, std::string_view name) {
  const auto props = node.find("properties");
  if (props == node.end() || !props->is_array()) return nullptr;
  for (const auto& p : *props) {
    if (p.is_object() && p.value("name", "") == name) {
      const auto v = p.find("value");
      if (v != p.end() && v->is_object() && v->contains("value")) return &Member(*v, "value");
    }
  }
  return nullptr;
}

bool Flag(const json& node, std::string_view name) {
  const json* v = Property(node, name);
  return v != nullptr && ((v->is_boolean() && v->get<bool>()) || (v->is_string() && *v == "true"));
}

std::string Text(const json& node, std::string_view key) { return base::lenient::Str(Member(node, key), "value"); }

PageElement ToElement(const json& node, std::int32_t type, const Layout& layout) {
  PageElement e;
  e.name = Text(node, "name");
  e.control_type = type;
  e.enabled = !Flag(node, "disabled");
  e.focused = Flag(node, "focused");
  if (Property(node, "expanded") != nullptr) e.expand_state = Flag(node, "expanded") ? 1 : 0;
  const json* checked = Property(node, "checked");
  if (type == kRadioButton) e.selected = Flag(node, "checked");
  if (Property(node, "selected") != nullptr) e.selected = Flag(node, "selected");
  if (type == kCheckBox && checked != nullptr)
    e.toggle_state = checked->is_string() && *checked == "mixed" ? 2 : Flag(node, "checked") ? 1 : 0;
  e.offscreen = true;
  if (const auto id = node.find("backendDOMNodeId"); id != node.end() && id->is_number_integer()) {
    if (const auto it = layout.boxes.find(id->get<std::int64_t>()); it != layout.boxes.end()) {
      e.rect = it->second.rect;
      e.offscreen = it->second.visible.Empty();
    }
  }
  return e;
}

}  // namespace

const json& Member(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  const auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<Viewport> Place(const json& m, const Rect& window) {
  if (!m.is_object() || !m.value("visible", false)) return std::nullopt;
  const double dpr = m.value("dpr", 1.0) > 0 ? m.value("dpr", 1.0) : 1.0;
  const double ow = m.value("ow", 0.0) * dpr, oh = m.value("oh", 0.0) * dpr;
  const double iw = m.value("iw", 0.0) * dpr, ih = m.value("ih", 0.0) * dpr;
  // Compared as doubles: a size past the integers, or no number at all, is simply off.
  auto off = [](double got, std::int64_t want) {
    return !(std::abs(std::round(got) - static_cast<double>(want)) <= static_cast<double>(kBoundsSlack));
  };
  if (off(m.value("x", 0.0) * dpr, window.min.x) || off(m.value("y", 0.0) * dpr, window.min.y) ||
      off(ow, window.Width()) || off(oh, window.Height()))
    return std::nullopt;
  const double side = (ow - iw) / 2;  // the frame is as thick below as at the sides
  Viewport v;
  v.scale = dpr;
  v.originX = window.min.x + side;
  v.originY = window.min.y + (oh - ih - side);
  v.view = {{static_cast<std::int32_t>(std::lround(v.originX)), static_cast<std::int32_t>(std::lround(v.originY))},
            {static_cast<std::int32_t>(std::lround(v.originX + iw)),
             static_cast<std::int32_t>(std::lround(v.originY + ih))}};
  return v;
}

base::Result<Layout> LayoutOf(const json& snap, const Viewport& v) {
  const json& docs = Member(snap, "documents");
  const json& strings = Member(snap, "strings");
  if (!docs.is_array() || docs.empty() || !strings.is_array())
    return base::Errorf("DOMSnapshot.captureSnapshot: no document");
  const json& doc = docs[0];
  const json& nodes = Member(doc, "nodes");
  const json& layout = Member(doc, "layout");
  const json& parents = Member(nodes, "parentIndex");
  const json& backend = Member(nodes, "backendNodeId");
  const json& index = Member(layout, "nodeIndex");
  const json& bounds = Member(layout, "bounds");
  const json& styles = Member(layout, "styles");
  if (!index.is_array() || !bounds.is_array() || index.size() != bounds.size())
    return base::Errorf("DOMSnapshot.captureSnapshot: the layout does not add up");
  auto number = [](const json& n) { return n.is_number() ? n.get<double>() : 0.0; };
  const double scrollX = number(Member(doc, "scrollOffsetX")), scrollY = number(Member(doc, "scrollOffsetY"));

  auto word = [&](std::int64_t i) -> std::string_view {
    if (i < 0 || static_cast<std::size_t>(i) >= strings.size() || !strings[i].is_string()) return {};
    return strings[i].get_ref<const std::string&>();
  };
  auto toScreen = [&](const json& b) -> Rect {
    if (!b.is_array() || b.size() != 4) return {};
    for (const auto& n : b)
      if (!n.is_number()) return {};
    const double x = b[0].get<double>() - scrollX, y = b[1].get<double>() - scrollY;
    const double w = b[2].get<double>(), h = b[3].get<double>();
    return Rect::FromEdges(static_cast<std::int32_t>(std::lround(v.originX + x * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originY + y * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originX + (x + w) * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originY + (y + h) * v.scale)));
  };

  // Per DOM node: its box, and whether it clips what lies inside it.
  std::unordered_map<std::int64_t, std::pair<Rect, bool>> laid;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::int64_t node = IntAt(index, i);
    if (node < 0) continue;
    bool clips = false;
    if (styles.is_array() && i < styles.size()) {
      for (std::size_t k = 0; k < 2; ++k) {
        const auto overflow = word(IntAt(styles[i], k));
        if (!overflow.empty() && overflow != "visible") clips = true;
      }
    }
    // A node may have several layout pieces; the first is its own box.
    laid.try_emplace(node, toScreen(bounds[i]), clips);
  }

  Layout out;
  for (const auto& [node, box] : laid) {
    const std::int64_t id = IntAt(backend, static_cast<std::size_t>(node));
    if (id < 0) continue;
    Rect visible = box.first.Intersect(v.view);
    // No more steps than there are nodes: a chain that loops ends too.
    std::size_t steps = 0;
    for (std::int64_t p = IntAt(parents, static_cast<std::size_t>(node)); p >= 0 && steps < parents.size();
         p = IntAt(parents, static_cast<std::size_t>(p)), ++steps) {
      if (const auto it = laid.find(p); it != laid.end() && it->second.second)
        visible = visible.Intersect(it->second.first);
    }
    out.boxes.emplace(id, Layout::Box{box.first, visible});
  }
  return out;
}

base::Result<std::vector<PageElement>> ElementsOf(const json& tree, const Layout& layout) {
  const json& nodes = Member(tree, "nodes");
  if (!nodes.is_array() || nodes.empty()) return base::Errorf("Accessibility.getFullAXTree: no nodes");
  std::unordered_map<std::string_view, std::size_t> byId;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) continue;
    if (const auto id = nodes[i].find("nodeId"); id != nodes[i].end() && id->is_string())
      byId.emplace(id->get_ref<const std::string&>(), i);
  }

  std::vector<PageElement> out;
  std::vector<std::size_t> stack{0};
  std::vector<bool> seen(nodes.size(), false);
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    if (seen[at]) continue;
    seen[at] = true;
    const json& n = nodes[at];
    bool leaf = false;
    if (at != 0 && !n.value("ignored", false)) {
      const std::string role = Text(n, "role");
      const auto t = ControlTypes().find(role);
      const std::int32_t type = t == ControlTypes().end() ? kGroup : t->second;
      if (role != "InlineTextBox" && role != "LineBreak") out.push_back(ToElement(n, type, layout));
      leaf = IsLeaf(type);
    }
    if (leaf) continue;
    const auto kids = n.find("childIds");
    if (kids == n.end() || !kids->is_array()) continue;
    for (auto k = kids->rbegin(); k != kids->rend(); ++k) {
      if (!k->is_string()) continue;
      if (const auto it = byId.find(k->get_ref<const std::string&>()); it != byId.end()) stack.push_back(it->second);
    }
  }
  return out;
}

std::optional<base::Result<json>> ReplyTo(std::string_view message, int id, std::string_view method) {
  json reply = json::parse(message, nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  if (const auto got = reply.find("id"); got == reply.end() || *got != id) return std::nullopt;
  if (const auto it = reply.find("error"); it != reply.end())
    return base::Errorf("{}: {}", method, it->is_object() ? it->value("message", it->dump()) : it->dump());
  const auto res = reply.find("result");
  if (res == reply.end() || !res->is_object()) return base::Errorf("{}: the browser sent no result", method);
  return std::move(*res);
}

base::Result<json> EvaluatedValue(const json& evaluated) {
  if (evaluated.contains("exceptionDetails")) return base::Errorf("Runtime.evaluate: the script failed");
  const json& result = Member(evaluated, "result");
  if (!result.contains("value")) return base::Errorf("Runtime.evaluate: no value");
  return Member(result, "value");
}

base::Result<std::vector<std::string>> PagePaths(std::string_view list, std::uint16_t port) {
  const json targets = json::parse(list, nullptr, false);
  if (!targets.is_array()) return base::Errorf("the browser's list is not JSON");
  std::vector<std::string> pages;
  for (const auto& t : targets) {
    if (!t.is_object() || t.value("type", "") != "page") continue;
    if (auto path = LoopbackPath(t, port)) pages.push_back(std::move(*path));
  }
  return pages;
}

}  // namespace zelt::platform::x11
