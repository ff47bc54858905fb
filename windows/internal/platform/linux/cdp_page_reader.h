#pragma once
// The page a Chromium window shows, read through the browser's DevTools
// debugging port on the loopback address: roles, names and states from its
// accessibility tree, boxes from its layout, turned into screen pixels and
// the control types of the system's accessibility interface. The browser is
// found from the window: its process's command line names the port
// (--remote-debugging-port, or the DevToolsActivePort file of its
// --user-data-dir when the port is 0).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/page.h"

namespace zelt::platform::x11 {

// The debugging port that a browser started with these arguments listens
// on; 0 when they name none. A port of 0 is looked up in the
// DevToolsActivePort file of the user data folder.
std::uint16_t DevToolsPort(const std::vector<std::string>& args);

class CdpPageReader final : public PageReader {
 public:
  // Reads the windows of the X display of that name ("" for $DISPLAY).
  static base::Result<std::shared_ptr<CdpPageReader>> Open(std::string_view display_name);
  ~CdpPageReader() override;
  CdpPageReader(const CdpPageReader&) = delete;
  CdpPageReader& operator=(const CdpPageReader&) = delete;

  // The page of the tab that the window shows. Fails when the window's
  // program opened no debugging port or none of its tabs is shown there.
  base::Result<Page> ReadPage(WindowId window) override;

 private:
  struct Conn;
  explicit CdpPageReader(std::unique_ptr<Conn> c);
  base::Result<Page> Read(WindowId window);

  std::mutex mu_;  // one request stream on the X connection; the kept worlds
  std::unique_ptr<Conn> c_;
};

}  // namespace zelt::platform::x11
