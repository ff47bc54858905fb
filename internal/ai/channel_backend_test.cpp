/*
 * Tests the channel backend from construction to reply. The first fixture pairs the application's
 * node with a real agent node and covers opening, agent lookup, message contents, concurrency and
 * cancellation. The second uses a fake node for replies and deliveries that have to be scripted,
 * such as malformed lists and forged senders. Most tests build the backend, set what the agent
 * answers and then make a call with a deadline, comparing text, error and usage. The answer has to
 * be set before the call, since an unanswered prompt runs until its deadline.
 */
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "client/client.h"
#include "client/testing/agent.h"
#include "client/testing/test_node.h"
#include "internal/ai/channel_backend_internal.h"
#include "internal/ai/testing/support.h"
#include "tests/fakes/node/fake_node.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using namespace std::chrono_literals;
using kestrune::client::Message;
using kestrune::client::testing::AgentPair;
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

// The tail of the error for an ask that timed out. The middle holds a message id and a duration,
// so the tests match the two ends.
constexpr std::string_view kNoReplyTail =
    "; it is still queued or being answered, and the reply will be in the inbox when it comes";

// An address where nothing listens.
std::string DeadURL() { return fmt::format("http://127.0.0.1:{}", zelt::testkit::ClosedPort()); }

// The node's channel list as its API gives it.
json ChannelsOf(const std::string& url) {
  // Asks over plain HTTP and not through the client library, so the checks see what the node
  // itself reports.
  base::http::ClientRequest req;
  req.url = url + "/api/channels";
  auto resp = base::http::Do(req);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(resp) << resp.error().Text();
  // EXPECT does not leave the function, so a failed request still has to return something; an
  // empty object lets the caller's own checks fail in turn.
  return resp ? json::parse(resp->body).value("channels", json::object()) : json::object();
}

// Compares field by field. A field added to Usage goes unchecked until it is added here, and
// unseen in failures until it is added to Show.
bool SameUsage(const Usage& a, const Usage& b) {
  return a.Calls == b.Calls && a.InputTokens == b.InputTokens && a.OutputTokens == b.OutputTokens &&
         a.CacheReadTokens == b.CacheReadTokens && a.Measured == b.Measured;
}

std::string Show(const Usage& u) {
  return fmt::format("calls {} in {} out {} cache {} measured {}", u.Calls, u.InputTokens, u.OutputTokens,
                     u.CacheReadTokens, u.Measured);
}

// The channel backend's settings for the node at url and that agent.
Config ChannelConfigAt(std::string url, std::string agent) {
  // Name and NodeKey stay empty, so the backend falls back to the channel "corvale" and sends no
  // key.
  Config cfg;
  cfg.Backend = "channel";
  cfg.Channel.NodeURL = std::move(url);
  cfg.Channel.Agent = std::move(agent);
  return cfg;
}

// Calls newChannelBackend directly, not New, so a test can see the raw Completion. The result is
// null after a failure, so callers assert on it before use.
std::unique_ptr<backend> Build(const Config& cfg) {
  auto made = newChannelBackend(cfg);
  EXPECT_TRUE(made) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}

// One call with a deadline of d from now.
Completion Call(backend& b, std::chrono::nanoseconds d, std::string_view prompt = "Q?", std::string_view image = "",
                std::string_view model = "") {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), d);
  Completion c = b.complete(ctx, prompt, image, model);
  // complete has returned by now, so the cancel releases the context without changing the result.
  cancel();
  return c;
}

// The backend on the application's node beside a real agent node, which
// answers each prompt with what the test has set (nothing until it does).
class ChannelBackendTest : public ::testing::Test {
 protected:
  using Reply = std::function<std::optional<json>(const Message&)>;

  void SetUp() override {
    kestrune::client::testing::AgentOptions opts;
    // Installed once for the whole test. It looks up reply_ for each message, so a test can change
    // the answer between calls without restarting the agent, and nullopt leaves the prompt
    // unanswered.
    opts.Answer = [this](const Message& m, const kestrune::client::Client&) -> std::optional<json> {
      std::lock_guard lock(mu_);
      // reply_ runs with mu_ held, so a reply function must not call Answer: the mutex is not
      // recursive and would deadlock.
      return reply_ ? reply_(m) : std::nullopt;
    };
    auto p = AgentPair::Start(dir_.Path(), std::move(opts));
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
  }

  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  void AnswerWith(json body) {
    // The body is copied into the function because it is used long after this call has returned.
    Answer([body](const Message&) { return body; });
  }

