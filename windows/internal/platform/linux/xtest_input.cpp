#include "windows/internal/platform/linux/xtest_input.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "windows/internal/platform/linux/x11_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace zelt::platform::x11 {
namespace {

// Normalised absolute coordinates run over 65536 steps.
constexpr std::int64_t kAbsoluteSteps = 65536;

constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;

// The X keys of the virtual keys the application presses, and their kin.
const std::map<std::uint16_t, KeySym>& VirtualKeys() {
  static const std::map<std::uint16_t, KeySym> keys = [] {
    std::map<std::uint16_t, KeySym> m{
        {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0D, XK_Return},    {0x10, XK_Shift_L},
        {0x11, XK_Control_L}, {0x12, XK_Alt_L},     {0x13, XK_Pause},     {0x14, XK_Caps_Lock},
        {0x1B, XK_Escape},    {0x20, XK_space},     {0x21, XK_Prior},     {0x22, XK_Next},
        {0x23, XK_End},       {0x24, XK_Home},      {0x25, XK_Left},      {0x26, XK_Up},
        {0x27, XK_Right},     {0x28, XK_Down},      {0x2D, XK_Insert},    {0x2E, XK_Delete},
        {0x5B, XK_Super_L},   {0xA0, XK_Shift_L},   {0xA1, XK_Shift_R},   {0xA2, XK_Control_L},
        {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},     {0xA5, XK_Alt_R},
    };
    for (std::uint16_t d = 0; d < 10; ++d) m[static_cast<std::uint16_t>(0x30 + d)] = XK_0 + d;
    for (std::uint16_t l = 0; l < 26; ++l) m[static_cast<std::uint16_t>(0x41 + l)] = XK_a + l;
    for (std::uint16_t f = 0; f < 12; ++f) m[static_cast<std::uint16_t>(0x70 + f)] = XK_F1 + f;
    return m;
  }();
  return keys;
}

// The keysym of a character: Latin-1 keysyms are the characters themselves,
// the others are the Unicode keysyms.
KeySym CharKeySym(char32_t r) {
  if ((r >= 0x20 && r <= 0x7E) || (r >= 0xA0 && r <= 0xFF)) return r;
  return 0x01000000 | r;
}

bool HighSurrogate(std::uint16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool LowSurrogate(std::uint16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

struct XTestInput::Conn {
  ::Display* dpy = nullptr;
  std::vector<KeyCode> spare;  // keycodes without any keysym at the start
  // The characters lent to spare keys, the least recently typed first.
  std::list<std::pair<KeySym, KeyCode>> lent;
  std::uint16_t high = 0;  // the last high surrogate seen

  ~Conn() {
    if (dpy == nullptr) return;
    for (const auto& [sym, code] : lent) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy, code, 1, &none, 1);
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  Rect Whole() { return {{0, 0}, {DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))}}; }

  // The primary display by RandR, else the whole screen.
  Rect Primary() {
    const Window root = DefaultRootWindow(dpy);
    const Rect whole = Whole();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (res == nullptr) return whole;
    std::optional<Rect> found;
    if (const RROutput out = XRRGetOutputPrimary(dpy, root); out != None) {
      if (XRROutputInfo* info = XRRGetOutputInfo(dpy, res, out)) {
        if (info->crtc != None) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
            found = Rect{{crtc->x, crtc->y},
                         {crtc->x + static_cast<std::int32_t>(crtc->width),
                          crtc->y + static_cast<std::int32_t>(crtc->height)}};
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(info);
      }
    }
    XRRFreeScreenResources(res);
    return found && !found->Empty() ? *found : whole;
  }

  // The key that types sym, and whether it needs Shift; lends a spare key the
  // character when no key carries it on its first two levels.
  base::Result<std::pair<KeyCode, bool>> KeyFor(KeySym sym) {
    if (const KeyCode code = XKeysymToKeycode(dpy, sym); code != 0) {
      if (XkbKeycodeToKeysym(dpy, code, 0, 0) == sym) return std::pair{code, false};
      if (XkbKeycodeToKeysym(dpy, code, 0, 1) == sym) return std::pair{code, true};
    }
    for (auto it = lent.begin(); it != lent.end(); ++it) {
      if (it->first != sym) continue;
      lent.splice(lent.end(), lent, it);
      return std::pair{it->second, false};
    }
    KeyCode code;
    if (lent.size() < spare.size()) {
      code = spare[lent.size()];
    } else if (!lent.empty()) {
      code = lent.front().second;
      lent.pop_front();
    } else {
      return base::Errorf("the keyboard has no spare key to type U+{:04X} with", sym & 0xFFFFFF);
    }
    // The same character on both levels, so that Shift makes no difference.
    KeySym both[2] = {sym, sym};
    ErrorTrap trap(dpy);
    XChangeKeyboardMapping(dpy, code, 2, both, 1);
    if (const int err = trap.Check(); err != 0)
      return base::Errorf("could not give a key the character U+{:04X}: {}", sym & 0xFFFFFF, ErrorText(dpy, err));
    lent.emplace_back(sym, code);
    return std::pair{code, false};
  }

  base::Result<void> Key(KeySym sym, bool up) {
    auto key = KeyFor(sym);
    if (!key) return std::unexpected(key.error());
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    const bool shifted = key->second && shift != 0;
    if (shifted && !up) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key->first, up ? False : True, CurrentTime);
    if (shifted && up) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    return base::Ok();
  }

