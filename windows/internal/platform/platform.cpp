#include "windows/internal/platform/platform.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/console.h"
#include "base/env.h"
#include "base/gofmt.h"
#include "base/host.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/screen_script.h"
#ifdef _WIN32
#include "windows/internal/platform/win32/gdi_desktop.h"
#include "windows/internal/platform/win32/notify_tray.h"
#include "windows/internal/platform/win32/run_key.h"
#include "windows/internal/platform/win32/send_input.h"
#include "windows/internal/platform/win32/system_power.h"
#include "windows/internal/platform/win32/uia_walker.h"
#include "windows/internal/platform/win32/win_shell.h"
#else
#include "windows/internal/platform/linux/cdp_page_reader.h"
#include "windows/internal/platform/linux/console_tray.h"
#include "windows/internal/platform/linux/desktop_shell.h"
#include "windows/internal/platform/linux/desktop_tray.h"
#include "windows/internal/platform/linux/gtk_tray.h"
#include "windows/internal/platform/linux/sysfs_power.h"
#include "windows/internal/platform/linux/x11_desktop.h"
#include "windows/internal/platform/linux/xdg_autostart.h"
#include "windows/internal/platform/linux/xtest_input.h"
#endif

namespace zelt::platform {
namespace {

// A scripted machine on the system's clock with this process's own folders.
std::shared_ptr<sim::Machine> OwnMachine() {
  auto machine = std::make_shared<sim::Machine>(SystemClock());
#ifdef _WIN32
  win32::WinShell shell;
  if (auto cache = shell.CacheDir()) machine->SetCacheDir(*cache);
  if (auto exe = shell.ExecutablePath()) machine->SetExecutablePath(*exe);
#else
  machine->SetCacheDir(x11::XdgCacheDir());
  if (auto exe = base::ExecutablePath()) machine->SetExecutablePath(*exe);
#endif
  return machine;
}

// A scripted desktop for running the program where no desktop is: the screen
// that the file named by ZELT_SIM_SCREEN scripts (see sim/screen_script.h),
// else one full-HD display that stays black.
base::Result<Platform> OpenSim() {
  auto machine = OwnMachine();
  if (auto path = base::Getenv("ZELT_SIM_SCREEN"); path && !path->empty()) {
    auto script = sim::LoadScreenScript(*path);
    if (!script) return base::Wrapf(script.error(), "ZELT_SIM_SCREEN {}", base::Quote(*path));
    if (auto ok = sim::ApplyScreenScript(*machine, *script); !ok)
      return base::Wrapf(ok.error(), "ZELT_SIM_SCREEN {}", base::Quote(*path));
  } else {
    machine->AddDisplay({R"(\\.\DISPLAY1)", {{0, 0}, {1920, 1080}}, true});
  }
  return sim::Machine::Bundle(machine);
}

#ifdef _WIN32
// The Windows desktop: GDI copies and the desktop's windows, SendInput, pages
// read through UI Automation, the tray icon of the shell with its window's message loop, the power status,
// the current user's Run key and the shell's folders; the scripted machine
// serves the clock.
base::Result<Platform> OpenWin32() {
  auto desktop = win32::GdiDesktop::Open();
  if (!desktop) return std::unexpected(desktop.error());
  Platform p = sim::Machine::Bundle(OwnMachine());
  p.name = "win32";
  p.screen = *desktop;
  p.desktop = *desktop;
  p.input = std::make_shared<win32::SendInputInput>();
  p.pages = std::make_shared<win32::UiaPageReader>();
  p.tray = std::make_shared<win32::NotifyTray>();
  p.power = std::make_shared<win32::SystemPower>();
  p.sign_in = std::make_shared<win32::RunKey>();
  p.shell = std::make_shared<win32::WinShell>();
  return p;
}
#else
// The screen, windows and input of the X server that DISPLAY names, pages
// read from the browser's debugging port, sign-in start as an XDG autostart
// entry, power from sysfs, the shell of the freedesktop session and a tray
// icon in its system tray (the menu on the terminal where it has none); the
// scripted machine serves the clock.
base::Result<Platform> OpenX11() {
  auto x = x11::X11Desktop::Open("");
  if (!x) return std::unexpected(x.error());
  auto input = x11::XTestInput::Open("");
  if (!input) return std::unexpected(input.error());
  auto pages = x11::CdpPageReader::Open("");
  if (!pages) return std::unexpected(pages.error());
  Platform p = sim::Machine::Bundle(OwnMachine());
  p.name = "x11";
  p.screen = *x;
  p.desktop = *x;
  p.input = *input;
  p.pages = *pages;
  p.sign_in = std::make_shared<x11::XdgAutostart>();
  p.power = std::make_shared<linux_power::SysfsPower>();
  p.shell = std::make_shared<x11::DesktopShell>();
  p.tray = std::make_shared<x11::DesktopTray>(
      std::make_unique<x11::GtkTray>(), std::make_unique<linux_tray::ConsoleTray>(), [](std::string_view why) {
        base::Log().Printf("{}No tray icon: {}; the tray's menu is on this terminal instead", base::marker::kWarn,
                           why);
      });
  return p;
}
#endif

struct Backend {
  std::string_view name;
  base::Result<Platform> (*open)();  // null while the backend is not built into this program
};

#ifdef _WIN32
constexpr std::array<Backend, 3> kBackends{{{"sim", &OpenSim}, {"win32", &OpenWin32}, {"x11", nullptr}}};
#else
constexpr std::array<Backend, 2> kBackends{{{"sim", &OpenSim}, {"x11", &OpenX11}}};
#endif

}  // namespace

base::Result<Platform> Open() {
  if (auto chosen = base::EnvString("ZELT_PLATFORM", ""); !chosen.empty()) return Open(chosen);
#ifdef _WIN32
  return Open("win32");
#else
  if (!base::EnvString("DISPLAY", "").empty()) return Open("x11");
  return base::Errorf(
      "no desktop to run on: DISPLAY is not set; set DISPLAY to an X server, or ZELT_PLATFORM=sim for the simulated "
      "desktop");
#endif
}

base::Result<Platform> Open(std::string_view name) {
  std::string all, built;
  for (const auto& b : kBackends) {
    all += all.empty() ? "" : " or ";
    all += b.name;
    if (b.open == nullptr) continue;
    built += built.empty() ? "" : ", ";
    built += b.name;
  }
  for (const auto& b : kBackends) {
    if (b.name != name) continue;
    if (b.open == nullptr)
      return base::Errorf("ZELT_PLATFORM {}: that platform is not built into this program (built: {})",
                          base::Quote(name), built);
    return b.open();
  }
  return base::Errorf("ZELT_PLATFORM {}: no such platform; choose {} (built: {})", base::Quote(name), all, built);
}

}  // namespace zelt::platform
