#pragma once
// The dashboard's browser commands, as the start-up wires them:
//
//   auto browser = browser::WireBrowser(platform, target.Window,
//       browser::WalkPause(minInterval, poll, still), {
//         .capturing = [&] { return watcher.Capturing(); },
//         .startWatching = [&] { return watcher.Start(); },
//         .setWalk = [&](bool running, const std::string& m) { server.SetWalk({running, m}); },
//         .log = [&](const std::string& line) { reporter.Log(line); }});
//   server.SetOnBrowser([&](const std::string& op, const std::map<std::string, std::string>& args) {
//     return browser->Action(op, args);
//   });

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "windows/internal/browser/driver.h"
#include "windows/internal/platform/platform.h"

namespace zelt::browser {

// What the commands need of the rest of the program; every member is set.
struct Hooks {
  // Whether the screen watcher is capturing, and starting it: a walk is for
  // the watcher to read.
  std::function<bool()> capturing;
  std::function<base::Result<void>()> startWatching;
  // The dashboard's walk state.
  std::function<void(bool running, const std::string& message)> setWalk;
  // A line for the application's log.
  std::function<void(const std::string& line)> log;
};

// The start of the dashboard's own title, never taken for the test's window.
inline constexpr std::string_view kDashboardTitle = "Zelt - AI-Powered";

class Commands {
 public:
  Commands(std::unique_ptr<Driver> driver, Hooks hooks);

  // One browser operation from the dashboard ("find", "goto", "select",
  // "next", "prev", "flag", "walk", "stop_walk") with its arguments, a
  // missing one read as empty: the message for the page, or the failure
  // whose text it shows.
  base::Result<std::string> Action(const std::string& op, const std::map<std::string, std::string>& args);

  // Starts the watcher when it is not capturing, then a walk whose steps and
  // end go to the dashboard's walk state, and its end to the log.
  base::Result<std::string> StartWalk();

 private:
  std::unique_ptr<Driver> driver_;
  Hooks hooks_;
};

// How long a walk pauses after each change of the page, so that the watcher
// sees it settle and reads it: minInterval + poll × (still + 2).
platform::Clock::Duration WalkPause(platform::Clock::Duration minInterval, platform::Clock::Duration poll, int still);

// The driver for the watch target's window text (empty: any browser),
// passing over the dashboard's own window, with the walk's pause.
std::unique_ptr<Commands> WireBrowser(platform::Platform platform, std::string_view window,
                                      platform::Clock::Duration pause, Hooks hooks);

}  // namespace zelt::browser
