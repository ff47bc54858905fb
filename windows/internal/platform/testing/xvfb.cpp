#include "windows/internal/platform/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/process.h"
#include "windows/internal/platform/linux/x11_error_trap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelt::platform::x11 {
namespace {

constexpr int kFirstDisplay = 90;
constexpr int kLastDisplay = 199;
constexpr auto kStartTimeout = std::chrono::seconds(20);
// The fd on which the server writes its display number once it takes clients.
constexpr int kReadyFd = 3;

bool DisplayInUse(int n) {
  std::error_code ec;
  return std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n), ec) ||
         std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n), ec);
}

// Reads the server's ready line; false when it ended or the deadline passed first.
bool AwaitReady(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    std::array<char, 32> buf{};
    const ssize_t n = base::ReadSome(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    got.append(buf.data(), static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) return true;
  }
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string Xvfb::Program() {
  auto found = base::LookPath("Xvfb");
  return found ? *found : std::string();
}

zelt::testkit::Need Xvfb::Needed() {
  return zelt::testkit::Package("xvfb", Program().empty() ? "Xvfb is not on the PATH" : "");
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(Size screen) {
  const std::string program = Program();
  if (program.empty()) return base::Errorf("Xvfb is not installed");
  const std::string geometry = fmt::format("{}x{}x24", screen.width, screen.height);
  const std::string ready_fd = std::to_string(kReadyFd);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;

  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    if (DisplayInUse(n)) continue;
    const std::string display = fmt::format(":{}", n);
    std::vector<std::string> args{program, display, "-displayfd", ready_fd, "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", geometry};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("making a pipe: {}", std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return base::Errorf("starting Xvfb: {}", std::strerror(errno));
    }
    if (pid == 0) {
      // The server must not outlive a test program that dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], kReadyFd);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    const bool ready = AwaitReady(fds[0], deadline);
    close(fds[0]);
    if (ready) return std::unique_ptr<Xvfb>(new Xvfb(pid, display));
    Stop(pid);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return base::Errorf("Xvfb did not start on any display from :{} to :{}", kFirstDisplay, kLastDisplay);
}

Xvfb::~Xvfb() { Stop(pid_); }

struct Painter::Conn {
  ::Display* dpy = nullptr;
  GC gc = nullptr;
  ~Conn() {
    if (gc != nullptr) XFreeGC(dpy, gc);
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  Atom A(const char* name) { return XInternAtom(dpy, name, False); }

  base::Result<void> Put(::Window target, const Image& picture, Point at) {
    if (!picture.Valid() || picture.width == 0 || picture.height == 0) return base::Errorf("the picture is empty");
    const int scr = DefaultScreen(dpy);
    // XDestroyImage frees the data, so the image gets a malloc'd copy.
    auto* data = static_cast<char*>(std::malloc(picture.pix.size()));
    if (data == nullptr) return base::Errorf("out of memory");
    std::memcpy(data, picture.pix.data(), picture.pix.size());
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), static_cast<unsigned>(DefaultDepth(dpy, scr)), ZPixmap,
                               0, data, static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height),
                               32, picture.stride);
    if (img == nullptr) {
      std::free(data);
      return base::Errorf("the server's visual takes no 32-bit pixels");
    }
    img->byte_order = LSBFirst;
    XPutImage(dpy, target, gc, img, 0, 0, at.x, at.y, static_cast<unsigned>(picture.width),
              static_cast<unsigned>(picture.height));
    XDestroyImage(img);
    XSync(dpy, False);
    return base::Ok();
  }
};

Painter::Painter(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Painter::~Painter() = default;

base::Result<std::unique_ptr<Painter>> Painter::Connect(const std::string& display) {
  InstallErrorHandler();
  auto c = std::make_unique<Conn>();
  c->dpy = XOpenDisplay(display.c_str());
  if (c->dpy == nullptr) return base::Errorf("cannot open the X display {}", display);
  c->gc = XCreateGC(c->dpy, DefaultRootWindow(c->dpy), 0, nullptr);
  return std::unique_ptr<Painter>(new Painter(std::move(c)));
}

base::Result<void> Painter::PaintRoot(const Image& picture, Point at) {
  return c_->Put(DefaultRootWindow(c_->dpy), picture, at);
}

base::Result<WindowId> Painter::CreateWindow(const TestWindow& spec) {
  ::Display* d = c_->dpy;
  const int scr = DefaultScreen(d);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), spec.bounds.min.x, spec.bounds.min.y,
                                         static_cast<unsigned>(spec.bounds.Width()),
                                         static_cast<unsigned>(spec.bounds.Height()), 0, BlackPixel(d, scr),
                                         BlackPixel(d, scr));
  if (w == 0) return base::Errorf("the server made no window");
  if (!spec.net_title.empty())
    XChangeProperty(d, w, c_->A("_NET_WM_NAME"), c_->A("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.net_title.data()),
                    static_cast<int>(spec.net_title.size()));
  if (!spec.wm_name.empty())
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.wm_name.data()), static_cast<int>(spec.wm_name.size()));
  if (!spec.client_machine.empty())
    XChangeProperty(d, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.client_machine.data()),
                    static_cast<int>(spec.client_machine.size()));
  if (spec.announce_pid) {
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, c_->A("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (spec.mapped) XMapWindow(d, w);
  XSync(d, False);
  return w;
}

base::Result<void> Painter::PaintWindow(WindowId window, const Image& picture) {
  return c_->Put(static_cast<::Window>(window), picture, {0, 0});
}

void Painter::MoveResize(WindowId window, const Rect& bounds) {
  XMoveResizeWindow(c_->dpy, static_cast<::Window>(window), bounds.min.x, bounds.min.y,
                    static_cast<unsigned>(bounds.Width()), static_cast<unsigned>(bounds.Height()));
  XSync(c_->dpy, False);
}

void Painter::Iconify(WindowId window) {
  const auto w = static_cast<::Window>(window);
  const Atom wm_state = c_->A("WM_STATE");
  const unsigned long state[2] = {3, 0};  // IconicState, no icon window
  XChangeProperty(c_->dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                  2);
  XUnmapWindow(c_->dpy, w);
  XSync(c_->dpy, False);
}

void Painter::Destroy(WindowId window) {
  XDestroyWindow(c_->dpy, static_cast<::Window>(window));
  XSync(c_->dpy, False);
}

}  // namespace zelt::platform::x11
