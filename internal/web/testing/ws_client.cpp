/*
 * Opens a WebSocket connection over a loopback socket, sends masked frames and joins received ones
 * into messages. Bytes from the socket gather in in_, first for the HTTP answer and then for
 * frames. takeFrame cuts whole frames off its front, and handle answers a ping, notes a close, or
 * collects data in partial_ until a message can go into queued_. Receive drives these steps and
 * waits for bytes, while Pump runs them on what has already come. WaitClosed is built on Receive
 * and tells its outcomes apart by the error text.
 */
#include "internal/web/testing/ws_client.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tests/support/loopback_socket.h"

namespace zelt::web::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

}  // namespace

base::Result<std::unique_ptr<WsClient>> WsClient::Dial(std::uint16_t port, std::string_view path,
                                                       const base::http::Headers& headers, int receive_buffer) {
  const int fd = zelt::testkit::DialLoopback(port, receive_buffer);
  if (fd < 0) return base::Errorf("connect: {}", std::strerror(errno));
  // The client owns fd from here on, so an early return below closes it through the destructor.
  std::unique_ptr<WsClient> c(new WsClient(fd));
  std::string req = fmt::format("GET {} HTTP/1.1\r\n", path);
  if (!base::http::FindHeader(headers, "Host")) req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  for (const auto& [name, value] : headers) req += fmt::format("{}: {}\r\n", name, value);
  req +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string_view rest = req;
  while (!rest.empty()) {
    const long n = zelt::testkit::SendSome(fd, rest.data(), rest.size());
    if (n <= 0) return base::Errorf("send: {}", std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  // Asking for one byte more than in_ holds makes Fill return as soon as anything arrives. The 10
  // s cover the whole head, however many reads it takes.
  while ((end = c->in_.find("\r\n\r\n")) == std::string::npos) {
    if (auto r = c->Fill(c->in_.size() + 1, deadline); !r) return base::Wrapf(r.error(), "reading the answer");
  }
  // Bytes after the blank line stay in in_, since the first frames may come in the same read as
  // the head.
  c->answer_ = c->in_.substr(0, end + 4);
  c->in_.erase(0, end + 4);
  // Nine characters of "HTTP/1.1 " and three of status make 12, which keeps the substr below in
  // range.
  if (c->answer_.size() < 12 || !c->answer_.starts_with("HTTP/1.1 ")) {
    return base::Errorf("not an HTTP answer: {}", c->answer_);
  }
  c->status_ = std::stoi(c->answer_.substr(9, 3));
  // On a refusal each pass gets a fresh 2 s, so the loop ends when the server closes the
  // connection or falls silent.
  if (c->status_ != 101) {
    // Keep the body of a refusal for the test to read.
    while (c->Fill(c->in_.size() + 1, Clock::now() + std::chrono::seconds(2))) {
    }
    c->answer_ += c->in_;
    c->in_.clear();
  }
  return c;
}

WsClient::~WsClient() {
  if (fd_ >= 0) zelt::testkit::CloseSocket(fd_);
}

// May leave more than n bytes in in_, and keeps what it has read when it fails. WaitClosed
// compares the "connection closed" text, so the two must stay alike.
base::Result<void> WsClient::Fill(std::size_t n, Clock::time_point deadline) {
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Errorf("timed out");
    if (!zelt::testkit::Readable(fd_, left)) return base::Errorf("timed out");
    std::array<char, 16384> buf;
    const long got = zelt::testkit::RecvSome(fd_, buf.data(), buf.size());
    if (got <= 0) return base::Errorf("connection closed");
    in_.append(buf.data(), static_cast<std::size_t>(got));
  }
  return base::Ok();
}

base::Result<void> WsClient::SendFrame(std::uint8_t opcode, std::string_view payload) {
  const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  // 0x80 marks a message's last frame, so each message goes out as one frame; text starts with
  // 0x81.
  f += static_cast<char>(0x80 | opcode);
  // The length takes one of three forms, high byte first: 5 fits in the byte itself, 300 is 126
  // then 0x01 0x2c, and above 0xffff it is 127 then eight bytes. The 0x80 beside it says that a
  // mask follows.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  std::string_view rest = f;
  while (!rest.empty()) {
    const long n = zelt::testkit::SendSome(fd_, rest.data(), rest.size());
    if (n <= 0) return base::Errorf("send: {}", std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<void> WsClient::SendText(std::string_view text) { return SendFrame(kText, text); }

base::Result<void> WsClient::SendBinary(std::string_view data) { return SendFrame(kBinary, data); }

// Leaves in_ untouched until the frame is complete, so a caller can read more and try again. No
// mask is looked for, as servers send frames unmasked.
std::optional<WsClient::Frame> WsClient::takeFrame() {
  if (in_.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(in_[0]);
  auto b1 = static_cast<std::uint8_t>(in_[1]);
  std::size_t head = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) {
    if (in_.size() < 4) return std::nullopt;
    len = (std::uint64_t(static_cast<std::uint8_t>(in_[2])) << 8) | static_cast<std::uint8_t>(in_[3]);
    head = 4;
  } else if (len == 127) {
    if (in_.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[i]);
    head = 10;
  }
  // With length bytes 0x01 0x2c, len is 300 and head 4, so in_ must hold 304 bytes.
  if (in_.size() < head + len) return std::nullopt;
  Frame f{static_cast<std::uint8_t>(b0 & 0x0f), (b0 & 0x80) != 0, in_.substr(head, len)};
  in_.erase(0, head + len);
  return f;
}

base::Result<void> WsClient::handle(Frame f) {
  switch (f.opcode) {
    case kPing:
      return SendFrame(kPong, f.payload);
    case kPong:
      return base::Ok();
    case kClose:
      close_seen_ = true;
      return base::Ok();
    // Text, binary and continuation frames all land here: "Hel" without fin, then "lo" with it,
    // queue "Hello". A ping between the two leaves partial_ alone.
    default:
      partial_ += f.payload;
      if (f.fin) queued_.push_back(std::exchange(partial_, {}));
      return base::Ok();
  }
}

base::Result<std::string> WsClient::Receive(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Queued messages go before a close, so what the server sent ahead of it is still delivered.
    if (!queued_.empty()) {
      std::string message = std::move(queued_.front());
      queued_.pop_front();
      return message;
    }
    if (close_seen_) {
      // Reported once; the next call reads on, which lets WaitClosed see the connection itself
      // end.
      close_seen_ = false;
      return base::Errorf("connection closed by the server");
    }
    if (auto f = takeFrame()) {
      if (auto r = handle(std::move(*f)); !r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = Fill(in_.size() + 1, deadline); !r) return std::unexpected(r.error());
  }
}

base::Result<void> WsClient::Pump() {
  for (;;) {
    if (!zelt::testkit::Readable(fd_, std::chrono::milliseconds(0))) break;
    std::array<char, 16384> buf;
    const long got = zelt::testkit::RecvSome(fd_, buf.data(), buf.size());
    // An end is left for Receive to report.
    if (got <= 0) break;
    in_.append(buf.data(), static_cast<std::size_t>(got));
  }
  // An incomplete frame stays in in_ for the next Pump or Receive.
  while (auto f = takeFrame()) {
    if (auto r = handle(std::move(*f)); !r) return r;
  }
  return base::Ok();
}

void WsClient::Close() {
  (void)SendFrame(kClose, std::string("\x03\xe8", 2));
  // fd_ itself stays open until the destructor.
  zelt::testkit::ShutdownWrite(fd_);
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto r = Receive(left);
    if (r) continue;
    // Must match the text Receive gives for a close frame.
    if (r.error().Text() == "connection closed by the server") {
      // Answered as a browser does; the server then ends the connection.
      (void)SendFrame(kClose, std::string("\x03\xe8", 2));
      continue;
    }
    // A timeout or a failed pong gives false.
    return r.error().Text() == "connection closed";
  }
}

}  // namespace zelt::web::testing
