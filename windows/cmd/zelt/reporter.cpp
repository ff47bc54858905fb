#include "windows/cmd/zelt/reporter.h"

#include <utility>

#include <fmt/format.h>

namespace zelt {

std::string QuestionLabel(const watch::Answer& a) {
  std::string label;
  if (!a.Number.empty()) label = "Q" + a.Number + ": ";
  label += a.Question;
  if (!a.Choices.empty()) {
    label += "\n\n";
    for (std::size_t i = 0; i < a.Choices.size(); ++i) label += (i ? "\n" : "") + a.Choices[i];
  }
  return label;
}

std::string CostNote(const watch::Summary& s) {
  if (s.InputTokens == 0 && s.OutputTokens == 0) return "";
  return fmt::format(", {} in / {} out tokens, ~${:.3f}", s.InputTokens, s.OutputTokens, s.CostUSD);
}

AppReporter::AppReporter(std::shared_ptr<output::Handler> out, std::shared_ptr<web::Server> server,
                         std::shared_ptr<platform::Clock> clock, base::Logger& log)
    : out_(std::move(out)), server_(std::move(server)), clock_(std::move(clock)), log_(log) {}

void AppReporter::SetTray(TrayState f) {
  std::lock_guard lock(tray_mu_);
  tray_ = std::move(f);
}

bool AppReporter::capturing() const {
  auto* w = watcher_.load();
  return w != nullptr && w->Capturing();
}

bool AppReporter::watching() const {
  auto* w = watcher_.load();
  return w != nullptr && w->Watching();
}

void AppReporter::publish(const std::function<void(web::ScanProgress&)>& change) {
  web::ScanProgress copy;
  {
    std::lock_guard lock(mu_);
    change(p_);
    p_.Recording = capturing();
    copy = p_;
  }
  server_->SetScanProgress(std::move(copy));
}

void AppReporter::Phase(std::string_view phase, std::string_view message) {
  log_.Printf("{}{}: {}", base::marker::kPhase, phase, message);
  publish([&](web::ScanProgress& p) {
    p.Phase = phase;
    p.Message = message;
    p.Error = phase == "error" ? std::string(message) : "";
  });
  std::lock_guard lock(tray_mu_);
  if (tray_) tray_(capturing(), watching());
}

void AppReporter::Progress(const watch::Progress& c) {
  publish([&](web::ScanProgress& p) {
    p.FramesSelected = static_cast<int>(c.FramesSelected);
    p.FramesDone = static_cast<int>(c.FramesRead);
    p.Sightings = static_cast<int>(c.Sightings);
    p.QuestionsFound = static_cast<int>(c.QuestionsFound);
    p.AnswersDone = static_cast<int>(c.AnswersDone);
  });
}

void AppReporter::Answer(const watch::Answer& a) {
  auto label = QuestionLabel(a);
  (void)out_->Output({label, a.Answer, a.Frame, a.Raw});
  server_->AddResult({clock_->Now(), label, a.Answer, a.Frame, "", a.Raw});
}

void AppReporter::Finished(const watch::Summary& s) {
  publish([&](web::ScanProgress& p) {
    p.QuestionsFound = static_cast<int>(s.QuestionsFound);
    p.QuestionsComplete = static_cast<int>(s.QuestionsComplete);
    p.QuestionsPartial = static_cast<int>(s.QuestionsPartial);
  });
  log_.Printf("📊 {}: {} screen(s) read from {} look(s), {} question(s), {} answered, {} call(s){}", s.SessionID,
              s.FramesRead, s.FramesGrabbed, s.QuestionsFound, s.QuestionsComplete, s.Calls, CostNote(s));
}

void AppReporter::Log(std::string_view message) { log_.Printf("{}{}", base::marker::kWarn, message); }

}  // namespace zelt
