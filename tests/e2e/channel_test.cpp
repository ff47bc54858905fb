// The application's channel road: the built zelt with its in-process node,
// beside an agent node on loopback (the test agent program) that answers each
// prompt through its own API. The in-process node has no peer server, so it
// pushes its prompts to the agent and collects the replies from it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "tests/e2e/output.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using zelt::e2e::LineAfter;

// What the test agent printed about itself on its first line.
struct AgentLine {
  std::string id;
  int port = 0;
  std::string url;
};

AgentLine ReadAgentLine(zelt::testkit::ChildProcess& agent) {
  AgentLine a;
  if (!agent.WaitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 120s)) {
    ADD_FAILURE() << "the agent printed nothing: " << agent.Err();
    return a;
  }
  std::istringstream line(agent.Out());
  std::string word;
  line >> word >> a.id >> a.port >> a.url;
  EXPECT_EQ(word, "agent") << agent.Out();
  return a;
}

TEST(ChannelRoadTest, ACaptureIsAnsweredByTheAgentOverTheChannel) {
  zelt::testkit::TempDir tmp("zelt-e2e-channel");
  const std::string home = tmp.Path();
  fs::create_directories(home + "/bin");
  // No API key and no claude command: only the agent can answer.
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"XDG_CACHE_HOME", home + "/cache"}, {"PATH", home + "/bin"}, {"ZELT_PLATFORM", "sim"}};

  // The library the program's node keeps in its data folder, made ahead so
  // that the agent can let its node id in and the node knows where the agent
  // listens.
  const std::string node_dir = home + "/cache/zelt/node";
  ASSERT_TRUE(base::MkdirAll(node_dir, 0700));
  auto library = kestrune::repo::Init(node_dir, "corvale", "desk", {.Log = {}});
  ASSERT_TRUE(library) << library.error().Text();
  const std::string zelt_id = (*library)->Config().NodeID;

  zelt::testkit::ChildProcess agent(TEST_AGENT_BINARY,
                                    {"-dir", home + "/agent", "-from", zelt_id, "-reply",
                                     "QUESTION: What is 2+2?\nANSWER: B. 4"},
                                    {{"HOME", home}});
  const AgentLine at = ReadAgentLine(agent);
  ASSERT_EQ(at.id.size(), 64u) << agent.Out() << agent.Err();
  ASSERT_GT(at.port, 0);
  ASSERT_TRUE((*library)->RememberPeer(
      kestrune::repo::PeerInfo{.NodeID = at.id, .Host = "127.0.0.1", .Port = at.port, .Name = "agent"}));
  ASSERT_TRUE((*library)->Close());

  zelt::testkit::ZeltProcess zelt(
      ZELT_BINARY, {"-ai-backend", "channel", "-ai-agent", at.id, "-region", "0,0,640,480", "-port", "0", "-console"},
      env);
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  EXPECT_NE(zelt.Out().find("✅ Kestrune node in this process, API at http://127.0.0.1:"), std::string::npos)
      << zelt.Out();
  EXPECT_NE(zelt.Out().find("✅ AI client initialized (channel backend)\n"), std::string::npos) << zelt.Out();
  const std::string log_path = LineAfter(zelt.Out(), "✅ Logging to: ");
  ASSERT_NE(log_path, "") << zelt.Out();

  const auto result = zelt::e2e::CaptureResult(port);
  EXPECT_EQ(result["question"], "What is 2+2?") << result.dump() << zelt.Err() << agent.Err();
  EXPECT_EQ(result["answer"], "B. 4") << result.dump();

  // The agent got the prompt from the program's node, with the capture attached.
  auto inbox = base::http::Do({.url = at.url + "/api/channel/wait?channel=corvale&after=0&timeout=0", .timeout = 30s});
  ASSERT_TRUE(inbox) << inbox.error().Text();
  auto messages = json::parse(inbox->body, nullptr, false).value("messages", json::array());
  ASSERT_EQ(messages.size(), 1u) << inbox->body;
  const json& prompt = messages[0];
  EXPECT_EQ(prompt.value("from", ""), zelt_id);
  EXPECT_NE(prompt["body"].value("text", "").find("Analyze this test question"), std::string::npos) << prompt.dump();
  ASSERT_EQ(prompt["attachments"].size(), 1u) << prompt.dump();
  const json& frame = prompt["attachments"][0];
  EXPECT_TRUE(frame.value("name", "").starts_with("screen_")) << frame.dump();
  EXPECT_EQ(frame.value("type", ""), "image/jpeg");
  auto bytes = base::ReadFile(frame.value("path", ""));
  ASSERT_TRUE(bytes) << frame.dump();
  EXPECT_TRUE(bytes->starts_with("\xff\xd8\xff")) << "a JPEG";

  zelt.Signal(SIGINT);
  EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();
  const std::string log_text = base::ReadFile(log_path).value_or("");
  EXPECT_NE(log_text.find("What is 2+2?"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("B. 4"), std::string::npos) << log_text;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

}  // namespace
