// fake_node: the fake node as a program, for tests that run other programs
// against it. Prints its address on the first line and serves until SIGINT or
// SIGTERM.
//   fake_node [--port N] [--name NAME] [--agent-reply TEXT]
// With --agent-reply, every prompt on every channel is answered with that text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/stop_request.h"
#include "tests/fakes/node/fake_node.h"

int main(int argc, char** argv) {
  kestrune::fake::NodeOptions opts;
  std::optional<std::string> reply;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: fake_node [--port N] [--name NAME] [--agent-reply TEXT]\n");
      return 2;
    }
    if (a == "--port") {
      opts.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--name") {
      opts.name = argv[++i];
    } else if (a == "--agent-reply") {
      reply = argv[++i];
    } else {
      std::fprintf(stderr, "fake_node: unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  // Before the server's threads start, so that only the stop requests hear the signals.
  base::BlockStopSignals();
  base::StopRequests stop;

  kestrune::fake::FakeNode node(opts);
  if (reply) {
    node.PlayAgent("", [text = *reply](const kestrune::fake::Json&) {
      return std::optional<kestrune::fake::AgentReply>({{{"text", text}}, ""});
    });
  }
  if (auto started = node.Start(); !started) {
    std::fprintf(stderr, "fake_node: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", node.URL().c_str());
  std::fflush(stdout);
  stop.Wait();
  return 0;
}
