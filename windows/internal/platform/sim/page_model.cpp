/*
 * Simulates a scrollable page described in JSON: FromJSON builds a flat list of nodes, and mouse
 * and key events then change the state that Read reports. Nodes refer to each other by index, with
 * -1 for none or for the page itself. Layout derives visibility, positions and scroll limits from
 * the current page, batch, tabs and open sections, so it has to run before anything that uses
 * geometry. The public readers and event handlers take mu_, while the helpers they call do not
 * lock and expect it to be held already.
 */
#include "windows/internal/platform/sim/page_model.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace zelt::platform::sim {
namespace {

using nlohmann::json;

// Space kept free at the right of an element that gives no width of its own.
constexpr std::int32_t kMargin = 16;

constexpr std::int32_t kButton = 50000;
constexpr std::int32_t kEdit = 50004;
constexpr std::int32_t kHyperlink = 50005;
constexpr std::int32_t kListItem = 50007;
constexpr std::int32_t kMenuItem = 50011;
constexpr std::int32_t kCheckBox = 50002;
constexpr std::int32_t kRadioButton = 50013;
constexpr std::int32_t kTabItem = 50019;
constexpr std::int32_t kPane = 50033;
constexpr std::int32_t kImage = 50006;
constexpr std::int32_t kList = 50008;
constexpr std::int32_t kGroup = 50026;

constexpr std::uint16_t kVkCtrl = 0x11;
constexpr std::uint16_t kVkLeftCtrl = 0xA2;
constexpr std::uint16_t kVkRightCtrl = 0xA3;
constexpr std::uint16_t kVkA = 0x41;
constexpr std::uint16_t kVkEnter = 0x0D;
constexpr std::uint16_t kVkEscape = 0x1B;
constexpr std::uint16_t kVkF = 0x46;

const std::map<std::string, std::int32_t, std::less<>> kTypes{
    {"button", kButton}, {"checkbox", kCheckBox}, {"edit", kEdit}, {"link", kHyperlink},
    {"image", 50006},    {"listitem", kListItem}, {"list", 50008}, {"menuitem", kMenuItem},
    {"radio", kRadioButton}, {"tab", kTabItem}, {"text", 50020},   {"group", 50026},
    {"pane", kPane},
};

// An element key missing from this set is an error, so a new key has to be added here as well as
// read in FromJSON.
const std::set<std::string, std::less<>> kElementKeys{
    "type",     "id",       "name",     "x",         "w",  "h",  "inline", "in",     "when",
    "enabled",  "selected", "group",    "expanded",  "multiline", "do", "to", "target",
};
const std::set<std::string, std::less<>> kPageKeys{"view", "notch", "gap", "load_on_scroll", "elements"};
const std::set<std::string, std::less<>> kWhenKeys{"page", "tab", "open", "batch"};

// A fault in the description, reported as the page's error.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Rejecting unknown keys makes a misspelt one fail the load instead of silently leaving a default
// in place.
void CheckKeys(const json& obj, const std::set<std::string, std::less<>>& allowed, std::string_view where) {
  if (!obj.is_object()) throw Bad(fmt::format("{} is not an object", where));
  for (const auto& [key, value] : obj.items())
    if (!allowed.contains(key)) throw Bad(fmt::format("{}: unknown key {}", where, base::Quote(key)));
}

// Controls take the keyboard focus when clicked; texts, images and panes do not.
bool Focusable(std::int32_t type) {
  switch (type) {
    case kButton: case kEdit: case kHyperlink: case kListItem: case kMenuItem:
    case kCheckBox: case kRadioButton: case kTabItem:
      return true;
    default:
      return false;
  }
}

// What the find bar searches: rendered text and labels, not boxes, images or containers.
bool Searchable(std::int32_t type) {
  switch (type) {
    case kEdit: case kImage: case kList: case kGroup: case kPane:
      return false;
    default:
      return true;
  }
}

// The right and bottom edges are outside, so a point on the border of two touching elements
// belongs to just one of them.
bool Contains(const Rect& r, Point p) { return p.x >= r.min.x && p.x < r.max.x && p.y >= r.min.y && p.y < r.max.y; }

}  // namespace

