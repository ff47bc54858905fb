#include "windows/internal/platform/linux/x11_desktop.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "windows/internal/platform/linux/x11_error_trap.h"

// Xlib last: its macros (None, Bool, Status, True …) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace zelt::platform::x11 {
namespace {

// Beyond this many pixels a copy fails rather than exhausting memory.
constexpr std::int64_t kMaxCopyPixels = std::int64_t{1} << 28;
// The longest title Desktop hands out, in UTF-16 units.
constexpr std::size_t kMaxTitleUnits = 511;
// Longest property read, in 32-bit units.
constexpr long kMaxPropertyLongs = 1 << 16;

base::Error NoSuchWindow(WindowId id) { return base::Error(fmt::format("no window 0x{:x}", id)); }

// s cut to whole characters that fit in max UTF-16 units.
std::string CutUtf16(std::string s, std::size_t max) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t need = len == 4 ? 2 : 1;
    if (units + need > max) break;
    units += need;
    i = std::min(s.size(), i + len);
  }
  s.resize(i);
  return s;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The 8-bit value of a pixel's channel under mask.
std::uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  const unsigned long top = (1UL << bits) - 1;
  return static_cast<std::uint8_t>(v * 255 / top);
}

// Writes the XImage's w × h pixels into dst at `at`.
void Unpack(XImage* xi, int w, int h, Image& dst, Point at) {
  unsigned long red = xi->red_mask, green = xi->green_mask, blue = xi->blue_mask;
  if (red == 0 && green == 0 && blue == 0) {
    red = 0xFF0000;
    green = 0xFF00;
    blue = 0xFF;
  }
  const bool plain = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && red == 0xFF0000 &&
                     green == 0xFF00 && blue == 0xFF;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = dst.pix.data() + static_cast<std::size_t>(at.y + y) * dst.stride +
                        static_cast<std::size_t>(at.x) * 4;
    if (plain) {
      std::copy_n(reinterpret_cast<const std::uint8_t*>(xi->data) + static_cast<std::size_t>(y) * xi->bytes_per_line,
                  static_cast<std::size_t>(w) * 4, row);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(xi, x, y);
      row[4 * x] = Channel(p, blue);
      row[4 * x + 1] = Channel(p, green);
      row[4 * x + 2] = Channel(p, red);
      row[4 * x + 3] = 255;
    }
  }
}

base::Result<Image> Canvas(const Rect& area, std::string_view what) {
  if (area.Empty()) return base::Errorf("{}: the area is empty ({}x{})", what, area.Width(), area.Height());
  if (area.Width() > kMaxCopyPixels || area.Height() > kMaxCopyPixels ||
      area.Width() * area.Height() > kMaxCopyPixels)
    return base::Errorf("{}: {}x{} is too large", what, area.Width(), area.Height());
  return Image::Filled(static_cast<int>(area.Width()), static_cast<int>(area.Height()), {});
}

enum AtomIndex {
  kNetClientListStacking,
  kNetClientList,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kNetActiveWindow,
  kNetWmState,
  kNetWmStateHidden,
  kWmState,
  kAtomCount,
};

constexpr std::array<const char*, kAtomCount> kAtomNames{
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING",         "_NET_WM_PID",
    "_NET_ACTIVE_WINDOW",        "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN", "WM_STATE",
};

constexpr long kIconicState = 3;

}  // namespace

struct X11Desktop::Conn {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  bool monitors = false;  // RandR 1.5 monitor lists
  bool shm = false;       // shared-memory copies still worth trying
  XImage* shm_image = nullptr;
  XShmSegmentInfo shm_seg{};
  std::array<Atom, kAtomCount> atoms{};

