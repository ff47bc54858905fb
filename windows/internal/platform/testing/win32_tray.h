#pragma once
// For tests of the tray on Windows, in this process or in the program under
// test: where the shell shows an icon, whether it shows given pixels, a
// user's clicks and keys there, the popup menu, and a browser that records
// the addresses it is asked to open.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/geometry.h"
#include "windows/internal/platform/image.h"

namespace zelt::platform::win32::testing {

// Where on the screen the shell shows the icon of that id that owner added,
// once it shows within the deadline.
base::Result<Rect> TrayIconPlace(HWND owner, UINT id, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Where in shot all of glyph's opaque pixels show, if anywhere.
std::optional<Point> FindGlyph(const Image& shot, const Image& glyph);
Point Centre(const Rect& r);
// A move to at as input (a menu follows the pointer by its moves), then the
// left button, times times in a row.
void ClickAt(Point at, int times = 1);
// A press and release of the virtual key.
void PressKey(WORD key);
// The popup menu shown, once it is visible and takes keys within the
// deadline, else null.
HWND WaitForMenu(std::chrono::milliseconds deadline = std::chrono::seconds(10));
// True once no popup menu is visible within the deadline.
bool WaitMenuGone(std::chrono::milliseconds deadline = std::chrono::seconds(10));
// A point on the shown menu over the item at that position, as the menu
// itself finds items under the pointer (menu of this process only).
std::optional<Point> MenuItemPoint(HWND menu_window, HMENU menu, int position);

// While it lives, the handler of http and https addresses is a recording
// stand-in, the program at recorder: each address it is started with is
// appended to a file. Windows takes a handler of the user's own; wine reads
// only the machine's, which is put back afterwards.
class RecordingBrowser {
 public:
  explicit RecordingBrowser(const std::string& recorder);
  ~RecordingBrowser();
  RecordingBrowser(const RecordingBrowser&) = delete;
  RecordingBrowser& operator=(const RecordingBrowser&) = delete;

  // The addresses opened so far, one a line.
  std::string Opened() const;

 private:
  testkit::TempDir dir_{"zelt-browser"};
  std::string log_;
  HKEY root_;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace zelt::platform::win32::testing