base::Result<std::shared_ptr<PageModel>> PageModel::Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Wrapf(text.error(), "reading the page {}", base::Quote(path));
  auto model = FromJSON(*text);
  if (!model) return base::Wrapf(model.error(), "reading the page {}", base::Quote(path));
  return model;
}

// Works in two passes: the first builds the nodes in order, the second turns ids into indexes.
// Faults inside are thrown as Bad or as JSON exceptions and come back as an error result, so a
// half-built model is never returned.
base::Result<std::shared_ptr<PageModel>> PageModel::FromJSON(std::string_view text) {
  std::shared_ptr<PageModel> m(new PageModel());
  try {
    const json doc = json::parse(text);
    CheckKeys(doc, kPageKeys, "the page");
    if (doc.contains("view")) {
      const auto v = doc.at("view").get<std::vector<std::int32_t>>();
      if (v.size() != 4) throw Bad("the view needs four numbers: left, top, right, bottom");
      m->view_ = Rect::FromEdges(v[0], v[1], v[2], v[3]);
      if (m->view_.Empty()) throw Bad("the view is empty");
    }
    m->notch_ = doc.value("notch", m->notch_);
    // Zero would make the wheel do nothing and a negative value would reverse it.
    if (m->notch_ <= 0) throw Bad("a notch must scroll at least one pixel");
    m->gap_ = doc.value("gap", m->gap_);
    m->load_on_scroll_ = doc.value("load_on_scroll", false);

    // References by id are resolved once every element is known.
    struct Refs {
      std::string tab, open, target;
    };
    std::vector<Refs> refs;
    std::map<std::string, int, std::less<>> ids;
    // The conditional yields a temporary, either a copy of the list or an empty array, and the
    // const reference keeps it alive for the loop below.
    const json& elements = doc.contains("elements") ? doc.at("elements") : json::array();
    if (!elements.is_array()) throw Bad("the elements are not a list");
    for (const auto& e : elements) {
      const std::string where = fmt::format("element {}", m->nodes_.size() + 1);
      CheckKeys(e, kElementKeys, where);
      Node n;
      if (!e.contains("type")) throw Bad(where + ": no type");
      if (e.at("type").is_number_integer()) {
        // A number is taken as the control type directly, without a look in kTypes, so a page can
        // use types that have no name there.
        n.type = e.at("type").get<std::int32_t>();
      } else {
        const auto type = e.at("type").get<std::string>();
        auto it = kTypes.find(type);
        if (it == kTypes.end()) throw Bad(fmt::format("{}: unknown type {}", where, base::Quote(type)));
        n.type = it->second;
      }
      n.name = e.value("name", "");
      // The id falls back to the name, so two elements with the same name need explicit ids.
      // Elements with neither share the empty id, and a second one is refused as a duplicate.
      n.id = e.value("id", n.name);
      if (!ids.emplace(n.id, static_cast<int>(m->nodes_.size())).second)
        throw Bad(fmt::format("{}: the id {} is taken", where, base::Quote(n.id)));
      n.x = e.value("x", n.x);
      if (e.contains("w")) n.w = e.at("w").get<std::int32_t>();
      n.h = e.value("h", n.h);
      if (n.h < 0 || (n.w && *n.w < 0)) throw Bad(where + ": a negative size");
      n.inline_row = e.value("inline", false);
      if (e.contains("in")) {
        const auto in = e.at("in").get<std::string>();
        auto it = ids.find(in);
        // The element's own id is already in the map but its node is not yet in the list, so
        // naming itself has to be caught before the list is indexed. Since a pane must come
        // earlier, a container's index is always lower than its content's. Layout relies on that
        // for its single pass, and Screen, Clip and Reveal for their recursion to end.
        if (it == ids.end() || it->second == static_cast<int>(m->nodes_.size()) ||
            m->nodes_[static_cast<std::size_t>(it->second)].type != kPane)
          throw Bad(fmt::format("{}: no pane {} before it", where, base::Quote(in)));
        n.in = it->second;
      }
      Refs r;
      if (e.contains("when")) {
        const json& when = e.at("when");
        CheckKeys(when, kWhenKeys, where + ": when");
        if (when.contains("page")) n.when_page = when.at("page").get<int>();
        if (when.contains("batch")) n.when_batch = when.at("batch").get<int>();
        // Absent values count as 1 here, so only an explicit 0 or negative number fails.
        if (n.when_page.value_or(1) < 1 || n.when_batch.value_or(1) < 1)
          throw Bad(where + ": pages and batches count from 1");
        r.tab = when.value("tab", "");
        r.open = when.value("open", "");
      }
      n.enabled = e.value("enabled", true);
      n.selected = e.value("selected", false);
      n.group = e.value("group", "");
      if (e.contains("expanded")) n.expanded = e.at("expanded").get<bool>();
      n.multiline = e.value("multiline", false);
      if (e.contains("do")) {
        static const std::map<std::string, Does, std::less<>> kDoes{
            {"next", Does::kNext}, {"prev", Does::kPrev},           {"page", Does::kPage},
            {"jump", Does::kJump}, {"expand_all", Does::kExpandAll}, {"load_more", Does::kLoadMore}};
        const auto does = e.at("do").get<std::string>();
        auto it = kDoes.find(does);
        if (it == kDoes.end()) throw Bad(fmt::format("{}: unknown action {}", where, base::Quote(does)));
        n.does = it->second;
      }
      n.to = e.value("to", 0);
      if (n.does == Does::kPage && n.to < 1) throw Bad(where + ": a page link needs a page \"to\" from 1");
      r.target = e.value("target", "");
      // Activate indexes the list with the target unchecked, so a jump without one must not get
      // through.
      if (n.does == Does::kJump && r.target.empty()) throw Bad(where + ": a jump needs a \"target\"");
      m->nodes_.push_back(std::move(n));
      refs.push_back(std::move(r));
    }
    // An empty id means no reference and gives -1. Any other id must exist, but it may belong to a
    // later element, which is why this waits until the list is complete.
    const auto resolve = [&](const std::string& id, std::size_t i) {
      if (id.empty()) return -1;
      auto it = ids.find(id);
      if (it == ids.end()) throw Bad(fmt::format("element {}: no element {}", i + 1, base::Quote(id)));
      return it->second;
    };
    for (std::size_t i = 0; i < m->nodes_.size(); ++i) {
      Node& n = m->nodes_[i];
      n.when_tab = resolve(refs[i].tab, i);
      n.when_open = resolve(refs[i].open, i);
      n.target = resolve(refs[i].target, i);
      // This tests whether the element has an expanded state at all, not its value: one that
      // starts with "expanded" false is accepted.
      if (n.when_open >= 0 && !m->nodes_[static_cast<std::size_t>(n.when_open)].expanded)
        throw Bad(fmt::format("element {}: {} cannot open", i + 1, base::Quote(refs[i].open)));
      // The page count is the highest page mentioned, whether by content or by a link. Content on
      // pages 1 and 3 with a link to page 5 raises it to 5, although page 5 has no content of its
      // own.
      m->pages_ = std::max(m->pages_, n.when_page.value_or(1));
      if (n.does == Does::kPage) m->pages_ = std::max(m->pages_, n.to);
      m->batches_ = std::max(m->batches_, n.when_batch.value_or(1));
    }
  } catch (const Bad& e) {
    return base::Errorf("reading the page: {}", e.what());
  } catch (const json::exception& e) {
    return base::Errorf("reading the page: {}", e.what());
  }
  return m;
}