  ~Conn() {
    DropShm();
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  void DropShm() {
    if (shm_image == nullptr) return;
    XShmDetach(dpy, &shm_seg);
    XSync(dpy, False);
    XDestroyImage(shm_image);
    shmdt(shm_seg.shmaddr);
    shm_image = nullptr;
    shm_seg = {};
  }

  // A shared image of w × h pixels, made anew when the size changes; null
  // when the server will not share memory with this process.
  XImage* ShmImage(int w, int h) {
    if (shm_image != nullptr && shm_image->width == w && shm_image->height == h) return shm_image;
    DropShm();
    const int scr = DefaultScreen(dpy);
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)),
                                  ZPixmap, nullptr, &shm_seg, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (img == nullptr) return nullptr;
    shm_seg.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm_seg.shmid < 0) {
      XDestroyImage(img);
      return nullptr;
    }
    shm_seg.shmaddr = img->data = static_cast<char*>(shmat(shm_seg.shmid, nullptr, 0));
    // Marked for removal at once, so the segment goes with the last detach
    // even if this process dies.
    shmctl(shm_seg.shmid, IPC_RMID, nullptr);
    if (shm_seg.shmaddr == reinterpret_cast<char*>(-1)) {
      img->data = nullptr;
      XDestroyImage(img);
      shm_seg = {};
      return nullptr;
    }
    shm_seg.readOnly = False;
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &shm_seg);
    if (trap.Check() != 0) {
      XDestroyImage(img);
      shmdt(shm_seg.shmaddr);
      shm_seg = {};
      return nullptr;
    }
    shm_image = img;
    return img;
  }

  Rect RootRect() {
    ::Window r = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth) == 0) return {};
    return {{0, 0}, {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}};
  }

  base::Result<std::vector<Display>> ListDisplays() {
    if (!monitors) return std::vector<Display>{{DisplayString(dpy), RootRect(), true}};
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
    if (m == nullptr) return base::Errorf("the X server did not list its monitors");
    std::vector<Display> out;
    for (int i = 0; i < n; ++i) {
      std::string name;
      if (char* s = XGetAtomName(dpy, m[i].name); s != nullptr) {
        name = s;
        XFree(s);
      }
      out.push_back({std::move(name), Rect::FromEdges(m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height),
                     m[i].primary != 0});
    }
    XRRFreeMonitors(m);
    return out;
  }

  // Copies piece, which lies inside the root window, into dst at `at`.
  base::Result<void> CopyRoot(const Rect& piece, Image& dst, Point at) {
    const auto w = static_cast<int>(piece.Width());
    const auto h = static_cast<int>(piece.Height());
    if (shm) {
      if (XImage* img = ShmImage(w, h);
          img != nullptr && XShmGetImage(dpy, root, img, piece.min.x, piece.min.y, AllPlanes) != 0) {
        Unpack(img, w, h, dst, at);
        return base::Ok();
      }
      DropShm();
      shm = false;
    }
    ErrorTrap trap(dpy);
    XImage* img = XGetImage(dpy, root, piece.min.x, piece.min.y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    const int code = trap.Check();
    if (img == nullptr) return base::Errorf("the X server would not copy the screen: {}", ErrorText(dpy, code));
    Unpack(img, w, h, dst, at);
    XDestroyImage(img);
    return base::Ok();
  }

  // The property's items (bytes for format 8, longs for format 32), or
  // nullopt when the window lacks it or it has another type.
  template <typename T>
  std::optional<std::vector<T>> Property(::Window w, Atom prop, Atom type, Atom* actual = nullptr) {
    Atom got = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, kMaxPropertyLongs, False, type, &got, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    std::optional<std::vector<T>> out;
    constexpr int want = sizeof(T) == 1 ? 8 : 32;
    if (data != nullptr && got != 0 && format == want) {
      const T* p = reinterpret_cast<const T*>(data);
      out.emplace(p, p + items);
      if (actual != nullptr) *actual = got;
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  std::optional<unsigned long> Cardinal(::Window w, Atom prop, Atom type) {
    auto v = Property<unsigned long>(w, prop, type);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
  }

  // Front to back: the manager's stacking list, its client list, or the
  // root's children.
  std::vector<::Window> TopLevel() {
    std::vector<::Window> out;
    if (auto v = Property<unsigned long>(root, atoms[kNetClientListStacking], XA_WINDOW)) {
      out.assign(v->rbegin(), v->rend());
    } else if (auto list = Property<unsigned long>(root, atoms[kNetClientList], XA_WINDOW)) {
      out.assign(list->rbegin(), list->rend());
    } else {
      ::Window r = 0, parent = 0;
      ::Window* kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy, root, &r, &parent, &kids, &n) != 0) {
        out.assign(std::make_reverse_iterator(kids + n), std::make_reverse_iterator(kids));
        if (kids != nullptr) XFree(kids);
      }
    }
    return out;
  }

  std::string Title(::Window w) {
    if (auto s = Property<char>(w, atoms[kNetWmName], atoms[kUtf8String]))
      return CutUtf16(std::string(s->begin(), s->end()), kMaxTitleUnits);
    Atom type = 0;
    auto s = Property<char>(w, XA_WM_NAME, AnyPropertyType, &type);
    if (!s) return {};
    std::string title(s->begin(), s->end());
    if (type == XA_STRING) title = Latin1ToUtf8(title);
    return CutUtf16(std::move(title), kMaxTitleUnits);
  }

  bool Minimised(::Window w) {
    if (auto state = Cardinal(w, atoms[kWmState], atoms[kWmState]); state && *state == kIconicState) return true;
    auto states = Property<unsigned long>(w, atoms[kNetWmState], XA_ATOM);
    return states && std::ranges::find(*states, atoms[kNetWmStateHidden]) != states->end();
  }

  std::optional<XWindowAttributes> Attributes(::Window w) {
    XWindowAttributes a{};
    if (w == 0 || XGetWindowAttributes(dpy, w, &a) == 0) return std::nullopt;
    return a;
  }

  bool ManagerKeepsActiveWindow() {
    return Property<unsigned long>(root, atoms[kNetActiveWindow], XA_WINDOW).has_value();
  }
};

