#include "windows/cmd/zelt/folders.h"

#include <filesystem>

#include "base/os_file.h"
#include "windows/cmd/zelt/target.h"

namespace zelt {
namespace {

std::string Join(const std::string& dir, const char* name) {
  return base::Utf8Path((base::FsPath(dir) / name).lexically_normal());
}

}  // namespace

std::string AppDataDir(platform::Shell& shell) {
  auto cache = shell.CacheDir();
  if (cache && !cache->empty()) return Join(*cache, "zelt");
  return Join(shell.TempDir(), "zelt");
}

base::Result<config::Config> LoadConfig(const std::string& path, const std::string& data_dir) {
  config::Config cfg;
  if (path.empty()) {
    cfg = config::Default();
  } else {
    auto loaded = config::Load(path);
    if (!loaded) return base::Wrapf(loaded.error(), "loading config");
    cfg = *std::move(loaded);
  }
  if (path.empty() || cfg.App.TempDir == config::kDefaultTempDir) cfg.App.TempDir = Join(data_dir, "tmp");
  if (path.empty() || cfg.Output.LogDir.starts_with("/home/")) cfg.Output.LogDir = Join(data_dir, "logs");
  if (path.empty() || cfg.App.ScanDir.empty()) cfg.App.ScanDir = Join(data_dir, "screens");
  cfg.App.Mode = "web";
  cfg.AI.UseVision = true;
  return cfg;
}

std::string FrameDir(const std::string& frame_dir, const config::Config& cfg) {
  if (!frame_dir.empty()) return frame_dir;
  return Join(cfg.App.ScanDir, "screens");
}

base::Result<Startup> Prepare(const Options& opts, platform::Shell& shell) {
  Startup s;
  auto target = ResolveTarget(opts.monitor, opts.window, opts.region);
  if (!target) return std::unexpected(target.error());
  s.target = *std::move(target);
  s.data_dir = AppDataDir(shell);
  auto cfg = LoadConfig(opts.config, s.data_dir);
  if (!cfg) return std::unexpected(cfg.error());
  s.config = *std::move(cfg);
  if (!opts.store_url.empty()) s.config.Store.URL = opts.store_url;
  s.frame_dir = FrameDir(opts.frame_dir, s.config);
  return s;
}

}  // namespace zelt
