#include "tests/support/raw_conn.h"

#ifdef _WIN32
#include <string.h>
#else
#include <strings.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "tests/support/loopback_socket.h"

namespace zelt::testkit {

using namespace std::chrono_literals;

namespace {

bool SameNoCase(const char* a, const char* b, std::size_t n) {
#ifdef _WIN32
  return ::_strnicmp(a, b, n) == 0;
#else
  return ::strncasecmp(a, b, n) == 0;
#endif
}

}  // namespace

RawConn::RawConn(std::uint16_t port, int receive_buffer) {
  fd_ = DialLoopback(port, receive_buffer);
  connected_ = fd_ >= 0;
}

void RawConn::ShutdownWrite() { testkit::ShutdownWrite(fd_); }

void RawConn::Close() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

bool RawConn::Send(std::string_view s) {
  while (!s.empty()) {
    const long n = SendSome(fd_, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::ReadUntil(std::string_view pattern) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (in_.find(pattern) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

bool RawConn::ReadAtLeast(std::size_t n, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (in_.size() < n) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

bool RawConn::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (Fill(deadline)) {
  }
  return eof_;
}

std::string RawConn::Take(std::size_t n) {
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

bool RawConn::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms || !Readable(fd_, left)) return false;
  char buf[65536];
  const long n = RecvSome(fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawReply::Header(std::string_view name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view line(head.data() + at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
    auto colon = line.find(':');
    if (colon == name.size() && SameNoCase(line.data(), name.data(), name.size())) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = next;
  }
  return "";
}

RawReply RawExchange(std::uint16_t port, std::string_view request) {
  RawConn c(port);
  RawReply r;
  if (!c.connected() || !c.Send(request)) return r;
  c.WaitClosed();
  const std::string& in = c.input();
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return r;
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  r.status = std::atoi(in.substr(9, 3).c_str());
  return r;
}

}  // namespace zelt::testkit
