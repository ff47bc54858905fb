/*
 * Implements one set of socket calls twice, over Winsock and over Linux, and the preprocessor
 * picks one. Failures come back as a negative result or false, and LastError has to be asked right
 * away, before another call overwrites the reason. Open and Accept hand out sockets that are
 * already non-blocking, so reads and writes may report EWOULDBLOCK and wait for Poll. A wake-up
 * joins the polled set: Wake makes it readable, and Drain has to empty it afterwards, or the next
 * Poll returns at once.
 */
#include "base/net/sock_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace base::net::sock {

namespace {

// Turns "Connection refused" into "connection refused". The empty check guards s[0], and the range
// test by hand touches ASCII capitals alone, whatever the locale.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

#ifdef _WIN32

namespace {

// Winsock wants starting once per process; it is never stopped, as the
// process's sockets live until it ends.
const bool kStarted = [] {
  // Runs during static initialisation, whose order across source files is not fixed, so another
  // file's static initialiser can't count on Winsock being up.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

// Winsock keeps its last error per thread, so this has to run on the thread whose call failed. A
// code without a twin here becomes EIO.
int LastError() {
  switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENOTCONN:
      return ENOTCONN;
    // A send after shutdown gives EPIPE on POSIX.
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEINVAL:
      return EINVAL;
    case WSAEACCES:
      return EACCES;
    case WSAENOTSOCK:
      return EBADF;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    default:
      return EIO;
  }
}

std::string ErrorText(int err) {
  // The C library here knows none of the socket errors by name; Linux's words.
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ECONNABORTED:
      return "software caused connection abort";
    case ETIMEDOUT:
      return "connection timed out";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ENOTCONN:
      return "transport endpoint is not connected";
    case EPIPE:
      return "broken pipe";
    case EMSGSIZE:
      return "message too long";
    case EWOULDBLOCK:
      return "resource temporarily unavailable";
    case EINPROGRESS:
      return "operation now in progress";
    case ENOBUFS:
      return "no buffer space available";
    default:
      // EINTR, EINVAL, EACCES, EBADF, EMFILE and EIO, which LastError can also return, come this
      // way.
      return LowerFirst(std::strerror(err));
  }
}

int Open(int family, int type) {
  const SOCKET s = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // Winsock has no creation flag for non-blocking mode, so it takes a second call, and a failure
  // there must close the socket or it leaks.
  if (!SetNonBlocking(static_cast<int>(s))) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

int Accept(int listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // accept takes no flags, so inheritance is switched off on the finished handle.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!SetNonBlocking(static_cast<int>(s))) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

bool SetNonBlocking(int s) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}

void Close(int s) { closesocket(static_cast<SOCKET>(s)); }

int Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  // WSAPoll takes INVALID_SOCKET, not -1, for an entry to pass over.
  for (nfds_t i = 0; i < n; ++i) {
    // The narrowing cast makes -1 match whether it was stored in 32 bits or widened to the full
    // SOCKET. The caller's array is changed in place.
    if (static_cast<int>(fds[i].fd) == -1) fds[i].fd = INVALID_SOCKET;
  }
  return WSAPoll(fds, n, timeout_ms);
}

ssize_t Recv(int s, void* buf, std::size_t n) {
  // Winsock takes an int length, and a size such as 0x80000000 would turn negative. Clamping is
  // fine for a stream, where a short count is normal and the caller goes on from it.
  const int len = static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n);
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), len, 0);
}

ssize_t Send(int s, const void* buf, std::size_t n) {
  const int len = static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n);
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf), len, 0);
}

ssize_t RecvFrom(int s, void* buf, std::size_t n, sockaddr_in* from) {
  // Goes in as the room in from and comes back as the length written.
  int len = sizeof *from;
  const int got = ::recvfrom(static_cast<SOCKET>(s), static_cast<char*>(buf), static_cast<int>(n), 0,
                             reinterpret_cast<sockaddr*>(from), &len);
  // Windows fails a datagram longer than the buffer; POSIX cuts it, which the callers expect.
  if (got < 0 && WSAGetLastError() == WSAEMSGSIZE) return static_cast<ssize_t>(n);
  return got;
}

ssize_t SendTo(int s, const void* buf, std::size_t n, const sockaddr_in& to) {
  return ::sendto(static_cast<SOCKET>(s), static_cast<const char*>(buf), static_cast<int>(n), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int SetOption(int s, int level, int name, int value) {
  return ::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The order matters: bind with port 0 lets the system choose a port, getsockname reads that port
// back into a, and connect aims the socket at it, so that a plain send arrives at the same socket.
int MakeWake() {
  // A datagram socket on loopback that sends to itself.
  Owned s(Open(AF_INET, SOCK_DGRAM));
  if (s.get() < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return -1;
  }
  // Until here Owned closes the socket on each failed return; now the caller owns it and ends it
  // with CloseWake.
  return s.release();
}

void Wake(int w) {
  const char one = 1;
  ::send(static_cast<SOCKET>(w), &one, 1, 0);
}

void Drain(int w) {
  char buf[64];
  // Each Wake queues a datagram of its own, so this reads until the queue is empty. It ends only
  // because the socket is non-blocking.
  while (::recv(static_cast<SOCKET>(w), buf, sizeof buf, 0) > 0) {
  }
}

void CloseWake(int w) { Close(w); }

#else

int LastError() { return errno; }

std::string ErrorText(int err) { return LowerFirst(std::strerror(err)); }

// Passing both flags with the type sets them in the same step that makes the socket, so no child
// started meanwhile can inherit it.
int Open(int family, int type) { return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// On Linux an accepted socket does not take over the listener's flags, so they are given again.
int Accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

bool SetNonBlocking(int s) {
  // Reads the present flags first, since F_SETFL replaces the whole set.
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void Close(int s) { ::close(s); }

int Poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

ssize_t Recv(int s, void* buf, std::size_t n) { return ::recv(s, buf, n, 0); }

// Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
// ends the process by default; with it the call fails with EPIPE.
ssize_t Send(int s, const void* buf, std::size_t n) { return ::send(s, buf, n, MSG_NOSIGNAL); }

ssize_t RecvFrom(int s, void* buf, std::size_t n, sockaddr_in* from) {
  socklen_t len = sizeof *from;
  return ::recvfrom(s, buf, n, 0, reinterpret_cast<sockaddr*>(from), &len);
}

ssize_t SendTo(int s, const void* buf, std::size_t n, const sockaddr_in& to) {
  return ::sendto(s, buf, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int SetOption(int s, int level, int name, int value) { return ::setsockopt(s, level, name, &value, sizeof value); }

int MakeWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void Wake(int w) {
  // An eventfd takes exactly eight bytes and adds them to its counter. A write refused because the
  // counter is full leaves it above zero, so the poll still wakes.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
}

void Drain(int w) {
  // One read takes the whole count and sets it to zero: after three Wakes v is 3 and the eventfd
  // is quiet again. With nothing pending, the read fails at once instead of blocking.
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(w, &v, sizeof v);
}

void CloseWake(int w) { ::close(w); }

#endif

}  // namespace base::net::sock
