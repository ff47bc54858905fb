#include "windows/internal/platform/platform.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/env.h"
#include "base/gofmt.h"
#include "windows/internal/platform/sim/machine.h"

namespace zelt::platform {
namespace {

// The user's cache folder as the freedesktop rules place it.
std::optional<std::string> UserCacheDir() {
  if (auto xdg = base::Getenv("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return xdg;
  if (auto home = base::Getenv("HOME"); home && !home->empty())
    return (std::filesystem::path(*home) / ".cache").string();
  return std::nullopt;
}

// A scripted desktop of one full-HD display on the system's clock, with this
// process's own folders, for running the program where no desktop is.
Platform OpenSim() {
  auto machine = std::make_shared<sim::Machine>(SystemClock());
  machine->AddDisplay({R"(\\.\DISPLAY1)", {{0, 0}, {1920, 1080}}, true});
  machine->SetCacheDir(UserCacheDir());
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) machine->SetExecutablePath(exe.string());
  return sim::Machine::Bundle(machine);
}

struct Backend {
  std::string_view name;
  Platform (*open)();  // null while the backend is not built into this program
};

constexpr std::array<Backend, 2> kBackends{{{"sim", &OpenSim}, {"x11", nullptr}}};

}  // namespace

base::Result<Platform> Open() { return Open(base::EnvString("ZELT_PLATFORM", "sim")); }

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