  // The default is the agent's name, which the node resolves to an id. An empty agent makes the
  // backend look for the paired one.
  Config ChannelConfig(std::string agent = "agent") { return ChannelConfigAt(pair_->URL(), std::move(agent)); }

  kestrune::client::testing::Agent& agent() { return pair_->TheAgent(); }

  // The messages the application's node has stored to send on the channel.
  std::int64_t Outbox() {
    // The outbox collection is named after the channel and the first 12 characters of the sending
    // node's id.
    auto n = kestrune::client::Client(pair_->URL())
                 .Collection("channel.corvale.out_" + pair_->NodeID().substr(0, 12))
                 .Count();
    EXPECT_TRUE(n) << n.error().Text();
    // -1 cannot equal a real count, so a failed query also fails the comparison in the test.
    return n ? *n : -1;
  }

  // Declared before pair_ and so destroyed after it: the nodes' directory is still there while
  // they shut down.
  TempDir dir_{"ai-channel"};
  std::unique_ptr<AgentPair> pair_;
  std::mutex mu_;  // guards reply_
  Reply reply_;
};

// Goes through New, so the splitting of the reply into question and answer is covered along with
// the channel.
TEST_F(ChannelBackendTest, NewOpensTheChannelToTheAgentAlone) {
  AnswerWith({{"text", "QUESTION: What is 2+2?\nANSWER: B. 4"}});
  auto client = New(ChannelConfig());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->Backend(), "channel");

  json ch = ChannelsOf(pair_->URL())["corvale"];
  // The configuration says "agent", but the node lists the full id, so the name was resolved when
  // the channel was opened.
  EXPECT_EQ(ch["from"], json::array({agent().NodeID()})) << "nobody but the agent may send on the channel";
  EXPECT_EQ(ch["collect_from"], json::array({agent().NodeID()}));

  auto result = (*client)->AnswerQuestion("2+2");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Question, "What is 2+2?");
  EXPECT_EQ(result->Answer, "B. 4");
  // The reply carries no usage, so the call is counted but not measured.
  EXPECT_TRUE(SameUsage((*client)->Usage(), Usage{.Calls = 1, .Measured = false})) << Show((*client)->Usage());
}

TEST_F(ChannelBackendTest, NewFindsThePairedAgent) {
  kestrune::client::Client app(pair_->URL());
  // Sets the pairing up beforehand: anyone may send, but replies are collected from the agent
  // alone. The lookup therefore has to succeed through collect_from, as "any" in from names no
  // node.
  ASSERT_TRUE(app.ChannelOpen("corvale", {"any"}, {"agent"}));
  auto b = Build(ChannelConfig(""));
  ASSERT_TRUE(b);
  // The cast holds because newChannelBackend makes no other type. The agent is now an id and not a
  // name, since it was read from the node's list.
  EXPECT_EQ(static_cast<channelBackend&>(*b).agent(), agent().NodeID());
  EXPECT_EQ(ChannelsOf(pair_->URL())["corvale"]["from"], json::array({agent().NodeID()}))
      << "\"any\" is narrowed to the agent";

  AnswerWith("B");
  Completion c = Call(*b, 60s);
  ASSERT_FALSE(c.err) << c.err->Text();
  EXPECT_EQ(c.text, "B");
  EXPECT_EQ(agent().Prompts().at(0).From, pair_->NodeID());
}

