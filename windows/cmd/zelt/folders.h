#pragma once
// The application's data folder, the settings file with its folders placed
// under it, and the frame folder.

#include <string>

#include "base/error.h"
#include "internal/config/config.h"
#include "windows/cmd/zelt/command_line.h"
#include "windows/internal/platform/shell.h"
#include "windows/internal/screen/screen.h"

namespace zelt {

// "zelt" in the user's cache folder, or in the temporary folder when the
// system names no cache folder. Nothing is created.
std::string AppDataDir(platform::Shell& shell);

// The settings of the file at path (the built-in ones when path is empty),
// with the built-in temporary folder, any log folder under "/home/" and an
// empty scan folder moved to "tmp", "logs" and "screens" of data_dir (all
// three there when path is empty); the mode is always "web" and vision on.
// A file that cannot be read or decoded fails with "loading config: …".
base::Result<config::Config> LoadConfig(const std::string& path, const std::string& data_dir);

// The folder of kept screens: frame_dir when it is not empty, unchanged;
// otherwise "screens" inside the settings' scan folder.
std::string FrameDir(const std::string& frame_dir, const config::Config& cfg);

// What the start-up goes on with once the command line is read.
struct Startup {
  screen::Target target;
  std::string data_dir;
  config::Config config;
  std::string frame_dir;
};

// The target, the settings (with -store-url, when given, as the store's
// address) and the frame folder of the command line; the first failure is
// returned.
base::Result<Startup> Prepare(const Options& opts, platform::Shell& shell);

}  // namespace zelt
