// The settings file, read from disk as the application reads it.
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "fuzz/fuzz.h"
#include "internal/config/config.h"

namespace {

const std::string& SettingsPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/zelt-fuzz-settings-XXXXXX";
    zelt::fuzz::Expect(mkdtemp(dir) != nullptr, "a scratch folder");
    return std::string(dir) + "/config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = SettingsPath();
  zelt::fuzz::Expect(base::WriteFile(path, zelt::fuzz::Bytes(data, size)).has_value(), "the file is written");
  (void)zelt::config::Load(path);
  return 0;
}
