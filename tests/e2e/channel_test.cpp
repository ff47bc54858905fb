// The application's channel road: the built zelt with its in-process node,
// beside an agent node on loopback (the test agent program) that answers each
// prompt through its own API. The in-process node has no peer server: it
// waits until its user joins it to the agent's library with the agent's
// invitation link, then pushes its prompts to the agent and collects the
// replies from it.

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
  std::string link;
};

AgentLine ReadAgentLine(zelt::testkit::ChildProcess& agent) {
  AgentLine a;
  if (!agent.WaitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 120s)) {
    ADD_FAILURE() << "the agent printed nothing: " << agent.Err();
    return a;
  }
  std::istringstream line(agent.Out());
  std::string word;
  line >> word >> a.id >> a.port >> a.url >> a.link;
  EXPECT_EQ(word, "agent") << agent.Out();
  return a;
}

// What the waiting line of a zelt that is not paired yet says of its node.
struct Waiting {
  std::string id12;
  std::string api;
};

Waiting ReadWaiting(zelt::testkit::ZeltProcess& zelt) {
  const std::string start = "⚠️  Not paired with an agent yet: this node (id ";
  Waiting w;
  if (!zelt.WaitForOutput("the agent must let this node's id send on channel corvale.", 120s)) {
    ADD_FAILURE() << "no waiting line: " << zelt.Out() << zelt.Err();
    return w;
  }
  const std::string rest = LineAfter(zelt.Out(), start);
  w.id12 = rest.substr(0, 12);
  const auto at = rest.find(") at ");
  const auto end = rest.find(" does not know agent.");
  if (at == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << rest;
    return w;
  }
  w.api = rest.substr(at + 5, end - at - 5);
  EXPECT_NE(rest.find("Paste the agent's invitation link into " + w.api + "/#peers, or POST {\"link\": \"…\"} to " +
                      w.api + "/api/join;"),
            std::string::npos)
      << rest;
  return w;
}

std::map<std::string, std::string> ZeltEnv(const std::string& home) {
  fs::create_directories(home + "/bin");
  // No API key and no claude command: only the agent can answer.
  return {{"HOME", home}, {"XDG_CACHE_HOME", home + "/cache"}, {"PATH", home + "/bin"}, {"ZELT_PLATFORM", "sim"}};
}

const std::vector<std::string> kZeltArgs = {"-ai-backend", "channel", "-ai-agent", "agent", "-region", "0,0,640,480",
                                            "-port", "0", "-console"};

// One capture answered over the channel, and the agent's inbox holding its prompt.
void CaptureIsAnswered(zelt::testkit::ZeltProcess& zelt, const AgentLine& at, const std::string& zelt_id,
                       std::size_t prompts) {
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  EXPECT_NE(zelt.Out().find("✅ AI client initialized (channel backend)\n"), std::string::npos) << zelt.Out();
  const std::string log_path = LineAfter(zelt.Out(), "✅ Logging to: ");
  ASSERT_NE(log_path, "") << zelt.Out();

  const auto result = zelt::e2e::CaptureResult(port);
  EXPECT_EQ(result["question"], "What is 2+2?") << result.dump() << zelt.Err();
  EXPECT_EQ(result["answer"], "B. 4") << result.dump();

  // The agent got the prompt from the program's node, with the capture attached.
  auto inbox = base::http::Do({.url = at.url + "/api/channel/wait?channel=corvale&after=0&timeout=0", .timeout = 30s});
  ASSERT_TRUE(inbox) << inbox.error().Text();
  auto messages = json::parse(inbox->body, nullptr, false).value("messages", json::array());
  json asked = json::array();
  for (const auto& m : messages) {
    if (m.value("in_reply_to", "").empty() && m.value("from", "") == zelt_id) asked.push_back(m);
  }
  ASSERT_EQ(asked.size(), prompts) << inbox->body;
  const json& prompt = asked.back();
  EXPECT_NE(prompt["body"].value("text", "").find("Analyze this test question"), std::string::npos) << prompt.dump();
  ASSERT_EQ(prompt["attachments"].size(), 1u) << prompt.dump();
  const json& frame = prompt["attachments"][0];
  EXPECT_TRUE(frame.value("name", "").starts_with("screen_")) << frame.dump();
  EXPECT_EQ(frame.value("type", ""), "image/jpeg");
  auto bytes = base::ReadFile(frame.value("path", ""));
  ASSERT_TRUE(bytes) << frame.dump();
  EXPECT_TRUE(bytes->starts_with("\xff\xd8\xff")) << "a JPEG";
}

