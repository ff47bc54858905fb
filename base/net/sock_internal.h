#pragma once
// The socket calls net.cpp makes, the same on POSIX and on Winsock: sockets
// are ints on both (a Winsock SOCKET fits one), errors are errno values (a
// Winsock code is turned into its errno twin), and a blocked poll is woken
// through a wake-up that is an eventfd on Linux and a loopback datagram
// socket on Windows, where WSAPoll takes sockets only.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace base::net::sock {

#ifdef _WIN32
using nfds_t = unsigned long;
inline constexpr int kShutBoth = SD_BOTH;
#else
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// The errno of the last failed socket call.
int LastError();
// Go's words for a system error, lower case first ("connection refused").
std::string ErrorText(int err);

// A non-blocking socket, not inherited by children; -1 with LastError set.
int Open(int family, int type);
// The next connection on a listening socket, non-blocking; -1 as Open.
int Accept(int listener);
bool SetNonBlocking(int s);
void Close(int s);
int Poll(pollfd* fds, nfds_t n, int timeout_ms);

ssize_t Recv(int s, void* buf, std::size_t n);
ssize_t Send(int s, const void* buf, std::size_t n);
ssize_t RecvFrom(int s, void* buf, std::size_t n, sockaddr_in* from);
ssize_t SendTo(int s, const void* buf, std::size_t n, const sockaddr_in& to);
int SetOption(int s, int level, int name, int value);

// A wake-up for a poll: -1 when none could be made.
int MakeWake();
void Wake(int w);
void Drain(int w);
void CloseWake(int w);

// One socket owned until released.
class Owned {
 public:
  explicit Owned(int s = -1) : s_(s) {}
  ~Owned() { Reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  int get() const { return s_; }
  int release() {
    const int s = s_;
    s_ = -1;
    return s;
  }
  void Reset(int s = -1) {
    if (s_ >= 0) Close(s_);
    s_ = s;
  }

 private:
  int s_;
};

}  // namespace base::net::sock
