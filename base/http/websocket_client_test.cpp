/*
 * Drives the client against a real Server in the same process, whose handler behaves according to
 * the path dialled. Each test starts its own server in SetUp. Between them the tests cover the
 * echo of messages, both sources of the receive deadline, the size limit and the ways a dial
 * fails.
 */
#include "base/http/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/http/server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A server whose "/echo" sends every message back, "/silent" reads but never
// answers, and any other path refuses the upgrade.
class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Options{}, [this](Exchange& ex) {
      // The 404 answers the handshake in place of an upgrade, which the client reports as a failed
      // dial.
      if (!ex.IsUpgrade() || (ex.Req().path != "/echo" && ex.Req().path != "/silent")) {
        ex.Reply(Response::Text(404, "no\n"));
        return;
      }
      auto ws = ex.AcceptWebSocket();
      if (!ws) return;
      const bool echo = ex.Req().path == "/echo";
      // Ends when Receive fails, as it does once the client has gone, and so lets the handler
      // return. On "/silent" messages are read and dropped.
      while (auto msg = (*ws)->Receive()) {
        if (echo && !(*ws)->SendText(*msg)) break;
      }
    });
    ASSERT_TRUE(server_->Start());
  }
  // DialFailures has already stopped the server by this point, so Stop must bear a second call.
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<Server> server_;
};

TEST_F(WebSocketClientTest, SendsAndReceivesMessagesInOrder) {
  auto c = WebSocketClient::Dial(server_->Port(), "/echo");
  ASSERT_TRUE(c) << c.error().Text();
  // 3 MiB, well under the default limit of 64 MiB on incoming messages.
  const std::string big(3 << 20, 'x');  // larger than any one read of the socket
  for (const std::string& m : {std::string("{\"id\":1}"), big, std::string("ünïcode ✓")}) {
    ASSERT_TRUE((*c)->SendText(m));
    auto got = (*c)->Receive();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m);
  }
  (*c)->Close();
  // Refused by the closed flag, before anything is written.
  EXPECT_FALSE((*c)->SendText("after close"));
}

TEST_F(WebSocketClientTest, ReceiveTimesOutAndLeavesTheConnectionUnusable) {
  struct Case {
    std::chrono::milliseconds dial;
    std::optional<std::chrono::milliseconds> within;  // none: the dial's time-out
    std::string want;
  };
  // The two deadlines differ so that the number in the error shows which one applied: the dial's
  // 200 ms without an argument, the argument's 150 ms against a dial of 30 s.
  for (const Case& c : {Case{200ms, std::nullopt, "no answer within 200 ms"},
                        Case{30s, 150ms, "no answer within 150 ms"}}) {
    SCOPED_TRACE(c.want);
    auto ws = WebSocketClient::Dial(server_->Port(), "/silent", {.timeout = c.dial});
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->SendText("hello"));
    auto got = c.within ? (*ws)->Receive(*c.within) : (*ws)->Receive();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    // The time-out has marked the connection broken, so the send fails too.
    EXPECT_FALSE((*ws)->SendText("again"));
  }
}

TEST_F(WebSocketClientTest, MessageOverTheLimitFails) {
  auto c = WebSocketClient::Dial(server_->Port(), "/echo", {.max_message = 1024});
  ASSERT_TRUE(c) << c.error().Text();
  // One byte over the limit of 1024. The limit holds for incoming messages only, so the send
  // succeeds and it is the echo that fails.
  ASSERT_TRUE((*c)->SendText(std::string(1025, 'y')));
  EXPECT_FALSE((*c)->Receive());
}

TEST_F(WebSocketClientTest, DialFailures) {
  EXPECT_FALSE(WebSocketClient::Dial(server_->Port(), "/refused"));  // the server answers 404
  // Taken while the server runs, so that the second dial goes to a port that was just given up.
  const std::uint16_t port = server_->Port();
  server_->Stop();
  auto c = WebSocketClient::Dial(port, "/echo", {.timeout = 2s});
  ASSERT_FALSE(c);
  // Dial puts this prefix on connect and handshake errors alike, so the text does not depend on
  // the system's own wording.
  EXPECT_NE(c.error().Text().find("dialling 127.0.0.1:"), std::string::npos) << c.error().Text();
}

}  // namespace
}  // namespace base::http