// Ctrl-C ends zelt with status 0, its log holding the answer it gave.
void EndsWithCtrlC(zelt::testkit::ZeltProcess& zelt) {
  const std::string log_path = LineAfter(zelt.Out(), "✅ Logging to: ");
  zelt.Signal(SIGINT);
  ASSERT_EQ(zelt.Wait(), 0) << zelt.Err();
  const std::string log_text = base::ReadFile(log_path).value_or("");
  EXPECT_NE(log_text.find("What is 2+2?"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("B. 4"), std::string::npos) << log_text;
}

TEST(ChannelRoadTest, AFreshZeltWaitsUntilItJoinsTheAgentThenTheAgentAnswers) {
  zelt::testkit::TempDir tmp("zelt-e2e-channel");
  const std::string home = tmp.Path();
  const auto env = ZeltEnv(home);

  zelt::testkit::ZeltProcess first(ZELT_BINARY, kZeltArgs, env);
  const Waiting w = ReadWaiting(first);
  ASSERT_TRUE(w.api.starts_with("http://127.0.0.1:")) << first.Out();
  auto status = base::http::Do({.url = w.api + "/api/status", .timeout = 30s});
  ASSERT_TRUE(status) << status.error().Text();
  const std::string zelt_id = json::parse(status->body, nullptr, false).value("nodeId", "");
  ASSERT_EQ(zelt_id.substr(0, 12), w.id12) << status->body;

  zelt::testkit::ChildProcess agent(TEST_AGENT_BINARY,
                                    {"-dir", home + "/agent", "-from", zelt_id, "-reply",
                                     "QUESTION: What is 2+2?\nANSWER: B. 4"},
                                    {{"HOME", home}});
  const AgentLine at = ReadAgentLine(agent);
  ASSERT_EQ(at.id.size(), 64u) << agent.Out() << agent.Err();
  ASSERT_TRUE(at.link.starts_with("lirso://127.0.0.1:" + std::to_string(at.port) + "/corvale?")) << agent.Out();

  // What the user does: the agent's link to the node's own API.
  auto joined = base::http::Do({.method = "POST",
                                .url = w.api + "/api/join",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = json{{"link", at.link}}.dump(),
                                .timeout = 30s});
  ASSERT_TRUE(joined) << joined.error().Text();
  ASSERT_EQ(joined->status, 200) << joined->body;
  // zelt goes on by itself once its node knows the agent.
  ASSERT_NO_FATAL_FAILURE(CaptureIsAnswered(first, at, zelt_id, 1));
  ASSERT_NO_FATAL_FAILURE(EndsWithCtrlC(first));

  // With the first run over, the same data folder still knows the agent: the
  // second run neither waits nor joins, and its node is the same one.
  zelt::testkit::ZeltProcess second(ZELT_BINARY, kZeltArgs, env);
  ASSERT_NO_FATAL_FAILURE(CaptureIsAnswered(second, at, zelt_id, 2));
  EXPECT_EQ(second.Out().find("Not paired with an agent yet"), std::string::npos) << second.Out();
  EndsWithCtrlC(second);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

TEST(ChannelRoadTest, CtrlCWhileWaitingForAnAgentEndsCleanly) {
  zelt::testkit::TempDir tmp("zelt-e2e-channel");
  zelt::testkit::ZeltProcess zelt(ZELT_BINARY, kZeltArgs, ZeltEnv(tmp.Path()));
  const Waiting w = ReadWaiting(zelt);
  ASSERT_FALSE(w.api.empty());
  zelt.Signal(SIGINT);
  EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();
  EXPECT_EQ(zelt.Out().find("AI client initialized"), std::string::npos) << zelt.Out();
}

}  // namespace