TEST_F(ChannelBackendTest, ConstructionFailures) {
  const std::string dead = DeadURL();
  const std::string url = pair_->URL();
  // With no agent the first contact is the lookup, so a dead node fails on the GET. With an agent
  // the lookup is skipped and the same dead node fails on opening the channel. An empty channel
  // stands for "corvale".
  struct Case {
    std::string url;
    std::string channel;
    std::string agent;
    // Just the start is compared, because the end of a connection error comes from the system.
    std::string want_prefix;
  } cases[] = {
      {dead, "", "", "no Kestrune node at " + dead + " to reach an agent through: GET " + dead + "/api/channels: "},
      {dead, "", "agent", "opening channel \"corvale\" on the node at " + dead + ": cannot reach " + dead + ": "},
      {url, "", "nobody",
       "opening channel \"corvale\" on the node at " + url +
           ": no peer called \"nobody\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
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

  // Set before the node below is started, so that it comes up without channels. The fixture's own
  // node is already running.
  zelt::testkit::ScopedEnv off("LIRSO_WIRE_TLS", "0");
  std::string why;
  auto without = kestrune::client::testing::StartNode(kestrune::client::testing::Backend::kReal, &why);
  ASSERT_TRUE(without) << why;
  // The node's refusal arrives in the body's "error", so the message holds its text and no status
  // line.
  auto got = pairedAgent(without->URL(), "", "corvale");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the node at " + without->URL() +
                                    ": this node has no channels: they need the secure wire, and this library has "
                                    "no keys (or LIRSO_WIRE_TLS=0)");
}

TEST_F(ChannelBackendTest, PairedAgentIsTheSingleNode) {
  // Full node ids stand for themselves, known to the node or not.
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
  kestrune::client::Client app(pair_->URL());
  int n = 0;
  for (const auto& k : cases) {
    // Each case gets a channel of its own, c0 to c5, so the lists of one cannot affect the next.
    std::string channel = fmt::format("c{}", n++);
    SCOPED_TRACE(channel);
    // ChannelOpen takes from before collect_from, the reverse of the order in Case.
    ASSERT_TRUE(app.ChannelOpen(channel, k.from, k.collect_from));
    auto got = pairedAgent(pair_->URL(), "", channel);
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

// One backend serves all the bodies, which also shows that a failed answer does not spoil the
// calls after it.
TEST_F(ChannelBackendTest, ReplyBodies) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // The second body adds 1200 and 300 to 1500 input tokens. In the third, 10.9 is cut to 10 and
  // the text "5" counts as 0, yet the usage is still measured. A "usage" that is not an object
  // leaves the call unmeasured. A reply of 42, or a "text" that is not a text, gives an empty
  // answer and no error.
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
    // Has to come before the call, or the agent would answer with the body of the previous case.
    AnswerWith(c.body);
    Completion got = Call(*b, 60s);
    if (c.want_error.empty()) {
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_EQ(got.text, c.want_text);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Text(), c.want_error);
    }
    // Checked for failures too: the case with "error" and 3 output tokens must still report those
    // 3.
    EXPECT_TRUE(SameUsage(got.usage, c.want_usage)) << Show(got.usage);
  }
}

TEST_F(ChannelBackendTest, PromptMessage) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  AnswerWith("ok");
  // Attachments are fetched from the agent's own node, so the bytes compared are the ones that
  // arrived there.
  kestrune::client::Client at_agent(agent().URL());
  TempDir dir;
  // The upper-case extension must still give image/png, and the name must arrive with its case
  // kept. The content need not be a real picture, since PNG files are not processed.
  const std::string png = dir.Join("shot.PNG");
  ASSERT_TRUE(base::WriteFile(png, "\x89PNG not really", 0644));
  const std::string big = dir.Join("frame_0001.jpg");
  // Large enough that it has to be shrunk before sending.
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
    Completion got = Call(*b, 60s, "Q?", c.image, c.model);
    ASSERT_FALSE(got.err) << got.err->Text();
    auto prompts = agent().Prompts();
    // Prompts() keeps the earlier ones, so n grows by one for each case. This also shows that a
    // call sends exactly one message.
    ASSERT_EQ(prompts.size(), ++n);
    const Message& m = prompts.back();
    EXPECT_EQ(m.Body, c.want_body);
    EXPECT_EQ(m.To, agent().NodeID());
    // An ask belongs to no thread and replies to nothing, even when others went before it on the
    // same channel.
    EXPECT_EQ(m.Thread, "");
    EXPECT_EQ(m.InReplyTo, "");
    if (c.want_name.empty()) {
      EXPECT_TRUE(m.Attachments.empty());
      continue;
    }
    ASSERT_EQ(m.Attachments.size(), 1u);
    const auto& a = m.Attachments[0];
    EXPECT_EQ(a.Name, c.want_name);
    EXPECT_EQ(a.Type, c.want_type);
    auto bytes = at_agent.ChannelFile(a);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    if (c.want_type == "image/png") {
      EXPECT_EQ(*bytes, "\x89PNG not really");
    } else {
      // The width drops from 3840 to 1568 and the height follows in proportion: 2160 * 1568 / 3840
      // = 882.
      EXPECT_EQ(JPEGSize(*bytes), (testing::Size{1568, 882}));
      EXPECT_LT(bytes->size(), big_bytes.size());
    }
  }

  // The file does not exist, so the call has to end before the ask.
  Completion missing = Call(*b, 60s, "Q?", dir.Join("gone.jpg"));
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(missing.err->Text(), StartsWith("reading frame to send: "));
  // Zero calls, unlike failures after the ask was handed over, which count as one.
  EXPECT_TRUE(SameUsage(missing.usage, Usage{})) << Show(missing.usage);
  // n is still 4 from the cases above, so the outbox shows that the failed call added nothing.
  EXPECT_EQ(Outbox(), static_cast<std::int64_t>(n)) << "nothing is sent without the frame";
}

