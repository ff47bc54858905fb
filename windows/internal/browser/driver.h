#pragma once
// The browser driver: carries out the dashboard's browser commands on the
// window that shows the test as a person would, with the pointer and the
// keyboard, reading the page after every action. One command or one walk
// holds the browser at a time; any other is turned away at once with a
// message instead of waiting.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "windows/internal/platform/platform.h"

namespace zelt::browser {

// Which window the driver takes and how a walk paces itself.
struct Config {
  // Text the browser window's title must hold; empty: any known browser.
  std::string Window;
  // Titles to pass over, such as the dashboard's own.
  std::vector<std::string> Exclude;
  // How long a walk waits after each step that changed the page; zero or
  // less means 3 s.
  platform::Clock::Duration Pause{};
};

// Named only by the private section; see driver_internal.h.
class session;
struct PageRead;
struct window;

class Driver {
 public:
  // Called for each step of a walk (running) and once at its end (not running).
  using Report = std::function<void(bool running, const std::string& message)>;

  // Drives the browser through the backend's desktop, input, page reader and
  // clock. The backend has made the process aware of each display's scale.
  Driver(Config cfg, platform::Platform platform);
  // Stops a running walk and waits for its task.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Brings the question, as the dashboard shows it, into view; when the page
  // cannot be read, looks for it with the browser's find bar.
  base::Result<std::string> Find(std::string_view question);
  // Brings the question with that number (digits only) into view.
  base::Result<std::string> GoTo(std::string_view number);
  // Finds the question and clicks the choices the answer names, or types the
  // answer into its boxes.
  base::Result<std::string> Select(std::string_view question, std::string_view answer);
  // Clicks the page's "next", "prev" or "flag" button.
  base::Result<std::string> Command(std::string_view name);
  // Starts walking the whole test in a task of its own and returns at once;
  // report hears of every step and of the end ("%s after %d steps").
  base::Result<void> Walk(Report report);
  // Asks a running walk to stop; it ends at once when pausing, else after
  // the action in progress.
  void StopWalk();
  // Whether a walk runs.
  bool Walking();

 private:
  friend class session;
  struct walkEnd {
    std::string closing;
    int steps = 0;
  };

  // Takes the browser, picks its window and brings it forward.
  base::Result<session> begin();
  // Puts the pointer back and releases the browser.
  void end(const session& s);
  void release();
  // Runs f on a session of its own, which ends on every way out.
  base::Result<std::string> held(const std::function<base::Result<std::string>(session&)>& f);

  base::Result<PageRead> read(platform::WindowId w);
  // Reads every 150 ms until two reads agree, for at most 2 s.
  base::Result<PageRead> settle(platform::WindowId w);
  // Types the question's snippet into the browser's find bar.
  base::Result<std::string> ctrlF(const window& w, std::string_view question);
  // The walk loop, until the end of the test, a failure or stop.
  walkEnd walk(session& s, const base::Context& stop, const Report& report);

  const Config cfg_;
  const platform::Platform p_;

  std::mutex mu_;  // guards busy_ and stop_
  bool busy_ = false;
  base::Context::CancelFunc stop_;  // set while a walk runs; calling it stops the walk

  std::mutex walkTaskMu_;  // guards walkTask_
  std::jthread walkTask_;
};

}  // namespace zelt::browser
