#include "windows/internal/platform/platform.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/console.h"
#include "base/env.h"
#include "base/gofmt.h"
#include "windows/internal/platform/linux/cdp_page_reader.h"
#include "windows/internal/platform/linux/console_tray.h"
#include "windows/internal/platform/linux/desktop_shell.h"
#include "windows/internal/platform/linux/desktop_tray.h"
#include "windows/internal/platform/linux/gtk_tray.h"
#include "windows/internal/platform/linux/sysfs_power.h"
#include "windows/internal/platform/linux/x11_desktop.h"
#include "windows/internal/platform/linux/xdg_autostart.h"
#include "windows/internal/platform/linux/xtest_input.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/screen_script.h"

namespace zelt::platform {
namespace {

// A scripted machine on the system's clock with this process's own folders.
std::shared_ptr<sim::Machine> OwnMachine() {
  auto machine = std::make_shared<sim::Machine>(SystemClock());
  machine->SetCacheDir(x11::XdgCacheDir());
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) machine->SetExecutablePath(exe.string());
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

struct Backend {
  std::string_view name;
  base::Result<Platform> (*open)();  // null while the backend is not built into this program
};

constexpr std::array<Backend, 2> kBackends{{{"sim", &OpenSim}, {"x11", &OpenX11}}};

}  // namespace

base::Result<Platform> Open() {
  if (auto chosen = base::EnvString("ZELT_PLATFORM", ""); !chosen.empty()) return Open(chosen);
  if (!base::EnvString("DISPLAY", "").empty()) return Open("x11");
  return base::Errorf(
      "no desktop to run on: DISPLAY is not set; set DISPLAY to an X server, or ZELT_PLATFORM=sim for the simulated "
      "desktop");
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