TEST_F(ChannelBackendTest, ConcurrentCallsTakeTheirOwnReplies) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // Each answer repeats its prompt, so a reply handed to the wrong call shows up in the text.
  Answer([](const Message& p) -> std::optional<json> { return "re: " + p.Text(); });
  // Declared after b, so if an assertion returns early, the futures wait for their calls before
  // the backend is destroyed.
  std::vector<std::future<Completion>> calls;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the tasks run.
    calls.push_back(std::async(std::launch::async, [&, i] { return Call(*b, 60s, fmt::format("q{}", i)); }));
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
  // Taken while the node is still up, for the expected message below.
  const std::string url = pair_->URL();
  pair_->StopNode();
  // Construction succeeded, so this failure comes from the ask itself and carries the "asking over
  // channel" prefix.
  Completion c = Call(*b, 30s);
  ASSERT_TRUE(c.err);
  EXPECT_THAT(c.err->Text(), StartsWith("asking over channel \"corvale\": cannot reach " + url + ": "));
  // The ask was handed to its thread, so it counts even though the node could not be reached.
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);
}

TEST_F(ChannelBackendTest, CallerGivingUpLeavesTheAskToFinishAlone) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // The timer only bounds the ask left behind; the call ends by the cancel.
  auto [timed, stop_timer] = base::Context::WithTimeout(base::Context(), 120s);
  auto [ctx, cancel] = base::Context::WithCancel(timed);
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return b->complete(ctx, "Q?", "", ""); });
  // Waiting for the prompt to reach the agent puts the cancel in the middle of the ask, not before
  // it was sent. No answer is set, so the agent stays silent.
  ASSERT_TRUE(agent().WaitPrompts(1, 60s));
  cancel();
  Completion c = call.get();
  ASSERT_TRUE(c.err);
  // The context's own error, without the channel prefix that errors of the ask carry.
  EXPECT_EQ(c.err->Text(), "context canceled");
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);

  // The ask outlives both the call and the backend; the late reply goes
  // nowhere but reaches the node's inbox.
  b.reset();
  // Ends the parent context too. The ask took its wait as a plain duration at the start and does
  // not watch the context.
  stop_timer();
  const Message prompt = agent().Prompts()[0];
  // Replies by hand to the recorded prompt, now that the caller and the backend are both gone.
  ASSERT_TRUE(agent().Reply(prompt, "late"));
  kestrune::client::Client app(pair_->URL());
  auto inbox = app.ChannelWait("corvale", 0, 25s);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  ASSERT_EQ(inbox->Messages.size(), 1u);
  // Ties the message in the inbox to the abandoned prompt, so it cannot be some other reply.
  EXPECT_EQ(inbox->Messages[0].InReplyTo, prompt.ID);
  EXPECT_EQ(inbox->Messages[0].Text(), "late");

  // A new backend on the same channel must get its own answer "B" and not the "late" one already
  // in the inbox.
  auto again = Build(ChannelConfig());
  ASSERT_TRUE(again);
  AnswerWith("B");
  EXPECT_EQ(Call(*again, 60s).text, "B");
}

// What a real node cannot be made to do on demand: answer a malformed
// channel list, answer every request at once, show the requests it got, or
// carry a forged reply.
class CannedChannelBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { StartNode({}); }
  void StartNode(NodeOptions opts) {
    // Also called by tests that need other options; the assignment replaces the node from SetUp,
    // so an address taken earlier no longer applies.
    node_ = std::make_unique<FakeNode>(std::move(opts));
    ASSERT_TRUE(node_->Start());
  }
  Config ChannelConfig(std::string agent = "agent") { return ChannelConfigAt(node_->URL(), std::move(agent)); }
  // Gives the id of the nth message sent on the channel, counted from one, waiting up to 10 s for
  // it. A running ask can thus be answered by id.
  std::string SentID(std::size_t n = 1) {
    EXPECT_TRUE(node_->WaitSent("corvale", n, 10s));
    auto sent = node_->Sent("corvale");
    // The wait above does not stop the function when it fails, so the size is checked again before
    // indexing.
    return sent.size() < n ? std::string() : sent[n - 1]["_id"].get<std::string>();
  }

  // The id the fake node gives to the name "agent", so tests can configure the name and compare
  // with the id.
  const std::string agent_ = NodeIDFor("agent");
  std::unique_ptr<FakeNode> node_;
};

