// The built zelt on a real X display as a Linux desktop user has it: the
// display chosen without ZELT_PLATFORM, the icon docked in a real system tray
// (trayer) and used with the mouse and keyboard through XTest, the dashboard
// opened through xdg-open and the About box on screen.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/fakes/anthropic/fake_anthropic.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uevent.h"
#include "tests/support/wait.h"
#include "windows/internal/platform/testing/xvfb.h"

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelt::platform::x11::Xvfb;
using zelt::testkit::ChildProcess;
using zelt::testkit::ZeltProcess;

// Polls until f holds or the deadline passes.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds deadline) {
  return zelt::testkit::WaitUntil(f, deadline);
}

struct RGB {
  int r, g, b;
};

// The test's own connection: what is on the display, and a user's hands.
class Display {
 public:
  // Windows come and go while the test looks: a failed request reads as nothing.
  explicit Display(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~Display() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Mapped windows, depth first from the root.
  std::vector<Window> Tree() {
    std::vector<Window> out;
    Walk(DefaultRootWindow(dpy_), out);
    return out;
  }
  std::optional<unsigned long> Pid(Window w) {
    Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False), type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(dpy_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && items == 1)
      pid = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
  }
  std::string Name(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &name) != 0 && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  }
  std::string Class(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(dpy_, w, &hint) != 0) out = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
  }
  // The last word of its _NET_WM_WINDOW_TYPE, as "POPUP_MENU"; empty without one.
  std::string Type(Window w) {
    Atom prop = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, prop, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32 && items == 1) {
      char* name = XGetAtomName(dpy_, *reinterpret_cast<Atom*>(data));
      if (name != nullptr) {
        out = name;
        XFree(name);
      }
    }
    if (data != nullptr) XFree(data);
    constexpr std::string_view kPrefix = "_NET_WM_WINDOW_TYPE_";
    return out.starts_with(kPrefix) ? out.substr(kPrefix.size()) : out;
  }
  Window Parent(Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n) == 0) return 0;
    if (children != nullptr) XFree(children);
    return parent == root ? 0 : parent;
  }
  bool Inside(Window w, Window ancestor) {
    for (Window p = Parent(w); p != 0; p = Parent(p))
      if (p == ancestor) return true;
    return false;
  }
  // The window's centre on the screen.
  std::pair<int, int> Centre(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), a.width / 2, a.height / 2, &x, &y, &child);
    return {x, y};
  }
  // How many of the window's pixels are within 12 of the colour in each channel.
  int Count(Window w, RGB want) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_, w, &a) == 0) return 0;
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    int n = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (std::abs(r - want.r) <= 12 && std::abs(g - want.g) <= 12 && std::abs(b - want.b) <= 12) ++n;
      }
    XDestroyImage(img);
    return n;
  }
  void Click(std::pair<int, int> at, unsigned button = 1, int times = 1) {
    XTestFakeMotionEvent(dpy_, -1, at.first, at.second, 0);
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, 0);
      XTestFakeButtonEvent(dpy_, button, False, 0);
    }
    XSync(dpy_, False);
  }
  void Key(KeySym key) {
    KeyCode code = XKeysymToKeycode(dpy_, key);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    XSync(dpy_, False);
  }

 private:
  void Walk(Window w, std::vector<Window>& out) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n) == 0) return;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      out.push_back(children[i]);
      Walk(children[i], out);
    }
    if (children != nullptr) XFree(children);
  }

  ::Display* dpy_;
};

