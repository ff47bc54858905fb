#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "client/client.h"
#include "tests/fakes/node/fake_node.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using fake::AgentReply;
using fake::FakeNode;
using fake::NodeIDFor;
using fake::NodeOptions;

const std::string kAgent = NodeIDFor("agent");

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(NodeOptions opts) {
    node_ = std::make_unique<FakeNode>(std::move(opts));
    ASSERT_TRUE(node_->Start());
    client_ = Client(node_->URL(), {WithTimeout(60s)});
  }

  // Starts an ask in its own thread, as the channel backend does.
  std::future<base::Result<Message>> AskAsync(std::chrono::nanoseconds wait) {
    return std::async(std::launch::async, [this, wait] {
      return client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", wait);
    });
  }

  std::string SentID() {
    EXPECT_TRUE(node_->WaitSent("corvale", 1, 10s));
    auto sent = node_->Sent("corvale");
    return sent.empty() ? std::string() : sent.front()["_id"].get<std::string>();
  }

  std::unique_ptr<FakeNode> node_;
  Client client_;
};

TEST_F(ChannelTest, SendCarriesBodyAndAttachment) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  auto id = client_.ChannelSend("corvale", "agent", Json{{"text", "look"}, {"model", "m1"}}, "t1", "",
                                {AttachBytes("frame.png", "image/png", "PNGDATA")});
  ASSERT_TRUE(id) << id.error().Text();

  auto sent = node_->Sent("corvale");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["_id"], *id);
  EXPECT_EQ(sent[0]["to"], kAgent) << "the name is resolved to the agent's id";
  EXPECT_EQ(sent[0]["thread"], "t1");
  EXPECT_EQ(sent[0]["body"], (Json{{"text", "look"}, {"model", "m1"}}));
  ASSERT_EQ(sent[0]["attachments"].size(), 1u);
  Attachment kept = sent[0]["attachments"][0].get<Attachment>();
  EXPECT_EQ(kept.Name, "frame.png");
  EXPECT_EQ(kept.Size, 7);
  auto bytes = client_.ChannelFile(kept);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, "PNGDATA");

  Attachment missing;
  missing.SHA256 = std::string(64, '0');
  auto unknown = client_.ChannelFile(missing);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(HTTP 404: {"error":"this node holds no attachment with that sha256"})");
}

TEST_F(ChannelTest, RouteFailuresReachTheCaller) {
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
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(ChannelTest, WaitSendsWholeSeconds) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  auto got = client_.ChannelWait("corvale", -1, 24900ms);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Messages.empty());
  EXPECT_EQ(got->Cursor, 0);
  EXPECT_EQ(node_->Requests().back(), "GET /api/channel/wait?channel=corvale&after=-1&timeout=24");
}

TEST_F(ChannelTest, WaitReturnsReceivedMessagesAfterTheCursor) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"any"}, {}));
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgent}, {"body", text}}));
  }
  auto got = client_.ChannelWait("corvale", 1, 5s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0].Text(), "two");
  EXPECT_EQ(got->Messages[1].Text(), "three");
  EXPECT_EQ(got->Messages[1].RSeq, 3);
  EXPECT_EQ(got->Cursor, 3);
  EXPECT_EQ(got->Messages[0].From, kAgent);
}

TEST_F(ChannelTest, AskGetsTheAgentsReply) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  Json prompt;
  node_->PlayAgent("corvale", [&](const Json& p) {
    prompt = p;
    return std::optional<AgentReply>({Json{{"text", "B"}, {"usage", {{"output_tokens", 40}}}}, ""});
  });
  auto reply = client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", 30s,
                                  {AttachBytes("f.jpg", "image/jpeg", "JPEG")});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Text(), "B");
  EXPECT_EQ(reply->InReplyTo, prompt["_id"]);
  EXPECT_EQ(reply->From, kAgent);
  EXPECT_EQ(reply->Body["usage"]["output_tokens"], 40);
  EXPECT_EQ(prompt["in_reply_to"], "") << "a prompt answers nothing";
  EXPECT_EQ(prompt["attachments"][0]["name"], "f.jpg");
}

TEST_F(ChannelTest, AskFindsAReplyThatArrivesBetweenWaits) {
  NodeOptions opts;
  opts.poll_cap = 50ms;
  Start(opts);
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  auto ask = AskAsync(60s);
  std::string id = SentID();
  ASSERT_TRUE(node_->WaitEmptyPolls("corvale", 2, 10s));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgent}, {"body", "late"}, {"in_reply_to", id}}));
  auto reply = ask.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Text(), "late");
}

TEST_F(ChannelTest, AskTakesOnlyTheRecipientsReplyToItsPrompt) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"any"}, {"agent"}));
  auto ask = AskAsync(60s);
  std::string id = SentID();
  const std::string mallory = NodeIDFor("mallory");
  ASSERT_TRUE(
      node_->Deliver("corvale", {{"from", mallory}, {"from_name", "agent"}, {"body", "forged"}, {"in_reply_to", id}}));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgent}, {"body", "other"}, {"in_reply_to", "somethingelse"}}));
  ASSERT_TRUE(node_->Deliver("corvale", {{"from", kAgent}, {"body", "genuine"}, {"in_reply_to", id}}));
  auto reply = ask.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Text(), "genuine");
}

TEST_F(ChannelTest, AskGivesUpWhenNoReplyComes) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"any"}, {"agent"}));
  node_->PlayAgent("corvale", [](const Json&) {
    return std::optional<AgentReply>({Json{{"text", "forged"}}, NodeIDFor("mallory")});
  });
  auto reply = client_.ChannelAsk("corvale", "agent", Json{{"text", "Q?"}}, "", 1500ms);
  ASSERT_FALSE(reply);
  std::string id = node_->Sent("corvale").at(0)["_id"];
  EXPECT_EQ(reply.error().Text(), "no reply to " + id +
                                      " within 1.5s; it is still queued or being answered, and the reply will be in "
                                      "the inbox when it comes");
  EXPECT_TRUE(reply.error().Is(kErrorKind));
}

TEST_F(ChannelTest, AskFailsWhenTheNodeRefuses) {
  ASSERT_TRUE(client_.ChannelOpen("corvale", {"agent"}, {"agent"}));
  auto self = client_.ChannelAsk("corvale", "fake", "hi", "", 5s);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "that is this node: a message goes to another node");

  node_->SetReply("POST", "/api/channel/send", 200, R"({"status": "queued"})");
  auto no_id = client_.ChannelAsk("corvale", "agent", "hi", "", 5s);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Text(), "the node gave the sent message no id");
}

TEST(ChannelNoHubTest, NodeWithoutChannels) {
  NodeOptions opts;
  opts.channels = false;
  FakeNode node(opts);
  ASSERT_TRUE(node.Start());
  auto got = Client(node.URL()).ChannelOpen("corvale", {"agent"}, {"agent"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "this node has no channels: they need the secure wire, and this library has no keys (or "
            "LIRSO_WIRE_TLS=0)");
}

}  // namespace
}  // namespace kestrune::client