TEST_F(CannedChannelBackendTest, PairedAgentReadsTheNodesAnswerWhateverItsStatus) {
  const std::string url = node_->URL();
  // A body that cannot be decoded is reported with its status, even 200 OK. A body with an "error"
  // gives the node's text alone, so the 403 does not appear in the last message.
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
    // Replaces the canned reply on the same node, so the address stays valid for all cases.
    node_->SetReply("GET", "/api/channels", c.status, c.body);
    auto got = pairedAgent(url, "", "corvale");
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(CannedChannelBackendTest, NodeKeyTravelsInTheQueryAndStaysOutOfMessages) {
  NodeOptions opts;
  // The space and the ampersand both need escaping; a bare ampersand would end the parameter
  // early.
  opts.key = "s3 cr&t";
  StartNode(opts);
  ASSERT_TRUE(node_->OpenChannel("corvale", {"agent"}, {"agent"}));
  // The trailing slash checks the trimming as well: the recorded request has a single slash before
  // "api".
  auto got = pairedAgent(node_->URL() + "/", opts.key, "corvale");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, agent_);
  EXPECT_EQ(node_->Requests().back(), "GET /api/channels?key=s3+cr%26t");

  // With the agent left empty, the lookup, the opening and the ask all have to get past the key.
  Config cfg = ChannelConfig("");
  cfg.Channel.NodeKey = opts.key;
  auto b = Build(cfg);
  ASSERT_TRUE(b);
  node_->PlayAgent("corvale", [](const json&) { return std::optional<AgentReply>({"B", ""}); });
  EXPECT_EQ(Call(*b, 30s).text, "B");

  // Nothing listens at this address, so the error comes from the transport, where the full request
  // address could slip into the text.
  auto unreachable = pairedAgent(DeadURL(), opts.key, "corvale");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr("s3")));
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr("key=")));
}

TEST_F(CannedChannelBackendTest, NoReplyBeforeTheDeadline) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // 1.9 s: the asker polls in whole seconds and gives up after its last
  // one-second poll, leaving most of a second before the caller's deadline.
  Completion c = Call(*b, 1900ms);
  ASSERT_TRUE(c.err);
  // The id is made when the message is sent, so it is read from the node's record for the expected
  // text.
  std::string id = SentID();
  // The wait is what is left of 1.9 s when the ask starts, slightly less each time, so just the
  // leading "1." is fixed.
  EXPECT_THAT(c.err->Text(), StartsWith("asking over channel \"corvale\": no reply to " + id + " within 1."));
  EXPECT_THAT(c.err->Text(), EndsWith(std::string("s") + std::string(kNoReplyTail)));
  EXPECT_TRUE(SameUsage(c.usage, Usage{.Calls = 1})) << Show(c.usage);
}

TEST_F(CannedChannelBackendTest, ReplyFromAnotherSenderIsIgnored) {
  auto b = Build(ChannelConfig());
  ASSERT_TRUE(b);
  // A node that lets anyone post on the channel: the backend still takes only the agent's word.
  ASSERT_TRUE(node_->OpenChannel("corvale", {"any"}, {"agent"}));
  const std::string mallory = NodeIDFor("mallory");

  // Runs beside the test because the call blocks until the genuine reply is delivered below.
  auto ask = std::async(std::launch::async, [&] { return Call(*b, 30s); });
  std::string id = SentID();
  // The forgery has the right in_reply_to and even the agent's name; the sender's id is all that
  // differs. It is delivered first, so a backend that took the first matching reply would return
  // "forged".
  ASSERT_TRUE(node_->Deliver(
      "corvale", {{"from", mallory}, {"from_name", "agent"}, {"body", "forged"}, {"in_reply_to", id}}));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", agent_}, {"body", "genuine"}, {"in_reply_to", id}}));
  Completion c = ask.get();
  ASSERT_FALSE(c.err) << c.err->Text();
  EXPECT_EQ(c.text, "genuine");

  // Now every reply comes from the wrong sender, so the call has to run out of time as if nobody
  // had answered.
  node_->PlayAgent("corvale", [&](const json&) { return std::optional<AgentReply>({"forged", mallory}); });
  Completion only_forged = Call(*b, 1900ms);
  ASSERT_TRUE(only_forged.err);
  EXPECT_THAT(only_forged.err->Text(), EndsWith(std::string(kNoReplyTail)));
}

}  // namespace
}  // namespace zelt::ai