// Glyph fills: 15 percent on battery is amber, 80 percent the normal green.
constexpr RGB kAmber{240, 170, 50}, kGreen{76, 199, 90};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(Xvfb::Needed());
    fs::create_directories(home_ + "/bin");
    // A recording xdg-open, as the user's own would be found first on PATH.
    const std::string opener = home_ + "/bin/xdg-open";
    ASSERT_TRUE(base::WriteFile(opener, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}/opened'\n", home_), 0755));
    ASSERT_TRUE(fake_.Start());
    auto x = Xvfb::Start({1280, 800});
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    x_ = std::make_unique<Display>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
    env_ = {{"HOME", home_},
            {"XDG_CACHE_HOME", home_ + "/cache"},
            {"PATH", home_ + "/bin"},
            {"DISPLAY", xvfb_->display()},
            {"NO_AT_BRIDGE", "1"},
            {"ANTHROPIC_API_KEY", "test-key"},
            {"ANTHROPIC_BASE_URL", fake_.URL()}};
  }
  void TearDown() override {
    zelt_.reset();
    tray_.reset();
    x_.reset();
    xvfb_.reset();
    fake_.Stop();
  }

  // A system tray host on the display, docked at the top right.
  void StartTray() {
    tray_ = std::make_unique<ChildProcess>(
        "/usr/bin/trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                 "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint",
                                 "0x202020", "--SetDockType", "false"},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()}});
    ASSERT_TRUE(Eventually([&] { return Panel() != 0; }, 30s)) << tray_->Err();
  }
  Window Panel() {
    for (Window w : x_->Tree())
      if (x_->Class(w) == "trayer" && x_->Name(w) == "panel") return w;
    return 0;
  }
  // The icon's window: zelt's, docked inside the tray's panel.
  Window Icon(pid_t pid) {
    const Window panel = Panel();
    for (Window w : x_->Tree())
      if (x_->Pid(w) == static_cast<unsigned long>(pid) && x_->Class(w) == "Zelt" && x_->Inside(w, panel)) return w;
    return 0;
  }
  Window Titled(std::string_view title) {
    for (Window w : x_->Tree())
      if (x_->Name(w) == title) return w;
    return 0;
  }
  // zelt's popup menu, while it is up.
  Window Menu(pid_t pid) {
    for (Window w : x_->Tree())
      if (x_->Type(w) == "POPUP_MENU" && x_->Pid(w) == static_cast<unsigned long>(pid)) return w;
    return 0;
  }
  std::string Opened() {
    std::ifstream in(home_ + "/opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zelt::testkit::TempDir tmp_{"zelt-e2e-desktop"};
  const std::string home_ = tmp_.Path();
  zelt::fakes::FakeAnthropic fake_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Display> x_;
  std::unique_ptr<ChildProcess> tray_;
  std::unique_ptr<ZeltProcess> zelt_;
  std::map<std::string, std::string> env_;
};

TEST_F(DesktopTest, TheDisplayIsUsedWithoutBeingNamedAndNoDisplayIsAnError) {
  ChildProcess listed(ZELT_BINARY, {"-list-displays"}, env_);
  ASSERT_EQ(listed.Wait(), 0) << listed.Err();
  EXPECT_NE(listed.Out().find(" 1280x800  "), std::string::npos) << listed.Out();

  auto bare = env_;
  bare.erase("DISPLAY");
  ChildProcess refused(ZELT_BINARY, {"-list-displays"}, bare);
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find("❌ no desktop to run on: DISPLAY is not set; set DISPLAY to an X server, or "
                               "ZELT_PLATFORM=sim for the simulated desktop"),
            std::string::npos)
      << refused.Err();
}

TEST_F(DesktopTest, WithoutASystemTrayTheMenuIsOnTheTerminal) {
  zelt_ = std::make_unique<ZeltProcess>(ZELT_BINARY, std::vector<std::string>{"-port", "0", "-console"}, env_);
  ASSERT_NE(zelt_->DashboardPort(120s), 0) << zelt_->Err();
  ASSERT_TRUE(zelt_->WaitForOutput("  5  Quit\n", 60s)) << zelt_->Out() << zelt_->Err();
  EXPECT_TRUE(zelt_->WaitForOutput("Zelt — not watching · ", 10s)) << zelt_->Out();
  EXPECT_NE(zelt_->Err().find("No tray icon: no system tray on this display (no owner of _NET_SYSTEM_TRAY_S0); "
                              "the tray's menu is on this terminal instead"),
            std::string::npos)
      << zelt_->Err();
  zelt_->Signal(SIGINT);
  EXPECT_EQ(zelt_->Wait(), 0) << zelt_->Err();
}

