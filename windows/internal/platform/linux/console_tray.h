#pragma once
// A tray for a terminal: the menu is printed on the output when the tray
// starts, and its commands are chosen by typing their number and Enter on the
// input (an empty line prints the menu again); the tooltip is printed whenever
// it changes. End of input leaves the tray running until quit.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "windows/internal/platform/tray.h"

namespace zelt::platform::linux_tray {

class ConsoleTray final : public Tray {
 public:
  // Reads lines from in_fd and prints to out; neither is closed.
  explicit ConsoleTray(int in_fd = 0, std::FILE* out = stdout);
  ~ConsoleTray() override;
  ConsoleTray(const ConsoleTray&) = delete;
  ConsoleTray& operator=(const ConsoleTray&) = delete;

  base::Result<void> OpenTray(std::function<void(TrayEvent)> on_event) override;
  // Prints the tooltip when it changed; the icon has nowhere to show.
  base::Result<void> SetTrayIcon(const Image& icon, std::string_view tooltip) override;
  // The command typed with the click when it names an enabled item; else
  // prints the menu and gives 0.
  int ShowTrayMenu(std::span<const MenuItem> items) override;
  // Starts with a click on the icon (which shows the menu); then each typed
  // line is one, and each change of a power supply a power event.
  void RunTray() override;
  void QuitTray() override;
  void CloseTray() override;
  Size SmallIconSize() override { return {16, 16}; }

 private:
  const int in_;
  std::FILE* const out_;
  int wake_[2] = {-1, -1};  // QuitTray writes, RunTray polls

  std::mutex mu_;  // guards the fields below
  std::function<void(TrayEvent)> on_event_;
  std::optional<int> typed_;  // the command of the line being handled
  std::string tooltip_;       // as last printed
  bool quit_ = false;
};

}  // namespace zelt::platform::linux_tray
