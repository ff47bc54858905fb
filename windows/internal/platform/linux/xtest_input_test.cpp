#include "windows/internal/platform/linux/xtest_input.h"

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/needs.h"
#include "windows/internal/platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace zelt::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A window of the test's own on the server, and the events it got.
class Target {
 public:
  explicit Target(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Target() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  bool Open(Rect at) {
    if (dpy_ == nullptr) return false;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), at.min.x, at.min.y,
                               static_cast<unsigned>(at.Width()), static_cast<unsigned>(at.Height()), 0, 0, 0);
    XSelectInput(dpy_, win_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask);
    XMapRaised(dpy_, win_);
    if (!WaitFor([](const XEvent& e) { return e.type == MapNotify; })) return false;
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    events_.clear();
    return true;
  }

  // Waits until an event that pred accepts has arrived; false at the deadline.
  bool WaitFor(const std::function<bool(const XEvent&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen)
        if (pred(events_[seen])) return true;
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        // Keys lent a character change the mapping; translate with the new one.
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == KeyPress) typed_ += Char(e.xkey);
        events_.push_back(e);
      }
      if (seen < events_.size()) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
  }

  std::size_t Count(int type, unsigned detail) const {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.type == type && (type == KeyPress || e.xbutton.button == detail)) ++n;
    return n;
  }
  const std::vector<XEvent>& events() const { return events_; }
  const std::string& typed() const { return typed_; }

 private:
  // The character a key press types, from its keysym; modifiers type nothing.
  static std::string Char(XKeyEvent& key) {
    KeySym sym = NoSymbol;
    char buf[8];
    XLookupString(&key, buf, sizeof buf, &sym, nullptr);
    char32_t r = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) r = static_cast<char32_t>(sym);
    if ((sym & 0xFF000000) == 0x01000000) r = static_cast<char32_t>(sym & 0xFFFFFF);
    if (r == 0) return "";
    std::string out;
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
  }

  ::Display* dpy_;
  ::Window win_ = 0;
  std::vector<XEvent> events_;
  std::string typed_;
};

// The Unicode down and up of each UTF-16 unit.
std::vector<InputEvent> Typed(std::u16string_view units) {
  std::vector<InputEvent> out;
  for (char16_t u : units) {
    out.push_back(KeyEvent{0, static_cast<std::uint16_t>(u), kKeyUnicode});
    out.push_back(KeyEvent{0, static_cast<std::uint16_t>(u), kKeyUnicode | kKeyUp});
  }
  return out;
}

class PlatformXTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(Xvfb::Needed());
    auto server = Xvfb::Start({800, 600});
    ASSERT_TRUE(server) << server.error().Text();
    xvfb = std::move(*server);
    target = std::make_unique<Target>(xvfb->display());
    ASSERT_TRUE(target->Open({{100, 100}, {400, 300}}));
    auto opened = XTestInput::Open(xvfb->display());
    ASSERT_TRUE(opened) << opened.error().Text();
    input = *opened;
  }

  // Connections close before the server goes.
  void TearDown() override {
    input.reset();
    target.reset();
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Target> target;
  std::shared_ptr<XTestInput> input;
};

TEST_F(PlatformXTestTest, AClickReachesTheWindowUnderThePointer) {
  input->MoveCursor({250, 180});
  EXPECT_EQ(input->CursorPos(), (Point{250, 180}));
  const InputEvent click[] = {MouseEvent{0, 0, 0, kMouseLeftDown}, MouseEvent{0, 0, 0, kMouseLeftUp}};
  const SendResult r = input->Send(click);
  EXPECT_EQ(r.inserted, 2u);
  EXPECT_EQ(r.error, "");
  ASSERT_TRUE(target->WaitFor([](const XEvent& e) { return e.type == ButtonRelease; }));
  const XEvent& press = target->events().front();
  ASSERT_EQ(press.type, ButtonPress);
  EXPECT_EQ(press.xbutton.button, 1u);
  EXPECT_EQ(press.xbutton.x, 150);
  EXPECT_EQ(press.xbutton.y, 80);
}

