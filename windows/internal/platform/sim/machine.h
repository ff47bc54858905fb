#pragma once
// A scripted desktop for tests: a test sets up displays, windows, pixels,
// pages, power and the user's folders, drives the tray with events, and reads
// back every call the code under test made. Every method is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/platform.h"

namespace zelt::platform::sim {

class PageModel;

// A top-level window of the scripted desktop.
struct Window {
  std::string title;
  Rect bounds;
  std::string program;         // file name of the owning process's program
  bool visible = true;
  bool minimised = false;
  bool takes_focus = true;     // BringToFront makes it the foreground window
  bool prints_itself = true;   // CopyWindow works for it
  bool operator==(const Window&) const = default;
};

// The calls a test can make fail (see Fail).
enum class Call {
  kDisplays,
  kCopyDesktop,
  kCopyWindow,
  kWindowBounds,
  kReadPage,
  kOpenTray,
  kSetTrayIcon,
  kReadPower,
  kStartValue,
  kSetStartValue,
  kRemoveStartValue,
  kOpenURL,
  kCacheDir,
  kExecutablePath,
};

// A repaint of a display that waits its turn (see Machine::QueuePaints).
struct TimedPaint {
  Clock::Duration after{};
  std::size_t display = 0;
  // Makes the display's new picture when it is shown; runs with the machine
  // locked, so it must not call the machine.
  std::function<Image()> canvas;
};

// Records of what the code under test did, each stamped with the clock's time.
struct ScreenCopy {
  base::Time at;
  WindowId window = 0;  // 0 for a copy of the desktop
  Rect area;            // the desktop area, or the window's bounds
};
struct InputBatch {
  base::Time at;
  std::vector<InputEvent> events;  // every event handed over
  std::size_t inserted = 0;
};
struct CursorMove {
  base::Time at;
  Point to;
};
struct WindowCall {
  enum Kind { kRestore, kBringToFront };
  base::Time at;
  Kind kind = kRestore;
  WindowId window = 0;
};
struct PageRead {
  base::Time at;
  WindowId window = 0;
};
struct TrayCall {
  enum Kind { kOpen, kSetIcon, kShowMenu, kRun, kQuit, kClose };
  base::Time at;
  Kind kind = kOpen;
  Image icon;                  // kSetIcon
  std::string tooltip;         // kSetIcon
  std::vector<MenuItem> menu;  // kShowMenu
  int chosen = 0;              // kShowMenu
  bool ok = true;              // kOpen, kSetIcon: the call succeeded
};
struct ShownMessage {
  base::Time at;
  std::string caption;
  std::string text;
};

class Machine final : public Screen,
                      public Desktop,
                      public Input,
                      public PageReader,
                      public Tray,
                      public Power,
                      public SignInStart,
                      public Shell {
 public:
  // A machine with no display and no window, on mains power without a
  // battery, with the system's temporary folder but no cache folder and no
  // program path, whose records are stamped with clock's time. Its message
  // boxes are recorded and closed at once.
  explicit Machine(std::shared_ptr<Clock> clock);

  // Every interface served by machine, with its clock, named "sim".
  static Platform Bundle(std::shared_ptr<Machine> machine);
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // --- Scripting.

  // Adds a display after the others in enumeration order and gives its index
  // there; it shows black until painted.
  std::size_t AddDisplay(Display display);
  void ClearDisplays();
  // What the display shows from its top-left corner; black beyond the image.
  base::Result<void> PaintDisplay(std::size_t index, Image canvas);
  // Repaints shown in turn, each at a look at the screen (a copy of the
  // desktop or of a window): the first once its `after` has passed since the
  // first look after it was queued, each later one once its own has passed
  // since the one before it was shown. Fails, queueing none, when one names
  // no display.
  base::Result<void> QueuePaints(std::vector<TimedPaint> paints);

  // Adds a window behind every other one, so windows added in turn list front
  // to back in that order.
  WindowId AddWindow(Window window);
  // Changes a window's state, keeping its place, pixels and page.
  base::Result<void> SetWindow(WindowId id, Window window);
  std::optional<Window> WindowState(WindowId id);
  // Closes the window; its id names nothing from then on.
  void RemoveWindow(WindowId id);
  // What the window shows from its top-left corner; black beyond the image.
  base::Result<void> PaintWindow(WindowId id, Image canvas);
  // As if the user clicked the window: in front of all and the foreground
  // window (0: no foreground window).
  base::Result<void> SetForeground(WindowId id);

  // The page of the window, returned by every read that no queued read serves.
  void SetPage(WindowId id, Page page);
  // Results for the window's next reads, in order, ahead of its page.
  void QueuePageReads(WindowId id, std::vector<base::Result<Page>> reads);
  // Lets model serve the window's reads in place of its page (queued reads
  // still come first) and take the input that reaches the window: the mouse
  // events inserted while the pointer is over it (in front of every other
  // window there), the key events while it is the foreground window.
  void AttachPageModel(WindowId id, std::shared_ptr<PageModel> model);

  // Puts the pointer somewhere without recording a move.
  void PlaceCursor(Point p);
  // The next `times` batches (-1: every one; 0: none) insert at most max
  // events, and report error when they insert fewer than handed over.
  void CapInput(std::size_t max, std::string error, int times = -1);

  // Changes the power status and, while the tray is open, posts kPowerChange.
  void SetPower(PowerStatus status);
  void SetSmallIconSize(Size size);
  // Queues an event for RunTray to deliver.
  void PostTrayEvent(TrayEvent event);
  // The next ShowTrayMenu returns id when it is an enabled item, else 0;
  // without a queued choice the menu is dismissed (0).
  void QueueMenuChoice(int id);

  // nullopt: the system has no cache folder.
  void SetCacheDir(std::optional<std::string> dir);
  void SetTempDir(std::string dir);
  // Empty: the path cannot be found.
  void SetExecutablePath(std::string path);

  // The next `times` calls (-1: every one until ClearFailure; 0: none) fail
  // with error.
  void Fail(Call call, base::Error error, int times = -1);
  void ClearFailure(Call call);

  // --- Records.

  std::vector<ScreenCopy> Copies();
  std::vector<InputBatch> InputBatches();
  std::vector<CursorMove> CursorMoves();
  std::vector<WindowCall> WindowCalls();
  std::vector<PageRead> PageReads();
  std::vector<TrayCall> TrayCalls();
  bool TrayIconShown();
  std::vector<std::string> OpenedURLs();
  std::vector<ShownMessage> Messages();
  int ConsoleHides();

  // Waits, in real time up to timeout, until pred holds; pred is checked at
  // once, after every change of the machine and every few milliseconds, and
  // may call the machine's methods.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // --- Screen.
  base::Result<std::vector<Display>> Displays() override;
  Rect VirtualDesktop() override;
  base::Result<Image> CopyDesktop(const Rect& area) override;
  base::Result<Image> CopyWindow(WindowId window) override;

  // --- Desktop.
  std::vector<WindowInfo> Windows() override;
  bool WindowExists(WindowId window) override;
  std::string WindowTitle(WindowId window) override;
  base::Result<Rect> WindowBounds(WindowId window) override;
  std::string WindowProgram(WindowId window) override;
  bool IsMinimised(WindowId window) override;
  void Restore(WindowId window) override;
  WindowId Foreground() override;
  void BringToFront(WindowId window) override;

  // --- Input.
  Point CursorPos() override;
  void MoveCursor(Point p) override;
  SendResult Send(std::span<const InputEvent> events) override;

  // --- PageReader.
  base::Result<Page> ReadPage(WindowId window) override;

  // --- Tray.
  base::Result<void> OpenTray(std::function<void(TrayEvent)> on_event) override;
  base::Result<void> SetTrayIcon(const Image& icon, std::string_view tooltip) override;
  int ShowTrayMenu(std::span<const MenuItem> items) override;
  void RunTray() override;
  void QuitTray() override;
  void CloseTray() override;
  Size SmallIconSize() override;

  // --- Power.
  base::Result<PowerStatus> ReadPower() override;

  // --- SignInStart.
  base::Result<std::optional<std::string>> StartValue(std::string_view name) override;
  base::Result<void> SetStartValue(std::string_view name, std::string_view command) override;
  base::Result<bool> RemoveStartValue(std::string_view name) override;

  // --- Shell.
  base::Result<void> OpenURL(std::string_view url) override;
  void ShowMessage(std::string_view caption, std::string_view text) override;
  void HideConsole() override;
  base::Result<std::string> CacheDir() override;
  std::string TempDir() override;
  base::Result<std::string> ExecutablePath() override;

 private:
  struct SimDisplay {
    Display display;
    Image canvas;
  };
  struct SimWindow {
    WindowId id = 0;
    Window window;
    Image canvas;
  };
  struct Failure {
    base::Error error;
    int times = -1;
  };
  struct InputCap {
    std::size_t max = 0;
    std::string error;
    int times = -1;
  };
  struct PageScript {
    std::optional<Page> page;
    std::deque<base::Result<Page>> queued;
    std::shared_ptr<PageModel> model;
  };

  // All of these run with mu_ held.
  void Changed();
  std::optional<base::Error> TakeFailure(Call call);
  SimWindow* Find(WindowId id);
  // The page model that mouse events reach (the window under the pointer's)
  // and that key events reach (the foreground window's), or null.
  PageModel* ModelUnderCursor();
  PageModel* ModelInFront();
  void Raise(WindowId id);
  base::Time Stamp();
  TrayCall Record(TrayCall::Kind kind);
  // Shows the queued repaints whose turn has come by now.
  void ShowDuePaints(base::Time now);

  const std::shared_ptr<Clock> clock_;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;

  std::vector<SimDisplay> displays_;
  std::deque<TimedPaint> paints_;
  std::optional<base::Time> paints_since_;  // when the screen the next repaint replaces was first looked at
  std::vector<SimWindow> windows_;  // front to back
  WindowId next_id_ = 0x10010;
  WindowId foreground_ = 0;
  std::map<WindowId, PageScript> pages_;
  Point cursor_;
  std::optional<InputCap> input_cap_;
  PowerStatus power_{kAcOnline, kNoBattery, kPowerUnknown};
  Size small_icon_{16, 16};
  std::map<std::string, std::string, std::less<>> start_values_;
  std::optional<std::string> cache_dir_;
  std::string temp_dir_;
  std::string exe_path_;
  std::map<Call, Failure> failures_;

  bool tray_open_ = false;
  bool icon_shown_ = false;
  std::function<void(TrayEvent)> on_event_;
  std::deque<std::optional<TrayEvent>> tray_queue_;  // nullopt: quit
  std::deque<int> menu_choices_;

  std::vector<ScreenCopy> copies_;
  std::vector<InputBatch> batches_;
  std::vector<CursorMove> cursor_moves_;
  std::vector<WindowCall> window_calls_;
  std::vector<PageRead> page_reads_;
  std::vector<TrayCall> tray_calls_;
  std::vector<std::string> urls_;
  std::vector<ShownMessage> messages_;
  int console_hides_ = 0;
};

}  // namespace zelt::platform::sim
