#pragma once
// For tests: a Chromium window on an X display, with its debugging port open
// on the loopback address, and the few DevTools commands a test needs to set
// up a page and read its state back.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/temp_path.h"
#include "tests/support/needs.h"
#include "windows/internal/platform/geometry.h"

namespace zelt::platform::x11 {

class Chromium {
 public:
  // The path of the browser program, or empty when it is not installed.
  static std::string Program();
  // For tests: the browser, which the chromium package installs.
  static zelt::testkit::Need Needed();
  // One headful window at the top-left of the display, of that size, showing
  // url, with a fresh profile that goes when this ends.
  static base::Result<std::unique_ptr<Chromium>> Start(const std::string& display, Size window,
                                                       const std::string& url);
  // Stops the browser and all its processes.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Shows url in the window's tab and waits until it has loaded.
  base::Result<void> Navigate(const std::string& url);
  // The JSON value of a script run in the tab.
  base::Result<nlohmann::json> Evaluate(std::string_view expression);

 private:
  Chromium(pid_t pid, base::TempPath profile) : pid_(pid), profile_(std::move(profile)) {}
  base::Result<nlohmann::json> Call(std::string_view method, nlohmann::json params);

  pid_t pid_;
  base::TempPath profile_;  // removed after the browser has stopped
  std::uint16_t port_ = 0;
};

}  // namespace zelt::platform::x11
