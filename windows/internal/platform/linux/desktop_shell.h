#pragma once
// The shell of a freedesktop session: addresses open in the user's browser
// through xdg-open, message boxes are GTK dialogs, and the folders follow the
// XDG rules.

#include <optional>
#include <string>
#include <string_view>

#include "windows/internal/platform/shell.h"

namespace zelt::platform::x11 {

// The user's cache folder as the freedesktop rules place it: XDG_CACHE_HOME
// when absolute, else ~/.cache; none without either.
std::optional<std::string> XdgCacheDir();

class DesktopShell final : public Shell {
 public:
  // Starts xdg-open, found on PATH, with the address as its one argument and
  // no shell; only http and https addresses. A failed start is an error; an
  // xdg-open that fails later is logged.
  base::Result<void> OpenURL(std::string_view url) override;
  // A GTK dialog in front of the other windows; several may be open at once.
  // Where GTK cannot open the display, the text goes to the standard output.
  void ShowMessage(std::string_view caption, std::string_view text) override;
  // The terminal belongs to the user: nothing to hide.
  void HideConsole() override {}
  // XdgCacheDir.
  base::Result<std::string> CacheDir() override;
  std::string TempDir() override;
  base::Result<std::string> ExecutablePath() override;
};

}  // namespace zelt::platform::x11