int PageModel::Find(std::string_view id) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].id == id) return static_cast<int>(i);
  return -1;
}

// The next and prev actions are disabled at the last and first page whatever the description says.
// Activate depends on this to keep page_ in range.
bool PageModel::Enabled(const Node& n) const {
  if (n.does == Does::kNext && page_ >= pages_) return false;
  if (n.does == Does::kPrev && page_ <= 1) return false;
  return n.enabled;
}

// Goes through the nodes once in list order, stacking each shown one below the previous in its
// container. Positions are relative to the container and leave scrolling out; Screen adds both.
void PageModel::Layout() {
  struct Cursor {
    std::int32_t top = 0, bottom = 0;
    bool any = false;
  };
  std::vector<Cursor> cursors(nodes_.size() + 1);  // by container index + 1
  for (auto& n : nodes_) {
    // The pane's own flag was already refreshed in this pass because it comes earlier. Pages
    // replace one another, while batches accumulate: at batch 3 the elements of batches 1 to 3
    // show. A load_more element disappears once the last batch is in.
    n.shown = (n.in < 0 || nodes_[static_cast<std::size_t>(n.in)].shown) &&
              (!n.when_page || *n.when_page == page_) && (!n.when_batch || *n.when_batch <= batch_) &&
              (n.when_tab < 0 || nodes_[static_cast<std::size_t>(n.when_tab)].selected) &&
              (n.when_open < 0 || nodes_[static_cast<std::size_t>(n.when_open)].expanded.value_or(false)) &&
              (n.does != Does::kLoadMore || batch_ < batches_);
    if (!n.shown) continue;
    // The page's own container index of -1 lands on cursor 0.
    Cursor& c = cursors[static_cast<std::size_t>(n.in + 1)];
    const auto width = n.in < 0 ? static_cast<std::int32_t>(view_.Width())
                                : static_cast<std::int32_t>(nodes_[static_cast<std::size_t>(n.in)].local.Width());
    // A new row starts one gap below the lowest bottom so far, and an inline element keeps the
    // current top unless it is the first. With a gap of 8, a 20 high element sits at 8 to 28, an
    // inline 30 high one at 8 to 38, and the next row starts at 46.
    if (!n.inline_row || !c.any) c.top = c.any ? c.bottom + gap_ : gap_;
    c.any = true;
    // Without a width the element fills what is left: in a container 800 wide, x 16 gives 800 - 16
    // - 16 = 768. The floor of 0 keeps a narrow container from producing a negative width.
    const std::int32_t w = n.w.value_or(std::max(0, width - n.x - kMargin));
    n.local = {{n.x, c.top}, {n.x + w, c.top + n.h}};
    c.bottom = std::max(c.bottom, c.top + n.h);
  }
  content_ = cursors[0].bottom + gap_;
  // Content can shrink when the page or a tab changes, so an old scroll position may now lie past
  // the end. MaxScroll reads content_, which therefore has to be set first.
  scroll_ = std::clamp(scroll_, 0, MaxScroll(-1));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // A hidden pane has no shown content, so this falls to one gap and, if the pane is at least
    // that high, its scroll returns to 0.
    nodes_[i].content = cursors[i + 1].bottom + gap_;
    nodes_[i].scroll = std::clamp(nodes_[i].scroll, 0, MaxScroll(static_cast<int>(i)));
  }
}

