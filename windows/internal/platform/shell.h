#pragma once
// The user's shell: the default browser, message boxes, the console window
// and the user's folders.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelt::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Starts opening url in the default browser without waiting for it.
  virtual base::Result<void> OpenURL(std::string_view url) = 0;
  // Shows an information box without owner, in front; returns when the user closes it.
  virtual void ShowMessage(std::string_view caption, std::string_view text) = 0;
  // Hides the program's console window, making one first when it has none.
  virtual void HideConsole() = 0;
  // The user's cache folder (local application data); fails when the system has none.
  virtual base::Result<std::string> CacheDir() = 0;
  // The system's folder for temporary files.
  virtual std::string TempDir() = 0;
  // The path of the running program's executable.
  virtual base::Result<std::string> ExecutablePath() = 0;
};

}  // namespace zelt::platform
