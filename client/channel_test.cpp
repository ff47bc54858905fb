/*
 * Checks the client's channel calls against two kinds of node. ChannelTest runs a real pair, where
 * messages arrive in their own time, so its tests wait (WaitPrompts, or ChannelWait in a loop)
 * before they look at what came; they call Start first, since the nodes and the client's address
 * exist only after it. CannedChannelTest uses a fake node, started by SetUp, whose replies and
 * deliveries a test sets itself. There the ask can run in a second thread, so that the test
 * delivers messages while it waits.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "client/client.h"
#include "client/testing/agent.h"
#include "client/testing/test_node.h"
#include "tests/fakes/node/fake_node.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using fake::AgentReply;
using fake::FakeNode;
using fake::NodeIDFor;
using fake::NodeOptions;
using testing::AgentOptions;
using testing::AgentPair;

// The application's node beside a real agent node on loopback; the client
// talks to the application's node, which reaches the agent only by
// collecting from it.
class ChannelTest : public ::testing::Test {
 protected:
  void Start(testing::Answerer answer = nullptr) {
    AgentOptions opts;
    opts.Answer = std::move(answer);
    auto p = AgentPair::Start(dir_.Path(), std::move(opts));
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    // The HTTP timeout is above the 25 s a single poll may last, so a quiet channel does not end
    // as a transport error.
    client_ = Client(pair_->URL(), {WithTimeout(60s)});
    ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  }
  testing::Agent& agent() { return pair_->TheAgent(); }

  // Declared before pair_, so it is destroyed after it and the nodes are gone before their
  // directory.
  zelt::testkit::TempDir dir_{"client-channel"};
  std::unique_ptr<AgentPair> pair_;
  Client client_;
};

TEST_F(ChannelTest, SendCarriesBodyAndAttachmentToTheAgent) {
  Start();
  auto id = client_.ChannelSend("corvale", "agent", Json{{"text", "look"}, {"model", "m1"}}, "t1", "",
                                {AttachBytes("frame.png", "image/png", "PNGDATA")});
  ASSERT_TRUE(id) << id.error().Text();

  ASSERT_TRUE(agent().WaitPrompts(1, 60s));
  const Message got = agent().Prompts().at(0);
  EXPECT_EQ(got.ID, *id);
  EXPECT_EQ(got.From, pair_->NodeID());
  EXPECT_EQ(got.To, agent().NodeID()) << "the name is resolved to the agent's id";
  EXPECT_EQ(got.Thread, "t1");
  EXPECT_EQ(got.Body, (Json{{"text", "look"}, {"model", "m1"}}));
  EXPECT_GT(got.RSeq, 0);
  ASSERT_EQ(got.Attachments.size(), 1u);
  const Attachment& kept = got.Attachments[0];
  EXPECT_EQ(kept.Name, "frame.png");
  EXPECT_EQ(kept.Type, "image/png");
  EXPECT_EQ(kept.Size, 7);
  EXPECT_TRUE(IsHash(kept.SHA256)) << kept.SHA256;
  // Both ends keep the file: the agent received it, the sender stored it.
  for (const std::string& url : {agent().URL(), pair_->URL()}) {
    auto bytes = Client(url).ChannelFile(kept);
    ASSERT_TRUE(bytes) << url << ": " << bytes.error().Text();
    EXPECT_EQ(*bytes, "PNGDATA");
  }

  Attachment missing;
  // Has the form of a SHA-256 in hex, so the lookup fails for want of a file and not for a
  // malformed hash.
  missing.SHA256 = std::string(64, '0');
  auto unknown = client_.ChannelFile(missing);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(HTTP 404: {"error":"this node holds no attachment with that sha256"})");
}

TEST_F(ChannelTest, RouteFailuresReachTheCaller) {
  Start();
  struct Case {
    std::function<base::Result<void>()> call;
    std::string want;
  } cases[] = {
      {[&] { return client_.ChannelOpen("Bad Name", {"any"}, {}); },
       R"(channel name "Bad Name": lower-case letters, digits, - and _, at most 48)"},
      {[&] { return client_.ChannelOpen("corvale", {}, {}); }, "say who may send here: node ids or names, or 'any'"},
      {[&] {
         auto r = client_.ChannelSend("closed", "agent", "hi", "", "");
         return r ? base::Ok() : std::unexpected(r.error());
       },
       R"(channel "closed" is not open on this node: kestrune channel open closed --from <node|any>)"},
      {[&] {
         auto r = client_.ChannelWait("closed", 0, 1s);
         return r ? base::Ok() : std::unexpected(r.error());
       },
       R"(channel "closed" is not open on this node)"},
      {[&] {
         // The first wait inside the ask succeeds, as corvale is open; the send is what the node
         // refuses, so the 5 s are not waited out.
         auto r = client_.ChannelAsk("corvale", "app", "hi", "", 5s);
         return r ? base::Ok() : std::unexpected(r.error());
       },
       "that is this node: a message goes to another node"},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().Is(kErrorKind));
  }
}

TEST_F(ChannelTest, WaitReturnsReceivedMessagesAfterTheCursor) {
  Start();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(Client(agent().URL()).ChannelSend("corvale", pair_->NodeID(), text, "", ""));
  }
  // Collected from the agent in its own time: wait until all three are in.
  std::int64_t cursor = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // One wait may bring any part of the three, so each goes on from the last cursor: 0, then
  // perhaps 1, then 3.
  while (cursor < 3 && std::chrono::steady_clock::now() < until) {
    auto w = client_.ChannelWait("corvale", cursor, 25s);
    ASSERT_TRUE(w) << w.error().Text();
    cursor = w->Cursor;
  }
  ASSERT_EQ(cursor, 3);

  // The inbox counts from 1 here, so a cursor of 1 leaves out the first message and gives the
  // other two.
  auto got = client_.ChannelWait("corvale", 1, 5s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0].Text(), "two");
  EXPECT_EQ(got->Messages[1].Text(), "three");
  EXPECT_EQ(got->Messages[1].RSeq, 3);
  EXPECT_EQ(got->Cursor, 3);
  EXPECT_EQ(got->Messages[0].From, agent().NodeID());
  EXPECT_EQ(got->Messages[0].FromName, "agent");

  // A cursor of -1 asks only where the inbox ends; ChannelAsk begins with this same call.
  auto probe = client_.ChannelWait("corvale", -1, 0s);
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_TRUE(probe->Messages.empty());
  EXPECT_EQ(probe->Cursor, 3);
}

TEST_F(ChannelTest, AskGetsTheAgentsReply) {
  Start([](const Message& p, const Client&) -> std::optional<Json> {
    return Json{{"text", "re: " + p.Text()}, {"usage", {{"output_tokens", 40}}}};
  });
  auto reply = client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", 60s,
                                  {AttachBytes("f.jpg", "image/jpeg", "JPEG")});
  ASSERT_TRUE(reply) << reply.error().Text();
  const Message prompt = agent().Prompts().at(0);
  EXPECT_EQ(reply->Text(), "re: Q?");
  EXPECT_EQ(reply->InReplyTo, prompt.ID);
  EXPECT_EQ(reply->From, agent().NodeID());
  EXPECT_EQ(reply->Body["usage"]["output_tokens"], 40);
  EXPECT_EQ(prompt.InReplyTo, "") << "a prompt answers nothing";
  ASSERT_EQ(prompt.Attachments.size(), 1u);
  EXPECT_EQ(prompt.Attachments[0].Name, "f.jpg");

  // Asks one after another each take their own reply, past the earlier ones in the inbox.
  for (const char* q : {"second", "third"}) {
    auto next = client_.ChannelAsk("corvale", "agent", Json{{"text", q}}, "", 60s);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Text(), std::string("re: ") + q);
  }
}

TEST_F(ChannelTest, AskGivesUpWhenNoReplyComes) {
  Start();
  // 1.5 s makes one poll of 1 s and, with under a second left, a last look with no wait. The error
  // still names the full 1.5 s.
  auto reply = client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", 1500ms);
  ASSERT_FALSE(reply);
  // The error names the message by its id, which the test learns from the agent, so the prompt
  // must have arrived there first.
  ASSERT_TRUE(agent().WaitPrompts(1, 60s));
  EXPECT_EQ(reply.error().Text(), "no reply to " + agent().Prompts()[0].ID +
                                      " within 1.5s; it is still queued or being answered, and the reply will be in "
                                      "the inbox when it comes");
  EXPECT_TRUE(reply.error().Is(kErrorKind));
}

TEST(ChannelNoHubTest, NodeWithoutChannels) {
  // Must be set before StartNode, so that the node comes up without the secure wire.
  zelt::testkit::ScopedEnv off("LIRSO_WIRE_TLS", "0");
  std::string why;
  auto node = testing::StartNode(testing::Backend::kReal, &why);
  ASSERT_TRUE(node) << why;
  auto got = Client(node->URL()).ChannelOpen("corvale", {"agent"}, {"agent"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "this node has no channels: they need the secure wire, and this library has no keys (or "
            "LIRSO_WIRE_TLS=0)");
}

// What a real node cannot be made to do on demand: a reply between two
// waits, a forged reply, a send reply without an id.
class CannedChannelTest : public ::testing::Test {
 protected:
  // Starts a node with default options; a test that needs others calls Start again, which replaces
  // the node and points the client at the new one.
  void SetUp() override { Start({}); }

  void Start(NodeOptions opts) {
    node_ = std::make_unique<FakeNode>(std::move(opts));
    ASSERT_TRUE(node_->Start());
    client_ = Client(node_->URL(), {WithTimeout(60s)});
  }

  // Starts an ask in its own thread, as the channel backend does.
  std::future<base::Result<Message>> AskAsync(std::chrono::nanoseconds wait) {
    // std::launch::async forces a thread of its own. A deferred call would run only at get(), and
    // SentID would wait for a message that nobody sends.
    return std::async(std::launch::async, [this, wait] {
      return client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", wait);
    });
  }

  // Reads the prompt's id from the node, since the ask that got it is still waiting in its thread.
  // With nothing sent, it marks the test failed and returns an empty string instead of reading the
  // front of an empty list.
  std::string SentID() {
    EXPECT_TRUE(node_->WaitSent("corvale", 1, 10s));
    auto sent = node_->Sent("corvale");
    return sent.empty() ? std::string() : sent.front()["_id"].get<std::string>();
  }

  const std::string agent_ = NodeIDFor("agent");
  std::unique_ptr<FakeNode> node_;
  Client client_;
};

TEST_F(CannedChannelTest, WaitSendsWholeSeconds) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  // 24.9 s is cut to 24, not rounded to 25, and -1 goes through as it is.
  auto got = client_.ChannelWait("corvale", -1, 24900ms);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(node_->Requests().back(), "GET /api/channel/wait?channel=corvale&after=-1&timeout=24");
}

TEST_F(CannedChannelTest, AskFindsAReplyThatArrivesBetweenWaits) {
  NodeOptions opts;
  // Polls that come back empty and early must not end the ask: its check for a last look goes by
  // the time it asked for, 25 s here, not by how soon the node answered.
  opts.poll_cap = 50ms;
  Start(opts);
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  auto ask = AskAsync(60s);
  std::string id = SentID();
  ASSERT_TRUE(node_->WaitEmptyPolls("corvale", 2, 10s));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", agent_}, {"body", "late"}, {"in_reply_to", id}}));
  auto reply = ask.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Text(), "late");
}

TEST_F(CannedChannelTest, AskTakesOnlyTheRecipientsReplyToItsPrompt) {
  // Open to anyone, so it is ChannelAsk and not the channel's sender list that must turn the other
  // node's reply away.
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"any"}, {"agent"}));
  auto ask = AskAsync(60s);
  std::string id = SentID();
  const std::string mallory = NodeIDFor("mallory");
  ASSERT_TRUE(
      node_->Deliver("corvale", {{"from", mallory}, {"from_name", "agent"}, {"body", "forged"}, {"in_reply_to", id}}));
  // The message before has the right in_reply_to and even the agent's name, but another node's id;
  // this one has the right sender and answers another message. Only the next matches in both.
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", agent_}, {"body", "other"}, {"in_reply_to", "somethingelse"}}));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", agent_}, {"body", "genuine"}, {"in_reply_to", id}}));
  auto reply = ask.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Text(), "genuine");

  // From here on prompts are answered under the wrong node id, so the ask must run until its time
  // is up.
  node_->PlayAgent("corvale", [&](const Json&) {
    return std::optional<AgentReply>({Json{{"text", "forged"}}, mallory});
  });
  auto only_forged = client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", 1500ms);
  ASSERT_FALSE(only_forged);
  EXPECT_TRUE(only_forged.error().Text().starts_with("no reply to ")) << only_forged.error().Text();
}

TEST_F(CannedChannelTest, AskFailsOnASentMessageWithoutAnID) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  // A success status without an id: the ask fails right after the send, before it polls for a
  // reply, and does not use up its 5 s.
  node_->SetReply("POST", "/api/channel/send", 200, R"({"status": "queued"})");
  auto no_id = client_.ChannelAsk("corvale", "agent", "hi", "", 5s);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Text(), "the node gave the sent message no id");
}

}  // namespace
}  // namespace kestrune::client