// Resolves the container first, so each outer scroll is already in the origin and only the direct
// container's scroll is subtracted here. With the view's top at 100, the page scrolled by 50 and a
// pane at 200, the pane is at 250; its child at 40, with the pane scrolled by 30, is at 260.
Rect PageModel::Screen(int i) const {
  const Node& n = nodes_[static_cast<std::size_t>(i)];
  Point origin = view_.min;
  std::int32_t scroll = scroll_;
  if (n.in >= 0) {
    origin = Screen(n.in).min;
    scroll = nodes_[static_cast<std::size_t>(n.in)].scroll;
  }
  return {{origin.x + n.local.min.x, origin.y + n.local.min.y - scroll},
          {origin.x + n.local.max.x, origin.y + n.local.max.y - scroll}};
}

// Intersects the container with all of its ancestors and the view, since a pane may itself be
// partly scrolled out.
Rect PageModel::Clip(int container) const {
  if (container < 0) return view_;
  return Screen(container).Intersect(Clip(nodes_[static_cast<std::size_t>(container)].in));
}

std::int32_t PageModel::MaxScroll(int container) const {
  if (container < 0) return std::max<std::int32_t>(0, content_ - static_cast<std::int32_t>(view_.Height()));
  const Node& n = nodes_[static_cast<std::size_t>(container)];
  return std::max(0, n.content - n.h);
}

