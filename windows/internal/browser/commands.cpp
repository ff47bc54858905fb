/*
 * Turns the dashboard's named operations into calls on the driver and hands back its reply or
 * error. A walk takes more: the watcher must be capturing before the driver starts, and the walk's
 * reports then reach the hooks from the driver's own thread, while the caller already has its
 * reply.
 */
#include "windows/internal/browser/commands.h"

#include "base/gofmt.h"

namespace zelt::browser {
namespace {

std::string arg(const std::map<std::string, std::string>& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

}  // namespace

Commands::Commands(std::unique_ptr<Driver> driver, Hooks hooks)
    : driver_(std::move(driver)), hooks_(std::move(hooks)) {}

base::Result<std::string> Commands::Action(const std::string& op, const std::map<std::string, std::string>& args) {
  if (op == "find") return driver_->Find(arg(args, "text"));
  if (op == "goto") return driver_->GoTo(arg(args, "n"));
  if (op == "select") {
    const std::string answer = arg(args, "answer");
    if (answer.empty()) return base::Errorf("this question has no answer yet");
    return driver_->Select(arg(args, "text"), answer);
  }
  if (op == "next" || op == "prev" || op == "flag") return driver_->Command(op);
  if (op == "walk") return StartWalk();
  if (op == "stop_walk") {
    driver_->StopWalk();
    return "Stopping…";
  }
  return base::Errorf("unknown browser action {}", base::Quote(op));
}

base::Result<std::string> Commands::StartWalk() {
  std::string suffix;
  if (!hooks_.capturing()) {
    if (auto r = hooks_.startWatching(); !r)
      return base::Wrapf(r.error(), "the watcher would not start, and a walk is for it to read");
    suffix = " — started watching the screen";
  }
  // Set before the driver starts, because the walk reports its steps from another thread and this
  // must not overwrite one of them.
  hooks_.setWalk(true, "Starting");
  // The report holds its own copy of the hooks: hooks_ is destroyed before driver_, whose
  // destructor still waits for the walk and its last report.
  auto walking = driver_->Walk([hooks = hooks_](bool running, const std::string& message) {
    hooks.setWalk(running, message);
    if (!running) hooks.log("walk: " + message);
  });
  if (!walking) {
    hooks_.setWalk(false, "");
    return std::unexpected(walking.error());
  }
  return "Walking the test" + suffix;
}

// With 2s, 250ms and 2 this is 2s + 250ms × 4 = 3s.
platform::Clock::Duration WalkPause(platform::Clock::Duration minInterval, platform::Clock::Duration poll, int still) {
  return minInterval + poll * (still + 2);
}

std::unique_ptr<Commands> WireBrowser(platform::Platform platform, std::string_view window,
                                      platform::Clock::Duration pause, Hooks hooks) {
  // A pause of zero or less becomes the driver's default of 3s.
  Config cfg{std::string(window), {std::string(kDashboardTitle)}, pause};
  return std::make_unique<Commands>(std::make_unique<Driver>(std::move(cfg), std::move(platform)), std::move(hooks));
}

}  // namespace zelt::browser
