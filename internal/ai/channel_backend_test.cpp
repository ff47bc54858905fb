#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "client/client.h"
#include "internal/ai/channel_backend_internal.h"
#include "internal/ai/testing/support.h"
#include "tests/fakes/node/fake_node.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using namespace std::chrono_literals;
using kestrune::fake::AgentReply;
using kestrune::fake::FakeNode;
using kestrune::fake::NodeIDFor;
using kestrune::fake::NodeOptions;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::JPEGSize;
using testing::MakeJPEG;
using zelt::testkit::TempDir;

const std::string kAgentID = NodeIDFor("agent");
const std::string kMallory = NodeIDFor("mallory");
constexpr std::string_view kNoReplyTail =
    "; it is still queued or being answered, and the reply will be in the inbox when it comes";

// An address where nothing listens any more.
std::string DeadURL() {
  FakeNode gone;
  EXPECT_TRUE(gone.Start());
  std::string url = gone.URL();
  gone.Stop();
  return url;
}

// The node's channel list as its API gives it.
json ChannelsOf(const FakeNode& node) {
  base::http::ClientRequest req;
  req.url = node.URL() + "/api/channels";
  auto resp = base::http::Do(req);
  EXPECT_TRUE(resp) << resp.error().Text();
  return resp ? json::parse(resp->body).value("channels", json::object()) : json::object();
}

std::optional<AgentReply> Answer(json body, std::string from = "") {
  return AgentReply{std::move(body), std::move(from)};
}

bool SameUsage(const Usage& a, const Usage& b) {
  return a.Calls == b.Calls && a.InputTokens == b.InputTokens && a.OutputTokens == b.OutputTokens &&
         a.CacheReadTokens == b.CacheReadTokens && a.Measured == b.Measured;
}

std::string Show(const Usage& u) {
  return fmt::format("calls {} in {} out {} cache {} measured {}", u.Calls, u.InputTokens, u.OutputTokens,
                     u.CacheReadTokens, u.Measured);
}

class ChannelBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { StartNode({}); }

  void StartNode(NodeOptions opts) {
    node_ = std::make_unique<FakeNode>(std::move(opts));
    ASSERT_TRUE(node_->Start());
  }

  Config ChannelConfig(std::string agent = "agent") {
    Config cfg;
    cfg.Backend = "channel";
    cfg.Channel.NodeURL = node_->URL();
    cfg.Channel.Agent = std::move(agent);
    return cfg;
  }

  std::unique_ptr<backend> Build(const Config& cfg) {
    auto made = newChannelBackend(cfg);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }

  // One call with a deadline of d from now.
  Completion Call(backend& b, std::chrono::nanoseconds d, std::string_view prompt = "Q?",
                  std::string_view image = "", std::string_view model = "") {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), d);
    Completion c = b.complete(ctx, prompt, image, model);
    cancel();
    return c;
  }

  std::string SentID(std::size_t n = 1) {
    EXPECT_TRUE(node_->WaitSent("corvale", n, 10s));
    auto sent = node_->Sent("corvale");
    return sent.size() < n ? std::string() : sent[n - 1]["_id"].get<std::string>();
  }

  std::unique_ptr<FakeNode> node_;
};

TEST_F(ChannelBackendTest, NewOpensTheChannelToTheAgentAlone) {
  node_->PlayAgent("corvale", [](const json&) { return Answer({{"text", "QUESTION: What is 2+2?\nANSWER: B. 4"}}); });
  auto client = New(ChannelConfig());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->Backend(), "channel");

  json ch = ChannelsOf(*node_)["corvale"];
  EXPECT_EQ(ch["from"], json::array({kAgentID})) << "nobody but the agent may send on the channel";
  EXPECT_EQ(ch["collect_from"], json::array({kAgentID}));

  auto result = (*client)->AnswerQuestion("2+2");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Question, "What is 2+2?");
  EXPECT_EQ(result->Answer, "B. 4");
  EXPECT_TRUE(SameUsage((*client)->Usage(), Usage{.Calls = 1, .Measured = false})) << Show((*client)->Usage());
}

