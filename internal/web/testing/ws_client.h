#pragma once
// A small WebSocket client over a plain socket, for tests: it opens the
// connection as a browser does (headers of the test's choice), shows what the
// server answered when it refused, and sends and reads frames.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"

namespace zelt::web::testing {

class WsClient {
 public:
  // Connects to 127.0.0.1:port and asks to upgrade path. headers are sent as
  // given; a Host of "127.0.0.1:<port>" is added when they hold none. A
  // receive_buffer above 0 sets the socket's receive buffer (a page that
  // reads slowly fills it soon). Fails only when no HTTP answer came; a
  // refusal is a client with its Status.
  static base::Result<std::unique_ptr<WsClient>> Dial(std::uint16_t port, std::string_view path = "/ws",
                                                      const base::http::Headers& headers = {},
                                                      int receive_buffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The status of the server's answer: 101 once upgraded.
  int Status() const { return status_; }
  // The server's answer head and, for a refusal, what followed it.
  const std::string& Answer() const { return answer_; }

  base::Result<void> SendText(std::string_view text);
  base::Result<void> SendBinary(std::string_view data);
  // The next text message, answering pings on the way; an error when the
  // connection closes or nothing arrives within timeout.
  base::Result<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Answers the pings that have come and keeps their messages for Receive,
  // without waiting: a test that waits on something else calls it now and
  // then, so that the server, which drops a page that does not answer its
  // pings, keeps the page open.
  base::Result<void> Pump();
  // Sends a close frame and shuts the socket.
  void Close();
  // True once the server has ended the connection, within timeout; messages
  // that arrive meanwhile are dropped and a close is answered.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit WsClient(int fd) : fd_(fd) {}
  base::Result<void> SendFrame(std::uint8_t opcode, std::string_view payload);
  struct Frame {
    std::uint8_t opcode;
    bool fin;
    std::string payload;
  };
  // One whole frame off the front of in_, when in_ holds one.
  std::optional<Frame> takeFrame();
  // Answers a ping; adds a data frame to the message it belongs to.
  base::Result<void> handle(Frame f);
  // Reads until in_ holds n bytes.
  base::Result<void> Fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int status_ = 0;
  std::string answer_;
  std::string in_;
  std::string partial_;               // a message whose last frame is still to come
  std::deque<std::string> queued_;    // whole messages not yet received
  bool close_seen_ = false;           // a close frame not yet reported
};

}  // namespace zelt::web::testing
