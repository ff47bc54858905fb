/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with a deadline. Connect,
 * handshake, send, receive and close each pass a starting function to Impl::Run, which drives the
 * io_context on the caller's thread until that operation ends. A failure marks the Impl broken and
 * Close marks it closed; after either, sends and receives are refused without touching the socket.
 */
#include "base/http/websocket_client.h"

#include <utility>  // g++ 12 needs it before Boost 1.74

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <optional>

#include <fmt/format.h>

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

struct WebSocketClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::chrono::milliseconds timeout;
  // Set by Run on any failure and never cleared, so a client does not recover; the caller has to
  // dial again.
  bool broken = false;
  bool closed = false;

  // Runs the operation that start began until it completes or the time runs
  // out; on a time-out the socket is shut, which ends the operation.
  error_code Run(const std::function<void(std::function<void(error_code)>)>& start, std::string_view what,
                 Error* err) {
    return Run(start, what, err, timeout);
  }
  error_code Run(const std::function<void(std::function<void(error_code)>)>& start, std::string_view what,
                 Error* err, std::chrono::milliseconds within) {
    // Empty means that the handler has not run, which a default error_code could not show, since
    // that reads as success.
    std::optional<error_code> done;
    start([&done](error_code ec) { done = ec; });
    // A context that ran out of work in an earlier Run stays stopped, and run_for would return at
    // once without this.
    ioc.restart();
    ioc.run_for(within);
    if (!done) {
      error_code ignored;
      // Closing the socket makes the pending operation finish with an error. The run below then
      // delivers its handler while done, and the buffers of the caller, still exist; returning
      // earlier would leave the handler with dangling references.
      beast::get_lowest_layer(ws).close(ignored);
      ioc.restart();
      ioc.run();
      broken = true;
      *err = Error(fmt::format("websocket {}: no answer within {} ms", what, within.count()));
      return asio::error::timed_out;
    }
    if (*done) {
      broken = true;
      *err = Error(fmt::format("websocket {}: {}", what, done->message()));
    }
    return *done;
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() { Close(); }

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(std::uint16_t port, std::string_view target,
                                                               const Options& opts) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = opts.timeout;
  // Set before anything is read. A longer message fails the read, and with it the connection.
  impl->ws.read_message_max(opts.max_message);
  Error err;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto& sock = beast::get_lowest_layer(impl->ws);
  // A non-zero error_code is true, so the branch is the failure path. Connect and handshake each
  // get the full time-out: with 10 s, a dial can take up to 20 s.
  if (impl->Run([&](auto done) { sock.async_connect(at, [done](error_code ec) { done(ec); }); }, "connect", &err))
    return Wrapf(err, "dialling 127.0.0.1:{}", port);
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string path(target.empty() ? "/" : target);
  if (impl->Run([&](auto done) { impl->ws.async_handshake(host, path, [done](error_code ec) { done(ec); }); },
                "handshake", &err))
    return Wrapf(err, "dialling 127.0.0.1:{}", port);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Result<void> WebSocketClient::SendText(std::string_view text) {
  if (impl_->broken || impl_->closed) return Errorf("websocket send: the connection is closed");
  Error err;
  impl_->ws.text(true);
  if (impl_->Run(
          [&](auto done) {
            // asio::buffer does not copy. The caller's text stays valid because Run returns only
            // once the write has ended.
            impl_->ws.async_write(asio::buffer(text.data(), text.size()),
                                  [done](error_code ec, std::size_t) { done(ec); });
          },
          "send", &err))
    return std::unexpected(err);
  return Ok();
}

Result<std::string> WebSocketClient::Receive() { return Receive(impl_->timeout); }

// Running out of time here is a failure like any other: it closes the socket, so a short wait
// cannot be used to poll for messages.
Result<std::string> WebSocketClient::Receive(std::chrono::milliseconds within) {
  if (impl_->broken || impl_->closed) return Errorf("websocket receive: the connection is closed");
  Error err;
  beast::flat_buffer buf;
  if (impl_->Run([&](auto done) { impl_->ws.async_read(buf, [done](error_code ec, std::size_t) { done(ec); }); },
                 "receive", &err, within))
    return std::unexpected(err);
  return beast::buffers_to_string(buf.data());
}

void WebSocketClient::Close() {
  if (!impl_ || impl_->closed) return;
  // Set first, so that the destructor's call after an explicit Close returns at once.
  impl_->closed = true;
  if (!impl_->broken) {
    Error err;
    // The closing handshake waits for the peer up to the dial's time-out, so the destructor can
    // block that long. Its error is dropped, as the socket is closed next either way.
    impl_->Run([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); }, "close", &err);
  }
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

}  // namespace base::http