X11Desktop::X11Desktop(std::unique_ptr<Conn> conn) : c_(std::move(conn)) {}

X11Desktop::~X11Desktop() = default;

base::Result<std::shared_ptr<X11Desktop>> X11Desktop::Open(std::string_view display_name) {
  auto dpy = OpenDisplay(display_name);
  if (!dpy) return std::unexpected(dpy.error());
  auto c = std::make_unique<Conn>();
  c->dpy = *dpy;
  c->root = DefaultRootWindow(c->dpy);

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  c->monitors = XRRQueryExtension(c->dpy, &event_base, &error_base) != 0 &&
                XRRQueryVersion(c->dpy, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
  c->shm = XShmQueryExtension(c->dpy) != 0;

  std::array<char*, kAtomCount> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = const_cast<char*>(kAtomNames[i]);
  XInternAtoms(c->dpy, names.data(), kAtomCount, False, c->atoms.data());
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(c)));
}

// --- Screen.

base::Result<std::vector<Display>> X11Desktop::Displays() {
  std::lock_guard lock(mu_);
  return c_->ListDisplays();
}

Rect X11Desktop::VirtualDesktop() {
  std::lock_guard lock(mu_);
  return c_->RootRect();
}

base::Result<Image> X11Desktop::CopyDesktop(const Rect& area) {
  std::lock_guard lock(mu_);
  auto out = Canvas(area, "copying the desktop");
  if (!out) return out;
  const Rect root = c_->RootRect();
  std::vector<Rect> shown;
  if (auto displays = c_->ListDisplays(); displays && !displays->empty()) {
    for (const auto& d : *displays) shown.push_back(d.bounds);
  } else {
    shown.push_back(root);
  }
  for (const Rect& d : shown) {
    const Rect piece = area.Intersect(d).Intersect(root);
    if (piece.Empty()) continue;
    const Point at{piece.min.x - area.min.x, piece.min.y - area.min.y};
    if (auto copied = c_->CopyRoot(piece, *out, at); !copied)
      return base::Wrapf(copied.error(), "copying the desktop");
  }
  return out;
}

base::Result<Image> X11Desktop::CopyWindow(WindowId window) {
  std::lock_guard lock(mu_);
  const auto w = static_cast<::Window>(window);
  auto attrs = c_->Attributes(w);
  if (!attrs) return std::unexpected(NoSuchWindow(window));
  if (attrs->map_state != IsViewable) return base::Errorf("the window is not shown");
  auto out = Canvas({{0, 0}, {attrs->width, attrs->height}}, "copying the window");
  if (!out) return out;
  ErrorTrap trap(c_->dpy);
  XImage* img = XGetImage(c_->dpy, w, 0, 0, static_cast<unsigned>(attrs->width),
                          static_cast<unsigned>(attrs->height), AllPlanes, ZPixmap);
  const int code = trap.Check();
  if (img == nullptr) return base::Errorf("the window would not draw itself: {}", ErrorText(c_->dpy, code));
  Unpack(img, attrs->width, attrs->height, *out, {0, 0});
  XDestroyImage(img);
  return out;
}