// Returns a reference so that callers can write the position. They must clamp it to MaxScroll
// themselves.
std::int32_t& PageModel::ScrollOf(int container) {
  return container < 0 ? scroll_ : nodes_[static_cast<std::size_t>(container)].scroll;
}

// Searches backwards so that later elements lie on top, which lets the content of a pane win over
// the pane. The clip test excludes parts that are scrolled out of sight. Disabled elements are hit
// too and cover what is below them.
int PageModel::Hit(Point p) const {
  for (int i = static_cast<int>(nodes_.size()) - 1; i >= 0; --i) {
    const Node& n = nodes_[static_cast<std::size_t>(i)];
    if (n.shown && Contains(Screen(i), p) && Contains(Clip(n.in), p)) return i;
  }
  return -1;
}

void PageModel::Activate(int i) {
  Node& n = nodes_[static_cast<std::size_t>(i)];
  // A click on a disabled element leaves no trace: it is not recorded and the focus stays where it
  // was.
  if (!Enabled(n)) return;
  clicked_.push_back(n.id);
  // The selection belongs to the focused box, so it must not carry over to another one, where the
  // next character would erase the text.
  if (focus_ != i) select_all_ = false;
  focus_ = Focusable(n.type) ? i : -1;
  if (n.type == kRadioButton || n.type == kTabItem) {
    // Ungrouped tabs form one tab list; an ungrouped radio button stands alone.
    if (!n.group.empty() || n.type == kTabItem)
      for (auto& other : nodes_)
        if (other.type == n.type && other.group == n.group) other.selected = false;
    n.selected = true;
  } else if (n.type == kCheckBox) {
    n.selected = !n.selected;
  }
  // The toggle comes before the action, so an expandable element that does expand_all still ends
  // up open.
  if (n.expanded) n.expanded = !*n.expanded;
  switch (n.does) {
    case Does::kNothing:
      break;
    case Does::kNext:
      ++page_;
      break;
    case Does::kPrev:
      --page_;
      break;
    case Does::kPage:
      page_ = n.to;
      break;
    case Does::kJump: {
      // The changes above may have shown, hidden or moved the target, so its position has to be
      // computed afresh.
      Layout();
      const Node& t = nodes_[static_cast<std::size_t>(n.target)];
      // Puts the target one gap below the top of its container: a target at 500 with a gap of 8
      // scrolls to 492, or less if the content ends sooner. Only the direct container moves, and a
      // hidden target changes nothing.
      if (t.shown) ScrollOf(t.in) = std::clamp(t.local.min.y - gap_, 0, MaxScroll(t.in));
      break;
    }
    case Does::kExpandAll:
      for (auto& other : nodes_)
        if (other.expanded) other.expanded = true;
      break;
    case Does::kLoadMore:
      if (batch_ < batches_) ++batch_;
      break;
  }
}

void PageModel::Type(char32_t r) {
  // The focused box may have been hidden since the last layout, and hidden boxes take no text.
  Layout();
  if (focus_ < 0 || ctrl_) return;
  Node& box = nodes_[static_cast<std::size_t>(focus_)];
  if (!box.shown || box.type != kEdit) return;
  if (select_all_) {
    box.value.clear();
    select_all_ = false;
  }
  base::AppendRune(box.value, r);
}

// Searches again from the first element after each character, using the whole text typed so far.
// "NE" matches "Next" because ASCII case is ignored. Without a match the text is kept and nothing
// scrolls.
void PageModel::FindType(char32_t r) {
  if (ctrl_) return;
  if (find_select_all_) {
    find_text_.clear();
    find_select_all_ = false;
  }
  base::AppendRune(find_text_, r);
  Layout();
  const std::string wanted = base::ToLowerASCII(find_text_);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.shown && Searchable(n.type) && base::ToLowerASCII(n.name).find(wanted) != std::string::npos) {
      Reveal(static_cast<int>(i));
      return;
    }
  }
}

