#include "windows/cmd/zelt/about.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zelt {

const std::string_view kVersion = ZELT_VERSION;

std::string AboutText(const AboutFacts& facts) {
  std::string text = fmt::format("Zelt {} — AI-Powered Q&A\n", kVersion);
  text += "Reads the questions on this screen and answers them.\n\n";
  text += fmt::format("Model:\t\t{}\n", facts.model);
  if (facts.node) {
    text += fmt::format("\nNode:\t\tin this process, API at {}\n", facts.node->api);
    text += fmt::format("Storage:\t\t{}\n", facts.node->storage);
  }
  text += fmt::format("\nDashboard:\t{}\n", facts.dashboard);
  text += fmt::format("Watching:\t\t{}\n", facts.watching);
  return text;
}

void ShowAbout(std::shared_ptr<platform::Shell> shell, std::function<AboutFacts()> facts) {
  // The box stays up until the user closes it, which no shut-down waits for.
  std::thread([shell = std::move(shell), facts = std::move(facts)] {
    shell->ShowMessage("About Zelt", AboutText(facts()));
  }).detach();
}

}  // namespace zelt
