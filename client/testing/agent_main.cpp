// test_agent: an agent node as a program, for tests that run the application
// against it. It keeps its library in -dir, lets the nodes of -from (node ids,
// comma-separated) prompt it on -channel, and answers each prompt with the
// text of -reply once it has fetched the prompt's attachments from its own
// node. It prints "agent <node id> <peer port> <API address> <invitation
// link>" on its first line and serves until it is asked to stop (SIGINT or SIGTERM;
// on Windows a stop request).
//   test_agent -dir DIR -from IDS -reply TEXT [-name NAME] [-channel NAME]

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/stop_request.h"
#include "client/testing/agent.h"

namespace {

using kestrune::client::Client;
using kestrune::client::Json;
using kestrune::client::Message;

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(',', from);
    std::string part(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (!part.empty()) out.push_back(std::move(part));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

int Usage() {
  std::fprintf(stderr, "usage: test_agent -dir DIR -from IDS -reply TEXT [-name NAME] [-channel NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"-name", "agent"}, {"-channel", "corvale"}};
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc || (flag != "-dir" && flag != "-from" && flag != "-reply" && flag != "-name" &&
                          flag != "-channel")) {
      return Usage();
    }
    flags[flag] = argv[i + 1];
  }
  if (flags["-dir"].empty() || flags["-from"].empty() || !flags.contains("-reply")) return Usage();

  // Before the node's threads start, so that they inherit the blocked stop
  // signals and only the stop listener hears them.
  base::BlockStopSignals();
  base::StopRequests stops;

  kestrune::client::testing::AgentOptions opts;
  opts.Dir = flags["-dir"];
  opts.Name = flags["-name"];
  opts.Channel = flags["-channel"];
  opts.From = SplitList(flags["-from"]);
  opts.Log = base::StderrLog();
  opts.Answer = [text = flags["-reply"]](const Message& prompt, const Client& own) -> std::optional<Json> {
    // An agent reads the frame before it answers; one it cannot read is an error the asker sees.
    for (const auto& a : prompt.Attachments) {
      if (auto bytes = own.ChannelFile(a); !bytes) {
        return Json{{"error", fmt::format("cannot read the attachment {}", a.Name)}, {"stderr", bytes.error().Text()}};
      }
    }
    return Json{{"text", text}};
  };
  auto agent = kestrune::client::testing::Agent::Start(std::move(opts));
  if (!agent) {
    std::fprintf(stderr, "test_agent: %s\n", agent.error().Text().c_str());
    return 1;
  }
  auto link = (*agent)->Link();
  if (!link) {
    std::fprintf(stderr, "test_agent: %s\n", link.error().Text().c_str());
    return 1;
  }
  std::printf("agent %s %d %s %s\n", (*agent)->NodeID().c_str(), (*agent)->Port(), (*agent)->URL().c_str(),
              link->c_str());
  std::fflush(stdout);
  stops.Wait();
  return 0;
}