TEST_F(ChannelBackendTest, NewFindsThePairedAgent) {
  ASSERT_TRUE(node_->OpenChannel("corvale", {"any"}, {"agent"}));
  auto b = Build(ChannelConfig(""));
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<channelBackend&>(*b).agent(), kAgentID);
  EXPECT_EQ(ChannelsOf(*node_)["corvale"]["from"], json::array({kAgentID})) << "\"any\" is narrowed to the agent";

  node_->PlayAgent("corvale", [](const json&) { return Answer("B"); });
  Completion c = Call(*b, 30s);
  ASSERT_FALSE(c.err) << c.err->Text();
  EXPECT_EQ(c.text, "B");
  EXPECT_EQ(node_->Sent("corvale").at(0)["to"], kAgentID);
}

TEST_F(ChannelBackendTest, ConstructionFailures) {
  const std::string dead = DeadURL();
  const std::string url = node_->URL();
  struct Case {
    std::string url;
    std::string channel;
    std::string agent;
    std::string want_prefix;
  } cases[] = {
      {dead, "", "", "no Kestrune node at " + dead + " to reach an agent through: GET " + dead + "/api/channels: "},
      {dead, "", "agent", "opening channel \"corvale\" on the node at " + dead + ": cannot reach " + dead + ": "},
      {url, "", "nobody", "opening channel \"corvale\" on the node at " + url + ": no known node \"nobody\""},
      {url, "Bad", "agent",
       "opening channel \"Bad\" on the node at " + url +
           ": channel name \"Bad\": lower-case letters, digits, - and _, at most 48"},
      {url, "", "",
       "this node is not paired with an agent: channel \"corvale\" is not open on it (set ai.channel.agent, or "
       "-ai-agent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    Config cfg;
    cfg.Backend = "channel";
    cfg.Channel = {.NodeURL = c.url, .NodeKey = "", .Name = c.channel, .Agent = c.agent};
    auto client = New(cfg);
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Text(), StartsWith(c.want_prefix));
  }
}

TEST_F(ChannelBackendTest, PairedAgentIsTheSingleNode) {
  const std::string a = NodeIDFor("a"), b = NodeIDFor("b"), c = NodeIDFor("c");
  struct Case {
    std::vector<std::string> collect_from;
    std::vector<std::string> from;
    std::string want;  // empty when it fails
  } cases[] = {
      {{a}, {b, c}, a},
      {{a}, {"any"}, a},
      {{}, {b}, b},
      {{a, b}, {c}, c},
      {{}, {"any"}, ""},
      {{a, b}, {b, c}, ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string channel = fmt::format("c{}", n++);
    SCOPED_TRACE(channel);
    ASSERT_TRUE(node_->OpenChannel(channel, k.from, k.collect_from));
    auto got = pairedAgent(node_->URL(), "", channel);
    if (k.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(),
                "channel \"" + channel +
                    "\" on this node is open to more than one node, so which is the agent is not clear: set "
                    "ai.channel.agent, or -ai-agent");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, k.want);
    }
  }
}

TEST_F(ChannelBackendTest, PairedAgentReadsTheNodesAnswerWhateverItsStatus) {
  const std::string url = node_->URL();
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {502, "<html>bad gateway</html>", "the node at " + url + " answered 502 Bad Gateway: the reply is not JSON"},
      {200, R"({"channels": ["corvale"]})", "the node at " + url + " answered 200 OK: \"channels\" is not an object"},
      {200, R"({"channels": {"corvale": {"from": "agent"}}})",
       "the node at " + url + " answered 200 OK: channel \"corvale\": \"from\" is not a list"},
      {403, R"({"error": "this node needs its access key"})",
       "the node at " + url + ": this node needs its access key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    node_->SetReply("GET", "/api/channels", c.status, c.body);
    auto got = pairedAgent(url, "", "corvale");
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }

  NodeOptions closed;
  closed.channels = false;
  FakeNode without(closed);
  ASSERT_TRUE(without.Start());
  auto got = pairedAgent(without.URL(), "", "corvale");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the node at " + without.URL() +
                                    ": this node has no channels: they need the secure wire, and this library has "
                                    "no keys (or LIRSO_WIRE_TLS=0)");
}

TEST_F(ChannelBackendTest, NodeKeyTravelsInTheQueryAndStaysOutOfMessages) {
  NodeOptions opts;
  opts.key = "s3 cr&t";
  StartNode(opts);
  ASSERT_TRUE(node_->OpenChannel("corvale", {"agent"}, {"agent"}));
  auto got = pairedAgent(node_->URL() + "/", opts.key, "corvale");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kAgentID);
  EXPECT_EQ(node_->Requests().back(), "GET /api/channels?key=s3+cr%26t");

  Config cfg = ChannelConfig("");
  cfg.Channel.NodeKey = opts.key;
  auto b = Build(cfg);
  ASSERT_TRUE(b);
  node_->PlayAgent("corvale", [](const json&) { return Answer("B"); });
  EXPECT_EQ(Call(*b, 30s).text, "B");

  auto unreachable = pairedAgent(DeadURL(), opts.key, "corvale");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr("s3")));
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr("key=")));
}