TEST_F(PlatformXTestTest, WheelNotchesAndMovesBecomePointerEvents) {
  input->MoveCursor({200, 200});
  const InputEvent down[] = {MouseEvent{0, 0, -2 * kWheelDelta, kMouseWheel}};
  EXPECT_EQ(input->Send(down).inserted, 1u);
  const InputEvent up[] = {MouseEvent{0, 0, kWheelDelta, kMouseWheel}};
  EXPECT_EQ(input->Send(up).inserted, 1u);
  ASSERT_TRUE(target->WaitFor([&](const XEvent&) { return target->Count(ButtonPress, 4) == 1; }));
  EXPECT_EQ(target->Count(ButtonPress, 5), 2u);

  // Absolute moves run over the screen (here also the primary display) in
  // 65536 steps; relative ones go from where the pointer is.
  for (std::uint32_t whole : {0u, kMouseVirtualDesk}) {
    input->MoveCursor({0, 0});
    const InputEvent absolute[] = {MouseEvent{32768, 16384, 0, kMouseMove | kMouseAbsolute | whole}};
    EXPECT_EQ(input->Send(absolute).inserted, 1u);
    EXPECT_EQ(input->CursorPos(), (Point{400, 150}));
  }
  const InputEvent relative[] = {MouseEvent{-2, 1, 0, kMouseMove}};
  EXPECT_EQ(input->Send(relative).inserted, 1u);
  const Point p = input->CursorPos();
  EXPECT_LT(p.x, 400);
  EXPECT_GT(p.y, 150);
}

TEST_F(PlatformXTestTest, TypedTextReachesTheFocusedWindow) {
  // ASCII with and without Shift, Latin-1, and characters no key carries,
  // one of them beyond the basic plane.
  const std::u16string text = u"Hi, é€Ж😀!";
  const auto events = Typed(text);
  const SendResult r = input->Send(events);
  EXPECT_EQ(r.inserted, events.size()) << r.error;
  ASSERT_TRUE(target->WaitFor([&](const XEvent&) { return target->typed() == "Hi, é€Ж😀!"; }))
      << target->typed();

  // The same characters again go through the keys lent to them before.
  EXPECT_EQ(input->Send(Typed(u"€Ж")).inserted, 4u);
  ASSERT_TRUE(target->WaitFor([&](const XEvent&) { return target->typed() == "Hi, é€Ж😀!€Ж"; }))
      << target->typed();
}

TEST_F(PlatformXTestTest, VirtualKeysPressTheirXKeys) {
  const InputEvent ctrl_a[] = {KeyEvent{0x11, 0, 0}, KeyEvent{0x41, 0, 0}, KeyEvent{0x41, 0, kKeyUp},
                               KeyEvent{0x11, 0, kKeyUp}, KeyEvent{0x0D, 0, 0}, KeyEvent{0x0D, 0, kKeyUp}};
  EXPECT_EQ(input->Send(ctrl_a).inserted, 6u);
  ASSERT_TRUE(target->WaitFor([](const XEvent& e) {
    return e.type == KeyPress && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_Return;
  }));
  std::vector<KeySym> pressed;
  unsigned a_state = 0;
  for (const auto& e : target->events()) {
    if (e.type != KeyPress) continue;
    const KeySym sym = XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0);
    pressed.push_back(sym);
    if (sym == XK_a) a_state = e.xkey.state;
  }
  EXPECT_EQ(pressed, (std::vector<KeySym>{XK_Control_L, XK_a, XK_Return}));
  EXPECT_TRUE(a_state & ControlMask);

  // A key with no X counterpart stops the batch there.
  const InputEvent odd[] = {KeyEvent{0x41, 0, 0}, KeyEvent{0xE7, 0, 0}, KeyEvent{0x41, 0, kKeyUp}};
  const SendResult r = input->Send(odd);
  EXPECT_EQ(r.inserted, 1u);
  EXPECT_EQ(r.error, "no X key for virtual key 0xe7");
  const InputEvent release[] = {KeyEvent{0x41, 0, kKeyUp}};
  EXPECT_EQ(input->Send(release).inserted, 1u);
}

}  // namespace
}  // namespace zelt::platform::x11