// --- Desktop.

std::vector<WindowInfo> X11Desktop::Windows() {
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> out;
  for (const ::Window w : c_->TopLevel()) {
    auto attrs = c_->Attributes(w);
    if (!attrs || attrs->c_class == InputOnly) continue;
    out.push_back({w, c_->Title(w), attrs->map_state == IsViewable, c_->Minimised(w)});
  }
  return out;
}

bool X11Desktop::WindowExists(WindowId window) {
  std::lock_guard lock(mu_);
  return c_->Attributes(static_cast<::Window>(window)).has_value();
}

std::string X11Desktop::WindowTitle(WindowId window) {
  std::lock_guard lock(mu_);
  if (!c_->Attributes(static_cast<::Window>(window))) return {};
  return c_->Title(static_cast<::Window>(window));
}

base::Result<Rect> X11Desktop::WindowBounds(WindowId window) {
  std::lock_guard lock(mu_);
  const auto w = static_cast<::Window>(window);
  auto attrs = c_->Attributes(w);
  if (!attrs) return std::unexpected(NoSuchWindow(window));
  int x = 0, y = 0;
  ::Window child = 0;
  if (XTranslateCoordinates(c_->dpy, w, c_->root, 0, 0, &x, &y, &child) == 0)
    return base::Errorf("window 0x{:x} is not on this screen", window);
  return Rect::FromEdges(x, y, x + attrs->width, y + attrs->height);
}

std::string X11Desktop::WindowProgram(WindowId window) {
  std::optional<unsigned long> pid;
  {
    std::lock_guard lock(mu_);
    const auto w = static_cast<::Window>(window);
    if (!c_->Attributes(w)) return {};
    // A process id means nothing on another host.
    if (auto machine = c_->Property<char>(w, XA_WM_CLIENT_MACHINE, XA_STRING)) {
      std::array<char, 256> host{};
      if (gethostname(host.data(), host.size() - 1) != 0 ||
          std::string_view(machine->data(), machine->size()) != std::string_view(host.data()))
        return {};
    }
    pid = c_->Cardinal(w, c_->atoms[kNetWmPid], XA_CARDINAL);
  }
  if (!pid || *pid == 0) return {};
  std::error_code ec;
  if (const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *pid), ec); !ec)
    return exe.filename().string();
  // Another user's program file is hidden; its command line is not.
  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", *pid), std::ios::binary);
  std::string argv0;
  if (!cmdline || !std::getline(cmdline, argv0, '\0')) return {};
  return std::filesystem::path(argv0).filename().string();
}

bool X11Desktop::IsMinimised(WindowId window) {
  std::lock_guard lock(mu_);
  const auto w = static_cast<::Window>(window);
  return c_->Attributes(w) && c_->Minimised(w);
}

void X11Desktop::Restore(WindowId window) {
  std::lock_guard lock(mu_);
  const auto w = static_cast<::Window>(window);
  if (!c_->Attributes(w)) return;
  ErrorTrap trap(c_->dpy);
  XMapRaised(c_->dpy, w);
}

WindowId X11Desktop::Foreground() {
  std::lock_guard lock(mu_);
  if (auto active = c_->Property<unsigned long>(c_->root, c_->atoms[kNetActiveWindow], XA_WINDOW))
    return active->empty() ? 0 : active->front();
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(c_->dpy, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == c_->root) return 0;
  // Focus may rest on a window inside a top-level one.
  while (true) {
    ::Window r = 0, parent = 0;
    ::Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(c_->dpy, focus, &r, &parent, &kids, &n) == 0) return 0;
    if (kids != nullptr) XFree(kids);
    if (parent == c_->root) return focus;
    focus = parent;
  }
}

void X11Desktop::BringToFront(WindowId window) {
  std::lock_guard lock(mu_);
  const auto w = static_cast<::Window>(window);
  if (!c_->Attributes(w)) return;
  ErrorTrap trap(c_->dpy);
  if (c_->ManagerKeepsActiveWindow()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = c_->atoms[kNetActiveWindow];
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // asked for by the user's own tool
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(c_->dpy, c_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    return;
  }
  XRaiseWindow(c_->dpy, w);
  XSetInputFocus(c_->dpy, w, RevertToParent, CurrentTime);
}

}  // namespace zelt::platform::x11
