#pragma once
// A WebSocket client that speaks to a server on this machine, one message at
// a time, every step bounded by a deadline. The networking library stays
// inside websocket_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

class WebSocketClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};     // connect + handshake, and each send or receive
    std::size_t max_message = std::size_t{64} << 20;  // a longer incoming message fails the receive
  };

  // Connects to ws://127.0.0.1:port<target>. Only the loopback address is
  // dialled: the client is for processes of this machine.
  static Result<std::unique_ptr<WebSocketClient>> Dial(std::uint16_t port, std::string_view target,
                                                       const Options& opts);
  static Result<std::unique_ptr<WebSocketClient>> Dial(std::uint16_t port, std::string_view target) {
    return Dial(port, target, Options{});
  }
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  Result<void> SendText(std::string_view text);
  // The next text or binary message, pings answered on the way. After a
  // failure (a time-out included) the connection is gone and every later
  // call fails.
  Result<std::string> Receive();
  // The same, waiting at most within instead of the dial's time-out.
  Result<std::string> Receive(std::chrono::milliseconds within);
  // Closes the connection politely; safe to call more than once.
  void Close();

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