  base::Result<void> Keyboard(const KeyEvent& k) {
    const bool up = (k.flags & kKeyUp) != 0;
    if (k.flags & kKeyUnicode) {
      if (HighSurrogate(k.scan)) {
        high = k.scan;
        return base::Ok();
      }
      char32_t r = k.scan;
      if (LowSurrogate(k.scan))
        r = HighSurrogate(high) ? 0x10000 + ((char32_t{high} - 0xD800) << 10) + (k.scan - 0xDC00) : 0xFFFD;
      return Key(CharKeySym(r), up);
    }
    if (k.flags & kKeyScanCode) return base::Errorf("keys by scan code are not supported");
    auto it = VirtualKeys().find(k.vk);
    if (it == VirtualKeys().end()) return base::Errorf("no X key for virtual key 0x{:02x}", k.vk);
    const KeyCode code = XKeysymToKeycode(dpy, it->second);
    if (code == 0) return base::Errorf("the keyboard has no key for virtual key 0x{:02x}", k.vk);
    XTestFakeKeyEvent(dpy, code, up ? False : True, CurrentTime);
    return base::Ok();
  }

  void Mouse(const MouseEvent& m) {
    if (m.flags & kMouseMove) {
      if (m.flags & kMouseAbsolute) {
        const Rect area = (m.flags & kMouseVirtualDesk) ? Whole() : Primary();
        const auto x = area.min.x + static_cast<int>(std::int64_t{m.dx} * area.Width() / kAbsoluteSteps);
        const auto y = area.min.y + static_cast<int>(std::int64_t{m.dy} * area.Height() / kAbsoluteSteps);
        XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(dpy, m.dx, m.dy, CurrentTime);
      }
    }
    const std::array<std::pair<std::uint32_t, std::pair<unsigned, Bool>>, 4> buttons{{
        {kMouseLeftDown, {kLeftButton, True}},
        {kMouseLeftUp, {kLeftButton, False}},
        {kMouseRightDown, {kRightButton, True}},
        {kMouseRightUp, {kRightButton, False}},
    }};
    for (const auto& [flag, press] : buttons)
      if (m.flags & flag) XTestFakeButtonEvent(dpy, press.first, press.second, CurrentTime);
    if (m.flags & kMouseWheel) {
      // Away from the user (positive data) scrolls up.
      const unsigned button = m.data > 0 ? kWheelUp : kWheelDown;
      for (int n = std::abs(m.data / kWheelDelta); n > 0; --n) {
        XTestFakeButtonEvent(dpy, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy, button, False, CurrentTime);
      }
    }
  }
};

base::Result<std::shared_ptr<XTestInput>> XTestInput::Open(std::string_view display_name) {
  auto opened = OpenDisplay(display_name);
  if (!opened) return std::unexpected(opened.error());
  ::Display* dpy = *opened;
  auto conn = std::make_unique<Conn>();
  conn->dpy = dpy;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
    return base::Errorf("the X server {} does not offer XTEST", DisplayString(dpy));
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map != nullptr) {
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
        conn->spare.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }
  return std::shared_ptr<XTestInput>(new XTestInput(std::move(conn)));
}

XTestInput::XTestInput(std::unique_ptr<Conn> conn) : c_(std::move(conn)) {}

XTestInput::~XTestInput() = default;

Point XTestInput::CursorPos() {
  std::lock_guard lock(mu_);
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(c_->dpy, DefaultRootWindow(c_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

void XTestInput::MoveCursor(Point p) {
  std::lock_guard lock(mu_);
  XTestFakeMotionEvent(c_->dpy, -1, p.x, p.y, CurrentTime);
  XSync(c_->dpy, False);
}

SendResult XTestInput::Send(std::span<const InputEvent> events) {
  std::lock_guard lock(mu_);
  SendResult result;
  for (const auto& e : events) {
    if (const auto* m = std::get_if<MouseEvent>(&e)) {
      c_->Mouse(*m);
    } else if (auto r = c_->Keyboard(std::get<KeyEvent>(e)); !r) {
      result.error = r.error().Text();
      break;
    }
    ++result.inserted;
  }
  XSync(c_->dpy, False);
  // Lending keys makes the server announce each new mapping to every client.
  while (XPending(c_->dpy) > 0) {
    XEvent ev;
    XNextEvent(c_->dpy, &ev);
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
  }
  return result;
}

}  // namespace zelt::platform::x11