TEST_F(ChannelBackendTest, ReplyBodies) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  struct Case {
    json body;
    std::string want_text;
    Usage want_usage;
    std::string want_error;
  } cases[] = {
      {"B", "B", {.Calls = 1}, ""},
      {{{"text", "B"},
        {"usage", {{"input_tokens", 1200}, {"cache_creation_input_tokens", 300}, {"output_tokens", 40}}}},
       "B",
       {.Calls = 1, .InputTokens = 1500, .OutputTokens = 40, .CacheReadTokens = 0, .Measured = true},
       ""},
      {{{"text", "B"}, {"usage", {{"input_tokens", 10.9}, {"output_tokens", "5"}, {"cache_read_input_tokens", 7}}}},
       "B",
       {.Calls = 1, .InputTokens = 10, .OutputTokens = 0, .CacheReadTokens = 7, .Measured = true},
       ""},
      {{{"text", "B"}, {"usage", "lots"}}, "B", {.Calls = 1}, ""},
      {{{"error", "model failed"}, {"stderr", "trace"}, {"usage", {{"output_tokens", 3}}}},
       "",
       {.Calls = 1, .OutputTokens = 3, .Measured = true},
       "the node serving channel \"corvale\" could not answer: model failed: trace"},
      {{{"error", "model failed"}, {"stderr", 5}},
       "",
       {.Calls = 1},
       "the node serving channel \"corvale\" could not answer: model failed"},
      {{{"error", ""}, {"text", "fine"}}, "fine", {.Calls = 1}, ""},
      {42, "", {.Calls = 1}, ""},
      {{{"text", 5}}, "", {.Calls = 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    node_->PlayAgent("corvale", [&](const json&) { return Answer(c.body); });
    Completion got = Call(*b, 30s);
    if (c.want_error.empty()) {
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_EQ(got.text, c.want_text);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Text(), c.want_error);
    }
    EXPECT_TRUE(SameUsage(got.usage, c.want_usage)) << Show(got.usage);
  }
}

TEST_F(ChannelBackendTest, PromptMessage) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  node_->PlayAgent("corvale", [](const json&) { return Answer("ok"); });
  kestrune::client::Client reader(node_->URL());
  TempDir dir;
  const std::string png = dir.Join("shot.PNG");
  ASSERT_TRUE(base::WriteFile(png, "\x89PNG not really", 0644));
  const std::string big = dir.Join("frame_0001.jpg");
  const std::string big_bytes = MakeJPEG(3840, 2160, 95);
  ASSERT_TRUE(base::WriteFile(big, big_bytes, 0644));

  struct Case {
    std::string image;
    std::string model;
    json want_body;
    std::string want_name;  // of the one attachment; empty for none
    std::string want_type;
  } cases[] = {
      {"", "", {{"text", "Q?"}}, "", ""},
      {"", "claude-haiku-4-5", {{"text", "Q?"}, {"model", "claude-haiku-4-5"}}, "", ""},
      {png, "", {{"text", "Q?"}}, "shot.PNG", "image/png"},
      {big, "m", {{"text", "Q?"}, {"model", "m"}}, "frame_0001.jpg", "image/jpeg"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " " + c.model);
    Completion got = Call(*b, 30s, "Q?", c.image, c.model);
    ASSERT_FALSE(got.err) << got.err->Text();
    auto sent = node_->Sent("corvale");
    ASSERT_EQ(sent.size(), ++n);
    const json& m = sent.back();
    EXPECT_EQ(m["body"], c.want_body);
    EXPECT_EQ(m["to"], kAgentID);
    EXPECT_EQ(m["thread"], "");
    EXPECT_EQ(m["in_reply_to"], "");
    if (c.want_name.empty()) {
      EXPECT_FALSE(m.contains("attachments"));
      continue;
    }
    ASSERT_EQ(m["attachments"].size(), 1u);
    auto a = m["attachments"][0].get<kestrune::client::Attachment>();
    EXPECT_EQ(a.Name, c.want_name);
    EXPECT_EQ(a.Type, c.want_type);
    auto bytes = reader.ChannelFile(a);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    if (c.want_type == "image/png") {
      EXPECT_EQ(*bytes, "\x89PNG not really");
    } else {
      EXPECT_EQ(JPEGSize(*bytes), (testing::Size{1568, 882}));
      EXPECT_LT(bytes->size(), big_bytes.size());
    }
  }

  Completion missing = Call(*b, 30s, "Q?", dir.Join("gone.jpg"));
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(missing.err->Text(), StartsWith("reading frame to send: "));
  EXPECT_TRUE(SameUsage(missing.usage, Usage{})) << Show(missing.usage);
  EXPECT_EQ(node_->Sent("corvale").size(), n) << "nothing is sent without the frame";
}

