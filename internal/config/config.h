#pragma once
// The application's settings file (one JSON object with seven sections, every
// key with a built-in default) and the lookup of the model provider's API key.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zelt::config {

struct CameraConfig {
  std::int64_t Width = 4624;
  std::int64_t Height = 3472;
  std::int64_t Quality = 90;
  bool Autofocus = true;
  std::int64_t Timeout = 5000;  // "timeout_ms"
  std::string Device;

  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

struct OCRConfig {
  std::string Language = "eng";
  std::int64_t PSM = 6;

  friend bool operator==(const OCRConfig&, const OCRConfig&) = default;
};

// Where the channel backend finds its agent.
struct ChannelConfig {
  std::string URL;
  std::string Key;
  std::string Name;
  std::string Agent;

  friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

struct AIConfig {
  std::string ExtractModel = "claude-sonnet-5";
  std::string AnswerModel;  // empty lets the backend choose
  std::int64_t MaxTokens = 1024;
  bool UseVision = true;
  std::int64_t MaxConcurrent = 4;
  std::string Backend;  // empty tries the backends in turn
  ChannelConfig Channel;

  friend bool operator==(const AIConfig&, const AIConfig&) = default;
};

struct StoreConfig {
  std::string URL;
  std::string Key;
  std::string Collection = "corvale.answers";
  std::int64_t TimeoutSec = 10;  // "timeout_seconds"

  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// The built-in log folder; start-up always replaces any log folder under "/home/".
inline constexpr const char* kDefaultLogDir = "/home/corvale/logs";

struct OutputConfig {
  std::string LogDir = kDefaultLogDir;
  bool Console = true;

  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

struct ScanConfig {
  std::int64_t Width = 4624;
  std::int64_t Height = 3472;
  std::int64_t FPS = 5;
  std::string Codec = "mjpeg";
  std::int64_t Quality = 93;
  double LensPosition = 0;
  double ExtractFPS = 2.0;
  double SharpnessFloor = 0.35;
  double DuplicateThreshold = 3.0;
  double LeadInSeconds = 3.0;
  double MaxGapSeconds = 3.0;
  std::int64_t MaxFrames = 24;
  std::int64_t MaxRecordingSeconds = 600;

  friend bool operator==(const ScanConfig&, const ScanConfig&) = default;
};

// The built-in temporary folder; start-up replaces it.
inline constexpr const char* kDefaultTempDir = "/tmp/corvale";

struct AppConfig {
  std::int64_t CaptureInterval = 5;  // "capture_interval_seconds"
  std::string TempDir = kDefaultTempDir;
  std::string Mode = "web";
  std::string ScanDir;  // Default() fills in the default scan folder
  bool KeepRecordings = true;
  std::string DemoImagePath;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// JSON keys: "camera", "ocr", "ai", "store", "output", "scan", "app".
struct Config {
  CameraConfig Camera;
  OCRConfig OCR;
  AIConfig AI;
  StoreConfig Store;
  OutputConfig Output;
  ScanConfig Scan;
  AppConfig App;

  friend bool operator==(const Config&, const Config&) = default;
};

// Every built-in default; the scan folder is "corvale/scans" in the user's
// cache folder, or under "/var/tmp" when there is none.
Config Default();

// The defaults with the file's JSON decoded over them: absent keys keep their
// defaults, unknown keys are ignored, key names match in any letter case and
// a value of the wrong type fails with the decoder's message. A missing file
// gives the defaults; other read failures are returned as they are.
base::Result<Config> Load(const std::string& path);

// The model provider's API key: ANTHROPIC_API_KEY, else the first key in a
// ".anthropic" file in the working folder, else in the home folder; empty
// when there is none. The key must never be printed, logged or stored.
std::string LoadAPIKey();

}  // namespace zelt::config