void PageModel::Reveal(int i) {
  const Node& n = nodes_[static_cast<std::size_t>(i)];
  const Rect box = n.in < 0 ? view_ : Screen(n.in);
  const Rect r = Screen(i);
  // An element that is fully visible vertically in its container causes no scroll. Otherwise it is
  // centred: in a box 600 high, an element 40 high at 1000 gives 1000 - 280 = 720, before
  // clamping.
  if (r.min.y < box.min.y || r.max.y > box.max.y) {
    const auto height = static_cast<std::int32_t>(box.Height());
    ScrollOf(n.in) = std::clamp(n.local.min.y - (height - n.h) / 2, 0, MaxScroll(n.in));
  }
  // The pane may itself be out of view, so it is revealed in turn, up to the page.
  if (n.in >= 0) Reveal(n.in);
}

Page PageModel::Read() {
  std::lock_guard lock(mu_);
  Layout();
  Page page{view_, {}};
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (!n.shown) continue;
    PageElement e;
    e.name = n.name;
    e.control_type = n.type;
    e.rect = Screen(static_cast<int>(i));
    // Elements scrolled out of sight stay in the result and are only flagged, whereas those not
    // shown are left out altogether.
    e.offscreen = e.rect.Intersect(Clip(n.in)).Empty();
    e.enabled = Enabled(n);
    // The state fields are set only for elements that have such a state, so the others keep their
    // defaults.
    if (n.expanded) e.expand_state = *n.expanded ? 1 : 0;
    if (n.type == kRadioButton || n.type == kTabItem) e.selected = n.selected;
    if (n.type == kCheckBox) e.toggle_state = n.selected ? 1 : 0;
    e.focused = focus_ == static_cast<int>(i);
    page.elements.push_back(std::move(e));
  }
  return page;
}

void PageModel::Mouse(const MouseEvent& e, Point p) {
  std::lock_guard lock(mu_);
  Layout();
  if (e.flags & kMouseWheel) {
    int container = -1;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      // The last match wins, and a nested pane always follows its parent, so the innermost one
      // scrolls. It keeps the wheel even at its end; nothing is passed on to the page.
      if (n.shown && n.type == kPane && Contains(Screen(static_cast<int>(i)).Intersect(Clip(n.in)), p))
        container = static_cast<int>(i);
    }
    if (container >= 0 || Contains(view_, p)) {
      // Positive wheel data scrolls up, hence the minus sign: data of -kWheelDelta moves down by
      // notch_ pixels, and half of that by half a notch. The product is formed in 64 bits so that
      // large data cannot overflow it.
      const auto px = static_cast<std::int32_t>(-std::int64_t{e.data} * notch_ / kWheelDelta);
      std::int32_t& s = ScrollOf(container);
      s = std::clamp(s + px, 0, MaxScroll(container));
      // Reaching the end while scrolling down loads one batch per event at most. Content that fits
      // without scrolling is at its end already, so there the first downward turn loads one.
      if (load_on_scroll_ && px > 0 && s == MaxScroll(container) && batch_ < batches_) ++batch_;
    }
  }
  // Only remembered here; the click happens on release. Handling down before up lets one event
  // with both flags count as a full click.
  if (e.flags & kMouseLeftDown) pressed_ = Hit(p);
  if (e.flags & kMouseLeftUp) {
    const int target = Hit(p);
    // Pressing on one element and releasing on another does nothing. The focus is dropped only
    // when both ends miss every element.
    if (target >= 0 && target == pressed_) {
      Activate(target);
    } else if (target < 0 && pressed_ < 0) {
      focus_ = -1;
      select_all_ = false;
    }
    pressed_ = -1;
  }
}