TEST_F(ChannelBackendTest, NoReplyBeforeTheDeadline) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // 1.9 s: the asker polls in whole seconds and gives up after its last
  // one-second poll, leaving most of a second before the caller's deadline.
  Completion c = Call(*b, 1900ms);
  ASSERT_TRUE(c.err);
  std::string id = SentID();
  EXPECT_THAT(c.err->Text(), StartsWith("asking over channel \"corvale\": no reply to " + id + " within 1."));
  EXPECT_THAT(c.err->Text(), EndsWith(std::string("s") + std::string(kNoReplyTail)));
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);
}

TEST_F(ChannelBackendTest, ReplyFromAnotherSenderIsIgnored) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // A node that lets anyone post on the channel: the backend still takes only the agent's word.
  ASSERT_TRUE(node_->OpenChannel("corvale", {"any"}, {"agent"}));

  auto ask = std::async(std::launch::async, [&] { return Call(*b, 30s); });
  std::string id = SentID();
  ASSERT_TRUE(node_->Deliver(
      "corvale", {{"from", kMallory}, {"from_name", "agent"}, {"body", "forged"}, {"in_reply_to", id}}));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgentID}, {"body", "genuine"}, {"in_reply_to", id}}));
  Completion c = ask.get();
  ASSERT_FALSE(c.err) << c.err->Text();
  EXPECT_EQ(c.text, "genuine");

  node_->PlayAgent("corvale", [](const json&) { return Answer("forged", kMallory); });
  Completion only_forged = Call(*b, 1900ms);
  ASSERT_TRUE(only_forged.err);
  EXPECT_THAT(only_forged.err->Text(), EndsWith(std::string(kNoReplyTail)));
}

TEST_F(ChannelBackendTest, ConcurrentCallsTakeTheirOwnReplies) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  node_->PlayAgent("corvale", [](const json& p) { return Answer("re: " + p["body"]["text"].get<std::string>()); });
  std::vector<std::future<Completion>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return Call(*b, 30s, fmt::format("q{}", i)); }));
  }
  for (int i = 0; i < 4; ++i) {
    Completion c = calls[i].get();
    ASSERT_FALSE(c.err) << c.err->Text();
    EXPECT_EQ(c.text, fmt::format("re: q{}", i));
  }
}

TEST_F(ChannelBackendTest, NodeGoneAfterConstruction) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  const std::string url = node_->URL();
  node_->Stop();
  Completion c = Call(*b, 30s);
  ASSERT_TRUE(c.err);
  EXPECT_THAT(c.err->Text(), StartsWith("asking over channel \"corvale\": cannot reach " + url + ": "));
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);
}

TEST_F(ChannelBackendTest, CallerGivingUpLeavesTheAskToFinishAlone) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  auto [timed, stop_timer] = base::Context::WithTimeout(base::Context(), 3s);
  auto [ctx, cancel] = base::Context::WithCancel(timed);
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return b->complete(ctx, "Q?", "", ""); });
  std::string id = SentID();
  cancel();
  Completion c = call.get();
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err->Text(), "context canceled");
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);

  // The ask outlives both the call and the backend; its late reply goes nowhere
  // but stays in the node's inbox.
  b.reset();
  stop_timer();
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgentID}, {"body", "late"}, {"in_reply_to", id}}));
  kestrune::client::Client reader(node_->URL());
  auto inbox = reader.ChannelWait("corvale", 0, 0s);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  ASSERT_EQ(inbox->Messages.size(), 1u);
  EXPECT_EQ(inbox->Messages[0].InReplyTo, id);

  auto again = Build(ChannelConfig());
  ASSERT_TRUE(again);
  node_->PlayAgent("corvale", [](const json&) { return Answer("B"); });
  EXPECT_EQ(Call(*again, 30s).text, "B");
}

}  // namespace
}  // namespace zelt::ai
