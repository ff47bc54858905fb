#include "tests/support/raw_conn.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace zelt::testkit {

using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
constexpr int kShutWrite = SD_SEND;
constexpr int kNoSignal = 0;
int Open() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return -1;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int PollOne(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
bool SameNoCase(const char* a, const char* b, std::size_t n) { return ::_strnicmp(a, b, n) == 0; }
#else
constexpr int kShutWrite = SHUT_WR;
constexpr int kNoSignal = MSG_NOSIGNAL;
int Open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void CloseSocket(int fd) { ::close(fd); }
int PollOne(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
bool SameNoCase(const char* a, const char* b, std::size_t n) { return ::strncasecmp(a, b, n) == 0; }
#endif

}  // namespace

RawConn::RawConn(std::uint16_t port) {
  fd_ = Open();
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, kShutWrite); }

void RawConn::Close() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

bool RawConn::Send(std::string_view s) {
  while (!s.empty()) {
    // Bounded slices: the address sanitizer checks the whole range on every call.
    const auto n = ::send(fd_, s.data(), static_cast<int>(std::min<std::size_t>(s.size(), 256 * 1024)), kNoSignal);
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

bool RawConn::ReadAtLeast(std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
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
  if (left <= 0ms) return false;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  if (PollOne(&p, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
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
