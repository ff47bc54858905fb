#include "tests/support/loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace zelt::testkit {

namespace {

#ifdef _WIN32
int Open() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return -1;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
bool SetTimeouts(int fd, std::chrono::milliseconds t) {
  const DWORD ms = static_cast<DWORD>(t.count());
  const char* v = reinterpret_cast<const char*>(&ms);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, v, sizeof ms) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, v, sizeof ms) == 0;
}
constexpr int kNoSignal = 0;
constexpr int kShutWrite = SD_SEND;
#else
int Open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
#endif

}  // namespace

int DialLoopback(std::uint16_t port, int receive_buffer, std::chrono::milliseconds io_timeout) {
  const int fd = Open();
  if (fd < 0) return -1;
  bool ok = receive_buffer <= 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                                                sizeof receive_buffer) == 0;
  ok = ok && (io_timeout.count() <= 0 || SetTimeouts(fd, io_timeout));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!ok || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int DialLoopbackFrom(const std::string& from_ip, std::uint16_t port) {
  const int fd = Open();
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from_ip.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int ListenOn(const std::string& ip, std::uint16_t port, std::uint16_t& bound) {
  const int fd = Open();
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    CloseSocket(fd);
    return -1;
  }
  bound = ntohs(a.sin_port);
  return fd;
}

bool AcceptNow(int listener) {
  if (!Readable(listener, std::chrono::milliseconds(0))) return false;
#ifdef _WIN32
  const SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return false;
  CloseSocket(static_cast<int>(c));
#else
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  CloseSocket(c);
#endif
  return true;
}

void CloseSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

void ShutdownWrite(int fd) { ::shutdown(fd, kShutWrite); }

long SendSome(int fd, const char* data, std::size_t n) {
  // Bounded slices: the address sanitizer checks the whole range on every call.
  return static_cast<long>(::send(fd, data, static_cast<int>(std::min<std::size_t>(n, 256 * 1024)), kNoSignal));
}

long RecvSome(int fd, char* buf, std::size_t n) {
  return static_cast<long>(::recv(fd, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0));
}

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
#ifdef _WIN32
    const int r = ::WSAPoll(&p, 1, static_cast<int>(wait.count()));
#else
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
#endif
    return r > 0;
  }
}

}  // namespace zelt::testkit
