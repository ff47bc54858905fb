#pragma once
// The application's reporter: turns the watcher's phases, counters, answers
// and session ends into console lines, answer-log records and dashboard
// state, and keeps the tray's state in step.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/console.h"
#include "internal/output/handler.h"
#include "internal/web/server.h"
#include "windows/internal/platform/clock.h"
#include "windows/internal/watch/watch.h"

namespace zelt {

// "Q<n>: " (when numbered) and the question, then a blank line and the
// choices one to a line when there are any.
std::string QuestionLabel(const watch::Answer& a);
// ", <in> in / <out> out tokens, ~$<cost>", or empty when nothing was measured.
std::string CostNote(const watch::Summary& s);

class AppReporter final : public watch::Reporter {
 public:
  // The tray's state hook: capturing and watching at the moment of a phase.
  using TrayState = std::function<void(bool capturing, bool watching)>;

  // out, server and clock must be set; log receives every line.
  AppReporter(std::shared_ptr<output::Handler> out, std::shared_ptr<web::Server> server,
              std::shared_ptr<platform::Clock> clock, base::Logger& log = base::Log());

  // The watcher whose flags the reports carry; set once, before it reports.
  void SetWatcher(const watch::Watcher* w) { watcher_.store(w); }
  // Set once the tray runs; an empty function detaches it.
  void SetTray(TrayState f);

  void Answer(const watch::Answer& a) override;
  void Finished(const watch::Summary& s) override;
  void Log(std::string_view message) override;
  void Phase(std::string_view phase, std::string_view message) override;
  void Progress(const watch::Progress& p) override;

 private:
  void publish(const std::function<void(web::ScanProgress&)>& change);
  bool capturing() const;
  bool watching() const;

  std::shared_ptr<output::Handler> out_;
  std::shared_ptr<web::Server> server_;
  std::shared_ptr<platform::Clock> clock_;
  base::Logger& log_;
  std::atomic<const watch::Watcher*> watcher_{nullptr};

  std::mutex mu_;  // guards p_
  web::ScanProgress p_;

  std::mutex tray_mu_;  // guards tray_
  TrayState tray_;
};

}  // namespace zelt
