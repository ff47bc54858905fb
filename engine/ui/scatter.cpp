#include "engine/ui/scatter.h"

#include <memory>
#include <mutex>

namespace kestrune::ui {
namespace {

std::mutex runnerMu;  // runner
std::shared_ptr<const ScatterRunner> runner;

}  // namespace

void SetScatterRunner(ScatterRunner run) {
  std::lock_guard lock(runnerMu);
  runner = run ? std::make_shared<const ScatterRunner>(std::move(run)) : nullptr;
}

base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                     bool json) {
  std::shared_ptr<const ScatterRunner> run;
  {
    std::lock_guard lock(runnerMu);
    run = runner;
  }
  if (!run) return base::Errorf("distributed SQL is not available on this node");
  return (*run)(env, sql, merge, json);
}

}  // namespace kestrune::ui
