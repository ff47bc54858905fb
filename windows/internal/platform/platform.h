#pragma once
// One platform backend: every interface the application uses, and the choice
// of backend at run time.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "windows/internal/platform/clock.h"
#include "windows/internal/platform/desktop.h"
#include "windows/internal/platform/input.h"
#include "windows/internal/platform/page.h"
#include "windows/internal/platform/power.h"
#include "windows/internal/platform/screen.h"
#include "windows/internal/platform/shell.h"
#include "windows/internal/platform/signin.h"
#include "windows/internal/platform/tray.h"

namespace zelt::platform {

// A backend's interfaces; every member is set, and they may share one object.
struct Platform {
  std::string name;  // the backend's name, as ZELT_PLATFORM takes it
  std::shared_ptr<Screen> screen;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Input> input;
  std::shared_ptr<PageReader> pages;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Power> power;
  std::shared_ptr<SignInStart> sign_in;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Clock> clock;
};

// The backend that ZELT_PLATFORM names; when it is unset or empty, "win32" on
// Windows, elsewhere "x11" if DISPLAY is set, else an error naming both (the
// simulated desktop is only ever chosen on purpose).
base::Result<Platform> Open();
// The backend of that name: "sim" (a scripted desktop on the system's clock:
// the screen ZELT_SIM_SCREEN scripts, else one black display), "win32" or
// "x11"; fails,
// naming the choices, for any other name or one not built into this program.
base::Result<Platform> Open(std::string_view name);

}  // namespace zelt::platform