// The tray icon, its picture, its menu, the dashboard and the About box, with
// the battery read from a fixture folder bound over the kernel's.
TEST_F(DesktopTest, TheIconDocksFollowsTheBatteryAndItsMenuWorks) {
  ZELT_NEED(zelt::testkit::Feature("a mount namespace, to show zelt a battery",
                                    std::system("unshare --mount true 2>/dev/null") != 0 ? "unshare --mount failed" : ""));
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/trayer", "trayer"));
  const std::string power = home_ + "/power";
  fs::create_directories(power + "/AC");
  fs::create_directories(power + "/BAT0");
  auto put = [&](const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(power + "/" + file, text + "\n"));
  };
  put("AC/type", "Mains");
  put("AC/online", "0");
  put("BAT0/type", "Battery");
  put("BAT0/present", "1");
  put("BAT0/capacity", "15");
  StartTray();

  std::vector<std::string> args = {"--mount", "/bin/sh", "-c",
                                   "/bin/mount --bind \"$0\" /sys/class/power_supply && exec \"$@\"",
                                   power, ZELT_BINARY, "-port", "0", "-console", "-watch", "-poll", "200ms"};
  zelt_ = std::make_unique<ZeltProcess>("/usr/bin/unshare", args, env_);
  const std::uint16_t port = zelt_->DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt_->Out() << zelt_->Err();
  // unshare and sh each replace themselves, so zelt keeps the child's pid.
  const pid_t pid = zelt_->Pid();

  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = Icon(pid)) != 0; }, 60s)) << "the icon did not dock" << zelt_->Err();
  ASSERT_TRUE(Eventually([&] { return x_->Count(icon, kAmber) > 0; }, 30s)) << "no amber fill at 15%";
  EXPECT_EQ(x_->Count(icon, kGreen), 0);

  put("BAT0/capacity", "80");
  // As the kernel says a supply changed; without it the charge is read again
  // within 30 seconds all the same.
  using namespace std::string_view_literals;
  (void)zelt::testkit::AnnounceUevent("change@/devices/test/power_supply/BAT0\0ACTION=change\0SUBSYSTEM=power_supply\0"sv);
  ASSERT_TRUE(Eventually([&] { return x_->Count(icon, kGreen) > 0; }, 60s)) << "no green fill at 80%";
  EXPECT_EQ(x_->Count(icon, kAmber), 0);

  // A click pops the menu up; its second item stops the watching -watch began.
  // From the top, Down passes over the separator; from the bottom, Up does
  // not meet the second item, which is greyed while frames are finished.
  auto choose = [&](KeySym key, int presses) {
    x_->Click(x_->Centre(icon));
    ASSERT_TRUE(Eventually([&] { return Menu(pid) != 0; }, 20s)) << "no menu";
    for (int i = 0; i < presses; ++i) x_->Key(key);
    x_->Key(XK_Return);
    ASSERT_TRUE(Eventually([&] { return Menu(pid) == 0; }, 20s)) << "the menu stayed up";
  };
  choose(XK_Down, 2);
  ASSERT_TRUE(Eventually([&] { return zelt_->Err().find("Stopped watching") != std::string::npos; }, 30s))
      << zelt_->Err();

  // A double-click opens the dashboard's own address.
  x_->Click(x_->Centre(icon), 1, 2);
  const std::string address = fmt::format("http://localhost:{}\n", port);
  ASSERT_TRUE(Eventually([&] { return Opened() == address; }, 20s)) << Opened() << zelt_->Err();

  // About, below the separator.
  choose(XK_Up, 2);
  Window about = 0;
  ASSERT_TRUE(Eventually([&] { return (about = Titled("About Zelt")) != 0; }, 20s)) << zelt_->Err();
  EXPECT_EQ(x_->Pid(about), static_cast<unsigned long>(pid));

  choose(XK_Up, 1);
  EXPECT_EQ(zelt_->Wait(), 0) << zelt_->Err();
  EXPECT_EQ(Opened(), address);
}

}  // namespace
