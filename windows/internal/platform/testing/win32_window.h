#pragma once
// For the Windows backend's tests: a top-level window of known colours that
// the test draws itself, on a thread of its own that runs its message loop
// and records the input that reaches it.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/support/needs.h"
#include "windows/internal/platform/geometry.h"
#include "windows/internal/platform/image.h"

namespace zelt::platform::win32::testing {

// A desktop to draw on: under wine, an X display (Xvfb, which
// scripts/setup-windows installs).
testkit::Need DesktopNeed();
// Whether this program runs under wine.
bool UnderWine();

class TestWindow {
 public:
  // A visible frameless window with that title at area, filled with the
  // colours in vertical stripes of equal width, left to right; it is in
  // front and painted when this returns.
  static base::Result<std::unique_ptr<TestWindow>> Open(std::string title, Rect area, std::vector<Bgra> stripes);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  // The input that reached the window, in order: "down x,y" and "up x,y" for
  // the left button (client pixels), "char c" for each UTF-16 unit typed
  // (c in hexadecimal).
  std::vector<std::string> Events() const;
  // Waits until the recorded events satisfy done or the deadline passes;
  // the events then.
  std::vector<std::string> WaitEvents(const std::function<bool(const std::vector<std::string>&)>& done,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Runs f on the window's thread and waits for it.
  void OnThread(std::function<void()> f);
  // Shows lines (UTF-8) in black over the stripes, one below the other from
  // the top left, in a large font, and repaints at once.
  void SetText(std::vector<std::string> lines);

 private:
  TestWindow() = default;
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void Run(std::string title, Rect area);
  void Record(std::string event);
  void Paint(HWND hwnd, HDC dc);

  std::vector<Bgra> stripes_;
  std::vector<std::wstring> lines_;  // touched on the window's thread only
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  std::string start_error_;
  std::vector<std::string> events_;
};

// The first top-level window of that class and title that appears within the
// deadline, else null.
HWND WaitForWindow(const wchar_t* window_class, const std::wstring& title,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace zelt::platform::win32::testing