void PageModel::Key(const KeyEvent& e) {
  std::lock_guard lock(mu_);
  const bool up = (e.flags & kKeyUp) != 0;
  if (e.flags & kKeyUnicode) {
    // The character was typed on the press, so handling the release would type it twice.
    if (up) return;
    const char32_t unit = e.scan;
    // While the find bar is open, typing goes to it rather than to the page.
    const auto type = [this](char32_t r) {
      if (find_open_) {
        FindType(r);
      } else {
        Type(r);
      }
    };
    if (unit >= 0xD800 && unit < 0xDC00) {
      // A second high surrogate means the first never found its partner, so that one becomes
      // U+FFFD and the new one waits.
      if (high_surrogate_ != 0) type(0xFFFD);
      high_surrogate_ = e.scan;
      return;
    }
    char32_t r = unit;
    if (unit >= 0xDC00 && unit < 0xE000) {
      // Joins the halves of a pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. A low
      // half with nothing pending becomes U+FFFD.
      r = high_surrogate_ != 0 ? 0x10000 + ((char32_t{high_surrogate_} - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
    } else if (high_surrogate_ != 0) {
      // An ordinary character after a lone high half: the replacement goes in first to keep the
      // typing order.
      type(0xFFFD);
    }
    high_surrogate_ = 0;
    type(r);
    return;
  }
  switch (e.vk) {
    case kVkCtrl:
    case kVkLeftCtrl:
    case kVkRightCtrl:
      ctrl_ = !up;
      break;
    case kVkA:
      if (!up && ctrl_ && find_open_) {
        find_select_all_ = true;
      } else if (!up && ctrl_ && focus_ >= 0) {
        // Only marks the text; the next typed character clears it. Type ignores characters while
        // Ctrl is down, so Ctrl has to be released first.
        select_all_ = true;
      }
      break;
    case kVkF:
      if (!up && ctrl_) {
        find_open_ = true;
        // The old search text stays but counts as selected, so typing after reopening the bar
        // replaces it.
        find_select_all_ = true;
      }
      break;
    case kVkEscape:
      if (!up) find_open_ = false;
      break;
    case kVkEnter:
      // Type checks again that the focus is a shown edit box, so Enter on a multiline element of
      // another type adds nothing.
      if (!up && !find_open_ && focus_ >= 0 && nodes_[static_cast<std::size_t>(focus_)].multiline) Type('\n');
      break;
    default:
      break;
  }
}

// An unknown id and an empty box both give an empty string.
std::string PageModel::Value(std::string_view id) {
  std::lock_guard lock(mu_);
  const int i = Find(id);
  return i < 0 ? std::string() : nodes_[static_cast<std::size_t>(i)].value;
}

bool PageModel::Selected(std::string_view id) {
  std::lock_guard lock(mu_);
  const int i = Find(id);
  return i >= 0 && nodes_[static_cast<std::size_t>(i)].selected;
}

bool PageModel::Expanded(std::string_view id) {
  std::lock_guard lock(mu_);
  const int i = Find(id);
  // False for an unknown id and for an element that cannot open, as well as for a closed one.
  return i >= 0 && nodes_[static_cast<std::size_t>(i)].expanded.value_or(false);
}

std::string PageModel::Focus() {
  std::lock_guard lock(mu_);
  return focus_ < 0 ? std::string() : nodes_[static_cast<std::size_t>(focus_)].id;
}

std::int32_t PageModel::Scroll(std::string_view pane) {
  std::lock_guard lock(mu_);
  // Brings the stored positions within the current limits before one is returned.
  Layout();
  if (pane.empty()) return scroll_;
  const int i = Find(pane);
  return i < 0 ? 0 : nodes_[static_cast<std::size_t>(i)].scroll;
}

int PageModel::PageNumber() {
  std::lock_guard lock(mu_);
  return page_;
}

int PageModel::Batches() {
  std::lock_guard lock(mu_);
  return batch_;
}

std::vector<std::string> PageModel::Clicked() {
  std::lock_guard lock(mu_);
  // Ids are in click order with repeats kept, and the list is copied while the lock is held.
  return clicked_;
}

bool PageModel::FindOpen() {
  std::lock_guard lock(mu_);
  return find_open_;
}

std::string PageModel::FindText() {
  std::lock_guard lock(mu_);
  return find_text_;
}

}  // namespace zelt::platform::sim
