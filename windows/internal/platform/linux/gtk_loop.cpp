#include "windows/internal/platform/linux/gtk_loop.h"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "windows/internal/platform/linux/x11_error_trap.h"

// GTK, GLib, fontconfig, Mesa's libepoxy and the rest keep caches for the life
// of the process that the leak checker of the sanitizer builds would report at
// every exit. Only a whole allocation stack names these libraries on every
// machine; the test programs that open GTK record whole stacks (cmake/zelt.cmake).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf\n"
         "leak:libatk\nleak:libepoxy.so\nleak:libX11.so\nleak:libdbus-1.so\n";
}
#endif

namespace zelt::platform::x11::gtk {
namespace {

std::mutex mu;  // guards the two below
std::optional<std::thread::id> gtk_thread;
bool own_thread_started = false;

int run_depth = 0;  // GTK's thread only

gboolean RunPosted(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  return G_SOURCE_REMOVE;
}

// Called with mu held.
base::Result<void> OpenLocked() {
  if (gtk_thread) {
    if (*gtk_thread == std::this_thread::get_id()) return {};
    return base::Errorf("GTK already runs on another thread");
  }
  const std::string display = base::EnvString("DISPLAY", "");
  if (display.empty()) return base::Errorf("no X display: DISPLAY is not set");
  gdk_set_allowed_backends("x11");
  g_set_prgname("zelt");
  if (!gtk_init_check(nullptr, nullptr)) return base::Errorf("GTK cannot open the X display {}", base::Quote(display));
  ShareErrorHandler(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
  gtk_thread = std::this_thread::get_id();
  return {};
}

// A thread that runs GTK's loop for the rest of the process, for windows
// shown while no tray runs it.
base::Result<void> StartOwnThreadLocked() {
  if (own_thread_started) return base::Errorf("GTK cannot open the X display");
  own_thread_started = true;
  std::promise<base::Result<void>> opened;
  auto ready = opened.get_future();
  std::thread([&opened] {
    // The caller holds mu until the result is known.
    base::Result<void> r = OpenLocked();
    const bool ok = r.has_value();
    opened.set_value(std::move(r));
    if (ok) Run();
  }).detach();
  return ready.get();
}

}  // namespace

base::Result<void> OpenHere() {
  std::lock_guard lock(mu);
  return OpenLocked();
}

bool OnGtkThread() {
  std::lock_guard lock(mu);
  return gtk_thread && *gtk_thread == std::this_thread::get_id();
}

base::Result<void> Post(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    if (!gtk_thread) {
      if (auto r = StartOwnThreadLocked(); !r) return r;
    }
    if (*gtk_thread != std::this_thread::get_id()) {
      g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(f)), nullptr);
      return {};
    }
  }
  f();
  return {};
}

void Run() {
  ++run_depth;
  gtk_main();
  --run_depth;
}

void Quit() {
  if (run_depth > 0) gtk_main_quit();
}

}  // namespace zelt::platform::x11::gtk
