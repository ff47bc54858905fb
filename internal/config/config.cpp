/*
 * Builds the settings from defaults and a JSON file, and finds a secret in the environment or in
 * small key files. Load starts from Default and hands Decode a Schema whose entries point into
 * that same object, so the file's values are written over the defaults in place. loadSecret tries
 * the variable first, then the file in the working folder, then the one in the home folder, and
 * stops at the first non-empty key. LoadAPIKey only supplies the names and the home folder.
 */
#include "internal/config/config.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/file.h"
#include "base/os_file.h"
#include "base/user_dirs.h"
#include "base/utf8.h"
#include "internal/config/decode_internal.h"
#include "internal/config/secret_internal.h"

namespace zelt::config {

namespace {

namespace fs = std::filesystem;

// Ties each JSON key to the address of the field it fills, so the record may be used only while c
// is alive and in place. A field without an entry here can't be set from the file. The record
// names, such as AIConfig, turn up in the decoder's error messages, where the tests expect them
// word for word.
Record Schema(Config& c) {
  auto& cam = c.Camera;
  auto& ai = c.AI;
  auto& ch = c.AI.Channel;
  auto& st = c.Store;
  auto& sc = c.Scan;
  auto& app = c.App;
  return Record{
      "Config",
      {
          {"camera", Record{"CameraConfig",
                            {{"width", &cam.Width},
                             {"height", &cam.Height},
                             {"quality", &cam.Quality},
                             {"autofocus", &cam.Autofocus},
                             {"timeout_ms", &cam.Timeout},
                             {"device", &cam.Device}}}},
          {"ocr", Record{"OCRConfig", {{"language", &c.OCR.Language}, {"psm", &c.OCR.PSM}}}},
          {"ai", Record{"AIConfig",
                        {{"extract_model", &ai.ExtractModel},
                         {"answer_model", &ai.AnswerModel},
                         {"max_tokens", &ai.MaxTokens},
                         {"use_vision", &ai.UseVision},
                         {"max_concurrent", &ai.MaxConcurrent},
                         {"backend", &ai.Backend},
                         {"channel", Record{"ChannelConfig",
                                            {{"url", &ch.URL},
                                             {"key", &ch.Key},
                                             {"name", &ch.Name},
                                             {"agent", &ch.Agent}}}}}}},
          {"store", Record{"StoreConfig",
                           {{"url", &st.URL},
                            {"key", &st.Key},
                            {"collection", &st.Collection},
                            {"timeout_seconds", &st.TimeoutSec}}}},
          {"output", Record{"OutputConfig", {{"log_dir", &c.Output.LogDir}, {"console", &c.Output.Console}}}},
          {"scan", Record{"ScanConfig",
                          {{"width", &sc.Width},
                           {"height", &sc.Height},
                           {"fps", &sc.FPS},
                           {"codec", &sc.Codec},
                           {"quality", &sc.Quality},
                           {"lens_position", &sc.LensPosition},
                           {"extract_fps", &sc.ExtractFPS},
                           {"sharpness_floor", &sc.SharpnessFloor},
                           {"duplicate_threshold", &sc.DuplicateThreshold},
                           {"lead_in_seconds", &sc.LeadInSeconds},
                           {"max_gap_seconds", &sc.MaxGapSeconds},
                           {"max_frames", &sc.MaxFrames},
                           {"max_recording_seconds", &sc.MaxRecordingSeconds}}}},
          {"app", Record{"AppConfig",
                         {{"capture_interval_seconds", &app.CaptureInterval},
                          {"temp_dir", &app.TempDir},
                          {"mode", &app.Mode},
                          {"scan_dir", &app.ScanDir},
                          {"keep_recordings", &app.KeepRecordings},
                          {"demo_image_path", &app.DemoImagePath}}}},
      }};
}

// In the system's own separators, so that a Windows folder reads as one.
std::string Join(std::string_view dir, std::string_view rest) {
  // An absolute rest would replace dir, so callers pass a relative one. The normal form is worked
  // out from the text alone: "/xdg/cache/" and "corvale/scans" give "/xdg/cache/corvale/scans".
  return base::Utf8Path((base::FsPath(dir) / base::FsPath(rest)).lexically_normal());
}

std::string defaultScanDir() {
  auto cache = base::UserCacheDir();
  return Join(cache ? *cache : "/var/tmp", "corvale/scans");
}

// The first meaningful line of a key file: a bare key or name=value, with
// quotes around it removed; empty when the file cannot be read.
std::string keyFromFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "";
  const std::string_view text = *data;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    // The line is already trimmed, so an indented # also counts as a comment.
    if (line.empty() || line.front() == '#') continue;
    // Cuts at the first =, so NAME = "abc" gives abc once the quotes go. A line with only = gives
    // an empty key and still ends the search in this file.
    if (auto eq = line.find('='); eq != std::string_view::npos) line = base::TrimSpace(line.substr(eq + 1));
    return std::string(base::Trim(line, "\"'"));
  }
  return "";
}

}  // namespace

std::string loadSecret(const std::string& envName, const std::string& fileName, const std::string& home) {
  if (auto v = base::Getenv(envName)) {
    std::string_view trimmed = base::TrimSpace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::vector<std::string> candidates;
  std::error_code ec;
  // With ec, a working folder that can't be determined is skipped instead of throwing.
  if (fs::path wd = fs::current_path(ec); !ec) candidates.push_back(Join(base::Utf8Path(wd), fileName));
  // With an empty home the joined path would be relative and name the working folder's file again.
  if (!home.empty()) candidates.push_back(Join(home, fileName));
  for (const auto& path : candidates) {
    if (std::string secret = keyFromFile(path); !secret.empty()) return secret;
  }
  return "";
}

Config Default() {
  Config c;
  c.App.ScanDir = defaultScanDir();
  return c;
}

base::Result<Config> Load(const std::string& path) {
  Config c = Default();
  struct stat st {};
  // Only a file that does not exist counts as missing. Other stat failures go on to ReadFile,
  // whose error reaches the caller.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return c;
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  // Decode writes straight into c; if it fails, c is dropped, so no half-filled settings get out.
  if (auto r = Decode(*data, Schema(c)); !r) return std::unexpected(r.error());
  return c;
}

std::string LoadAPIKey() {
  return loadSecret("ANTHROPIC_API_KEY", ".anthropic", base::UserHomeDir().value_or(""));
}

}  // namespace zelt::config
