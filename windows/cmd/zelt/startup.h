#pragma once
// The program after its command line: builds every part in order, runs the
// tray until Quit and shuts down in order.

#include <cstdio>
#include <memory>
#include <string>

#include "base/console.h"
#include "base/error.h"
#include "internal/ai/ai.h"
#include "internal/config/config.h"
#include "windows/cmd/zelt/command_line.h"
#include "windows/cmd/zelt/folders.h"
#include "windows/internal/platform/platform.h"
#include "windows/internal/screen/screen.h"

namespace zelt {

// A Kestrune node running inside this process for the channel backend.
class InProcessNode {
 public:
  virtual ~InProcessNode() = default;
  // The node's API address.
  virtual std::string Addr() = 0;
  // The node's id, which an agent lets send on its channel.
  virtual std::string NodeID() = 0;
  // One line about where the node keeps its data.
  virtual std::string Storage() = 0;
  // Stops the node, waiting at most ten seconds.
  virtual void Stop() = 0;
};

// Starts the node on the library in dir (made as "corvale" when there is none),
// its lines going to log with "node: " in front.
base::Result<std::unique_ptr<InProcessNode>> StartNode(const std::string& dir, base::Logger& log);

// The model client: the backend named (else the configuration's), or else the
// first of "channel", "cli" and "api" that can be built, each refusal told on
// out; when all refuse, the channel backend's error.
base::Result<std::unique_ptr<ai::Client>> NewAIClient(const config::Config& cfg, const std::string& backend,
                                                      const std::string& agent, const std::string& node_url,
                                                      const std::string& node_key, const std::string& channel,
                                                      std::FILE* out = stdout);

// Whether building the channel backend failed only because the node does
// not know the agent yet or its channel is not open: what a join fixes.
bool NotPaired(const base::Error& err);

// Tells out, in three lines, when a capture by grabber is wider than the
// model reads well; a failed capture tells nothing.
void WarnIfWide(screen::Grabber& grabber, std::FILE* out = stdout);

// Runs the program on platform and gives its exit status: 0 after Quit, 1
// after a fatal start-up error.
int Run(const Options& opts, const Startup& startup, platform::Platform platform);

}  // namespace zelt
