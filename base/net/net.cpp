/*
 * Implements TCP and UDP sockets whose waiting calls another thread can end. The read, accept and
 * TCP write loops try the system call first; when it would block they sleep in PollOnce on the
 * socket and a wake descriptor, then start over and look again at the closed flag and any
 * deadline. Close therefore sets its flag before it shuts the socket down and wakes the waiters.
 * New descriptors sit in Owned until release() hands them to the object being built. The address
 * helpers and the wrapping connections at the end build on the same parts.
 */
#include "base/net/net.h"

#ifndef _WIN32
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/net/sock_internal.h"

namespace base::net {

namespace {

using sock::LastError;
using sock::Owned;
using sock::Poll;
using sock::Wake;
using sock::Drain;
using Steady = std::chrono::steady_clock;

// Maps kNoDeadline to 0, which Passed and PollOnce take as no limit, so that a deadline fits the
// one integer the atomic members hold.
std::int64_t ToNs(TimePoint t) {
  return t == kNoDeadline ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string ErrnoText(int err) { return sock::ErrorText(err); }

Error ClosedError(std::string_view op) {
  return Error(fmt::format("{}: use of closed network connection", op), kClosed);
}

// Gives host:port, with brackets around an IPv6 host, or "" for an address family other than these
// two.
std::string AddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

// An empty result means that the name could not be read. ConnectOne relies on this to tell a
// socket without a peer.
std::string SockName(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return r == 0 ? AddrText(sa) : "";
}

// Waits until fd is ready for events, the wake-up fires or the deadline
// (steady nanoseconds, 0 for none) comes; the caller looks again at why.
void PollOnce(int fd, short events, int wake, std::int64_t deadline_ns) {
  int timeout = -1;
  if (deadline_ns != 0) {
    const std::int64_t left = deadline_ns - ToNs(Steady::now());
    // Rounded up to whole milliseconds: with 1 ns left it waits 1 ms, where rounding down to 0
    // would make the caller spin until the deadline. The cap keeps the value inside an int; a
    // longer wait merely returns early and the caller's loop goes on.
    timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1 << 30));
  }
  pollfd p[2] = {};
  p[0].fd = fd;
  p[0].events = events;
  // poll skips an entry with a negative descriptor, which is how the UDP writers pass -1 for no
  // wake-up.
  p[1].fd = wake;
  p[1].events = POLLIN;
  // The wake-up must be emptied or the following polls would return at once. It carries no
  // message: the caller learns the reason from closed_ and the deadline, so both must be stored
  // before Wake is called.
  if (Poll(p, 2, timeout) > 0 && (p[1].revents & POLLIN)) Drain(wake);
}

// A port a closed listener left in TIME_WAIT can be bound again at once.
// Windows' SO_REUSEADDR would let another socket take a port in use; its
// default already allows the rebinding.
void ReuseAddress(int s) {
#ifdef _WIN32
  sock::SetOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  sock::SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

// Why a bind failed: a port that another socket holds exclusively is
// refused on Windows as access denied, which means the port is in use.
int BindError() {
  const int err = LastError();
#ifdef _WIN32
  if (err == EACCES) return EADDRINUSE;
#endif
  return err;
}

// What a non-blocking connect ended with.
int ConnectError(int s) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
#ifdef _WIN32
  // Passes the code through the thread's last-error slot so that LastError returns it in the same
  // form as the other failures here.
  if (err != 0) {
    WSASetLastError(err);
    return LastError();
  }
#endif
  return err;
}

bool Passed(std::int64_t deadline_ns) { return deadline_ns != 0 && ToNs(Steady::now()) >= deadline_ns; }

}  // namespace

std::string IPText(std::string_view bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() != 4 && bytes.size() != 16) return "";
  return ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) ? buf : "";
}

// Takes over socket from the first line on, so a caller must not close it, even when this fails.
Result<std::unique_ptr<TcpConn>> TcpConn::Adopt(int socket) {
  Owned sock(socket);
  if (!sock::SetNonBlocking(socket)) return Errorf("set non-blocking: {}", ErrnoText(LastError()));
  // Turns off Nagle's algorithm, so a small write is not held back to be merged with later ones.
  sock::SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  // Each direction has its own wake-up; with a shared one, a waiting reader could drain the signal
  // meant for a writer.
  Owned rw(sock::MakeWake());
  Owned ww(sock::MakeWake());
  if (rw.get() < 0 || ww.get() < 0) return Errorf("eventfd: {}", ErrnoText(LastError()));
  return std::unique_ptr<TcpConn>(new TcpConn(sock.release(), rw.release(), ww.release()));
}

// The names are read once, while the connection is fresh, because getpeername can fail after a
// disconnect and the error texts still need them.
TcpConn::TcpConn(int socket, int read_wake, int write_wake)
    : fd_(socket), read_wake_(read_wake), write_wake_(write_wake),
      local_(SockName(socket, false)), remote_(SockName(socket, true)) {}

// No thread may still be inside Read or Write, since the descriptors they poll are closed here.
TcpConn::~TcpConn() {
  sock::Close(fd_);
  sock::CloseWake(read_wake_);
  sock::CloseWake(write_wake_);
}

// Returns as soon as some bytes have arrived, possibly fewer than buf has room for; ReadFull loops
// until the buffer is full.
Result<std::size_t> TcpConn::Read(std::span<char> buf) {
  // A zero-length receive would return 0, which is taken for the end of the stream further down.
  if (buf.empty()) return 0;
  auto op = [this] { return fmt::format("read tcp {}->{}", local_, remote_); };
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    // Loaded again on each round, so that a SetReadDeadline which woke the poll takes effect at
    // once. A deadline already past gives a timeout even if data is waiting.
    const std::int64_t dl = read_deadline_.load();
    if (Passed(dl)) return std::unexpected(Error(op() + ": i/o timeout", kTimeout));
    const ssize_t n = sock::Recv(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(Error("EOF", kEOF));
    const int err = LastError();
    if (err == EINTR) continue;
    // A Close during the call may fail it with the shutdown's error.
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    if (err != EAGAIN && err != EWOULDBLOCK) return Errorf("{}: {}", op(), ErrnoText(err));
    PollOnce(fd_, POLLIN, read_wake_, dl);
  }
}

// Sends all of data or fails. After an error some of it may already be out, and the result does
// not say how much, so the caller cannot resume at a known point.
Result<void> TcpConn::Write(std::string_view data) {
  auto op = [this] { return fmt::format("write tcp {}->{}", local_, remote_); };
  while (!data.empty()) {
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    const std::int64_t dl = write_deadline_.load();
    if (Passed(dl)) return std::unexpected(Error(op() + ": i/o timeout", kTimeout));
    const ssize_t n = sock::Send(fd_, data.data(), data.size());
    if (n >= 0) {
      // The kernel may take only a part: if it accepts 4 of 10 bytes, the next round sends the
      // remaining 6.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = LastError();
    if (err == EINTR) continue;
    // A Close during the call may fail it with the shutdown's error.
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    if (err != EAGAIN && err != EWOULDBLOCK) return Errorf("{}: {}", op(), ErrnoText(err));
    PollOnce(fd_, POLLOUT, write_wake_, dl);
  }
  return Ok();
}

Result<void> TcpConn::Close() {
  // Only the first call does the work. The flag goes up before the shutdown and the wake-ups;
  // otherwise a roused reader could see the shutdown's zero-byte result and report EOF instead of
  // a closed connection.
  if (closed_.exchange(true)) return Ok();
  // The descriptor itself stays open until destruction, so that a thread still
  // polling it never meets a number reused by another file.
  ::shutdown(fd_, sock::kShutBoth);
  Wake(read_wake_);
  Wake(write_wake_);
  return Ok();
}

void TcpConn::SetReadDeadline(TimePoint t) {
  // Stored before the wake-up, or a reader could wake, load the old deadline and go back to sleep
  // on it. With no reader waiting, the signal only makes a later poll return early once.
  read_deadline_.store(ToNs(t));
  Wake(read_wake_);
}

void TcpConn::SetWriteDeadline(TimePoint t) {
  write_deadline_.store(ToNs(t));
  Wake(write_wake_);
}

Listener::~Listener() {
#ifdef _WIN32
  // Close has already closed the socket here, and by now its number may belong to another one.
  if (!closed_.load()) sock::Close(fd_);
#else
  sock::Close(fd_);
#endif
  sock::CloseWake(wake_);
}

// Waits without a deadline until a connection arrives or Close is called, and returns the
// connection as a TcpConn that owns its socket.
Result<std::unique_ptr<Conn>> Listener::Accept() {
  const std::string op = fmt::format("accept tcp [::]:{}", port_);
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedError(op));
    const int s = sock::Accept(fd_);
    if (s >= 0) {
      auto c = TcpConn::Adopt(s);
      if (!c) return std::unexpected(c.error());
      return std::unique_ptr<Conn>(std::move(*c));
    }
    const int err = LastError();
    // ECONNABORTED means that a client gave up before it was accepted; the listener itself is
    // unaffected.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // Going round again reaches the check at the top, which reports the closed listener rather
      // than the error its shutdown caused.
      if (closed_.load()) continue;
      return Errorf("{}: {}", op, ErrnoText(err));
    }
    PollOnce(fd_, POLLIN, wake_, 0);
  }
}

Result<void> Listener::Close() {
  if (closed_.exchange(true)) return Ok();
#ifdef _WIN32
  // Winsock keeps a shut-down listener taking connections: only closing it
  // stops that. Accept looks at closed_ before every call on it.
  Wake(wake_);
  sock::Close(fd_);
#else
  // Shutting a listening socket down stops it listening at once.
  ::shutdown(fd_, sock::kShutBoth);
  Wake(wake_);
#endif
  return Ok();
}

// One IPv6 socket serves both families where it can, with plain IPv4 as the fallback. Port 0 lets
// the system choose, and the listener keeps the port really bound.
Result<std::unique_ptr<Listener>> Listen(int port) {
  const std::string op = fmt::format("listen tcp :{}", port);
  Owned s(sock::Open(AF_INET6, SOCK_STREAM));
  if (s.get() >= 0) {
    // Set explicitly because the system default for IPV6_V6ONLY differs; with it on, IPv4 clients
    // could not connect.
    sock::SetOption(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    ReuseAddress(s.get());
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int err = BindError();
      // Only these two errors lead on to IPv4, as they say the machine has no usable IPv6. A port
      // in use has to be reported here, or the fallback might bind the IPv4 side alone and hide
      // the conflict.
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return Errorf("{}: bind: {}", op, ErrnoText(err));
      // Leaves s negative, which sends the code into the IPv4 branch below.
      s.Reset();
    }
  }
  if (s.get() < 0) {  // no IPv6 on this machine
    s.Reset(sock::Open(AF_INET, SOCK_STREAM));
    if (s.get() < 0) return Errorf("{}: socket: {}", op, ErrnoText(LastError()));
    ReuseAddress(s.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Errorf("{}: bind: {}", op, ErrnoText(BindError()));
    }
  }
  if (::listen(s.get(), SOMAXCONN) != 0) return Errorf("{}: listen: {}", op, ErrnoText(LastError()));
  // Asks which port was bound, since for port 0 the number is known only now. The storage fits
  // either family, as the socket may be of either.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const int bound = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  Owned wake(sock::MakeWake());
  if (wake.get() < 0) return Errorf("{}: eventfd: {}", op, ErrnoText(LastError()));
  return std::unique_ptr<Listener>(new Listener(s.release(), wake.release(), bound));
}

namespace {

// One connect attempt to a resolved address, bounded by deadline_ns.
Result<int> ConnectOne(const addrinfo& ai, std::int64_t deadline_ns, const std::string& op) {
  Owned s(sock::Open(ai.ai_family, SOCK_STREAM));
  if (s.get() < 0) return Errorf("{}: socket: {}", op, ErrnoText(LastError()));
  // A non-blocking connect normally returns at once with the attempt still under way. The loop
  // then waits for the socket to become writable, and the outcome is read from the socket
  // afterwards.
  if (::connect(s.get(), ai.ai_addr, static_cast<socklen_t>(ai.ai_addrlen)) != 0) {
    // Winsock says a connect under way would block.
    if (const int err = LastError(); err != EINPROGRESS && err != EWOULDBLOCK) {
      return Errorf("{}: connect: {}", op, ErrnoText(err));
    }
    bool failed = false;
    for (;;) {
      if (Passed(deadline_ns)) return std::unexpected(Error(op + ": i/o timeout", kTimeout));
      int timeout = -1;
      if (deadline_ns != 0) {
        // Rounded up as in PollOnce, and held at 0 if the deadline passed since the check above,
        // because a negative timeout would wait forever. The next round then reports the timeout.
        timeout = static_cast<int>(std::max<std::int64_t>(0, (deadline_ns - ToNs(Steady::now()) + 999'999) / 1'000'000));
      }
      pollfd p{};
      p.fd = s.get();
      p.events = POLLOUT;
      const int r = Poll(&p, 1, timeout);
      if (r < 0 && LastError() != EINTR) return Errorf("{}: poll: {}", op, ErrnoText(LastError()));
      if (r > 0) {
        // Only noted here: the socket's own error, read after the loop, gives the more exact
        // reason when there is one.
        failed = (p.revents & (POLLERR | POLLHUP)) != 0;
        break;
      }
    }
    int err = ConnectError(s.get());
    // WSAPoll may tell a refused connect by its events alone, or (under
    // wine) not at all: only a socket with a peer is connected.
    if (err == 0 && (failed || SockName(s.get(), true).empty())) err = ECONNREFUSED;
    if (err != 0) return Errorf("{}: connect: {}", op, ErrnoText(err));
  }
  // The caller now owns the descriptor; DialTCP hands it straight to Adopt.
  return s.release();
}

}  // namespace

// Tries the resolved addresses one after another under a single deadline: with a budget of 3 s, an
// address that fails after 2 s leaves 1 s for the rest. A budget of zero or less sets no limit.
// The time starts before the name lookup, so the lookup uses up part of it, but getaddrinfo itself
// is not cut short.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port, std::chrono::nanoseconds budget) {
  const std::int64_t deadline_ns = budget.count() > 0 ? ToNs(Steady::now() + budget) : 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); r != 0) {
    return Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(r));
  }
  const std::string op = "dial tcp " + JoinHostPort(host, port);
  Error last(op + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto s = ConnectOne(*ai, deadline_ns, op);
    if (!s) {
      // Kept so that, if no address works, the caller gets the error of the last one tried.
      last = s.error();
      // The deadline is shared, so after a timeout the remaining addresses would have no time
      // either.
      if (last.Is(kTimeout)) break;
      continue;
    }
    ::freeaddrinfo(list);
    auto c = TcpConn::Adopt(*s);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<Conn>(std::move(*c));
  }
  ::freeaddrinfo(list);
  return std::unexpected(last);
}

// A colon in host marks an IPv6 address, which needs brackets to keep its colons apart from the
// port's: "::1" and "80" give "[::1]:80", "localhost" gives "localhost:80". host must come without
// brackets, or it gets a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

// The last colon starts the port. "[::1]:80" gives host "::1" and port "80", while a bare "::1" is
// refused because its host part would still hold a colon. The port is not checked to be a number
// and may be empty, as in "host:".
Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Errorf("address {}: {}", addr, why); };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the next check, which reads the character after the bracket.
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The port's colon has to follow the bracket directly. In "[::1]:80:90" the last colon is
    // further on and a colon follows the bracket, so there are too many; in "[::1]x:80" the port
    // counts as missing.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail(addr.substr(colon + 1).find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                                            : "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string UdpAddr::String() const {
  return fmt::format("{}.{}.{}.{}:{}", IP[0], IP[1], IP[2], IP[3], Port);
}

Result<UdpAddr> ResolveUDPAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  int port = 0;
  const std::string& p = hp->Port;
  // The length and digit checks run first, so stoi gets one to five digits and can neither throw
  // nor overflow. 65535 passes and 65536 is refused.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(p)) > 65535) {
    return Errorf("address {}: invalid port", addr);
  }
  if (hp->Host.empty()) return UdpAddr{{}, port};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (int r = ::getaddrinfo(hp->Host.c_str(), nullptr, &hints, &list); r != 0) {
    if (r == EAI_NONAME) return Errorf("lookup {}: no such host", hp->Host);
    std::string why = ::gai_strerror(r);
    // The system's text usually starts with a capital, which would look odd after the prefix.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Errorf("lookup {}: {}", hp->Host, why);
  }
  std::optional<UdpAddr> found;
  for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    UdpAddr a{{}, port};
    std::memcpy(a.IP.data(), &in->sin_addr, 4);
    // A copy, because the list that in points into is freed before the return.
    found = a;
  }
  ::freeaddrinfo(list);
  if (!found) return Errorf("address {}: no suitable address found", hp->Host);
  return *found;
}

UdpConn::~UdpConn() {
  sock::Close(fd_);
  sock::CloseWake(wake_);
}

std::string UdpConn::LocalAddr() const { return fmt::format("0.0.0.0:{}", port_); }

Result<Datagram> UdpConn::ReadFrom(std::span<char> buf) {
  auto op = [this] { return "read udp " + LocalAddr(); };
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    const std::int64_t dl = read_deadline_.load();
    if (Passed(dl)) return std::unexpected(Error(op() + ": i/o timeout", kTimeout));
    sockaddr_in from{};
    const ssize_t n = sock::RecvFrom(fd_, buf.data(), buf.size(), &from);
    // An empty datagram is valid in UDP, so 0 is a result here and not the end of a stream as in
    // TcpConn::Read.
    if (n >= 0) {
      Datagram d{static_cast<std::size_t>(n), {{}, ntohs(from.sin_port)}};
      std::memcpy(d.From.IP.data(), &from.sin_addr, 4);
      return d;
    }
    const int err = LastError();
    if (err == EINTR) continue;
    // A Close during the call may fail it with the shutdown's error.
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    if (err != EAGAIN && err != EWOULDBLOCK) return Errorf("{}: {}", op(), ErrnoText(err));
    PollOnce(fd_, POLLIN, wake_, dl);
  }
}

// Waits for the first datagram, then takes along those already queued. Entry i has its bytes at
// buf + i * slot, and out[i].N tells how many there are.
Result<std::size_t> UdpConn::ReadBatch(std::span<char> buf, std::size_t slot, std::span<Datagram> out) {
  constexpr std::size_t kMost = 64;
  // The least of the three limits counts: a buffer of 10000 bytes with slots of 1500 holds 6 whole
  // ones, so at most 6 datagrams are taken. A slot of 0 is caught before the division.
  const std::size_t want = std::min({out.size(), kMost, slot == 0 ? 0 : buf.size() / slot});
  if (want == 0) return 0;
#ifdef _WIN32
  // No recvmmsg: the first datagram as ReadFrom waits for it, then those
  // already there.
  auto first = ReadFrom(buf.subspan(0, slot));
  if (!first) return std::unexpected(first.error());
  out[0] = *first;
  std::size_t n = 1;
  for (; n < want; ++n) {
    sockaddr_in from{};
    const ssize_t got = sock::RecvFrom(fd_, buf.data() + n * slot, slot, &from);
    // Nothing more queued or an error, the batch ends either way, because the datagrams already
    // received must still be returned.
    if (got < 0) break;
    out[n] = Datagram{static_cast<std::size_t>(got), {{}, ntohs(from.sin_port)}, 0};
    std::memcpy(out[n].From.IP.data(), &from.sin_addr, 4);
  }
  return n;
#else
  auto op = [this] { return "read udp " + LocalAddr(); };
  std::array<mmsghdr, kMost> msgs{};
  std::array<iovec, kMost> iov{};
  std::array<sockaddr_in, kMost> from{};
  // The CMSG macros read these bytes as a cmsghdr, so the array needs that type's alignment.
  struct alignas(cmsghdr) Control {
    char data[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kMost> control;
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    const std::int64_t dl = read_deadline_.load();
    if (Passed(dl)) return std::unexpected(Error(op() + ": i/o timeout", kTimeout));
    // Filled in anew on each round, because recvmmsg writes back into the headers, the name and
    // control lengths among them.
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {buf.data() + i * slot, slot};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      if (joined_) {
        msgs[i].msg_hdr.msg_control = control[i].data;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].data;
      }
    }
    // Does not wait by itself; the waiting is left to PollOnce, where Close and a new deadline can
    // end it.
    const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        out[i] = Datagram{msgs[i].msg_len, {{}, ntohs(from[i].sin_port)}, 0};
        std::memcpy(out[i].From.IP.data(), &from[i].sin_addr, 4);
        if (!joined_) continue;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          // With joined reads the kernel may deliver several datagrams of one sender as one block
          // and state their size in this message. A block of 3000 bytes with size 1200 holds 1200,
          // 1200 and 600, so Segment becomes 1200. It stays 0 when the block is a single datagram.
          if (size > 0 && static_cast<std::size_t>(size) < out[i].N) out[i].Segment = static_cast<std::size_t>(size);
        }
      }
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("{}: {}", op(), ErrnoText(errno));
    PollOnce(fd_, POLLIN, wake_, dl);
  }
#endif
}

// Asks the kernel to join incoming datagrams and tells whether it agreed. After true, read through
// ReadBatch, which is the reader that reports where a joined block is to be split.
bool UdpConn::JoinReads() {
#ifdef _WIN32
  return false;
#else
  joined_ = sock::SetOption(fd_, SOL_UDP, UDP_GRO, 1) == 0;
  return joined_;
#endif
}

Result<std::size_t> UdpConn::WriteTo(std::string_view data, const UdpAddr& to) {
  auto op = [&] { return fmt::format("write udp {}->{}", LocalAddr(), to.String()); };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port must lie within 0 to 65535, since the cast keeps only the low 16 bits.
  a.sin_port = htons(static_cast<std::uint16_t>(to.Port));
  std::memcpy(&a.sin_addr, to.IP.data(), 4);
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    const ssize_t n = sock::SendTo(fd_, data.data(), data.size(), a);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = LastError();
    if (err == EINTR) continue;
    // A Close during the call may fail it with the shutdown's error.
    if (closed_.load()) return std::unexpected(ClosedError(op()));
    if (err != EAGAIN && err != EWOULDBLOCK) return Errorf("{}: {}", op(), ErrnoText(err));
    // Close's shutdown wakes this wait: the socket then polls as hung up.
    PollOnce(fd_, POLLOUT, -1, 0);
  }
}

// Sends data as datagrams of segment bytes, the last one possibly shorter: 3000 bytes at 1200 go
// out as 1200, 1200 and 600. Where the kernel can split, one sendmsg carries them all; otherwise
// the loop at the end sends them one by one. The segment size travels in 16 bits and must fit
// them.
Result<std::size_t> UdpConn::WriteSegments(std::string_view data, std::size_t segment, const UdpAddr& to) {
  // Kernels without UDP segmentation say so once; from then on, one datagram a call.
  static std::atomic<bool> segmenting{true};
  if (segment == 0 || data.size() <= segment) return WriteTo(data, to);
#ifndef _WIN32
  if (segmenting.load()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(to.Port));
    std::memcpy(&a.sin_addr, to.IP.data(), 4);
    // iovec has no const form; sendmsg only reads the bytes.
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this, or
    // it would return null.
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      if (closed_.load()) return std::unexpected(ClosedError(fmt::format("write udp {}->{}", LocalAddr(), to.String())));
      const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PollOnce(fd_, POLLOUT, -1, 0);
        continue;
      }
      // These four errors are taken as a refusal of the segmentation itself and lead to the loop
      // below; other errors go to the caller.
      if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)
        return Errorf("write udp {}->{}: {}", LocalAddr(), to.String(), ErrnoText(errno));
      // The flag is static, so this turns segmentation off for each UdpConn in the process. The
      // failed sendmsg sent nothing, so the loop can start from the first byte.
      segmenting.store(false);
      break;
    }
  }
#endif
  std::size_t sent = 0;
  while (sent < data.size()) {
    // substr stops at the end of data, which makes the last piece the short one. If a piece fails,
    // its error is returned and the count of bytes already sent is dropped.
    auto n = WriteTo(data.substr(sent, segment), to);
    if (!n) return n;
    sent += *n;
  }
  return sent;
}

void UdpConn::SetReadDeadline(TimePoint t) {
  read_deadline_.store(ToNs(t));
  Wake(wake_);
}

void UdpConn::SetBuffers(int bytes) {
  // A request only: the results are ignored, and the system may hold the sizes to its own limits.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) sock::SetOption(fd_, SOL_SOCKET, opt, bytes);
}

Result<void> UdpConn::Close() {
  if (closed_.exchange(true)) return Ok();
  // The descriptor stays open until destruction, as with TcpConn.
  ::shutdown(fd_, sock::kShutBoth);
  Wake(wake_);
  return Ok();
}

// Binds on IPv4 alone, in line with the four-byte addresses of UdpAddr. For port 0 the system's
// choice is read back, so LocalAddr shows the real port.
Result<std::unique_ptr<UdpConn>> ListenUDP(int port) {
  const std::string op = fmt::format("listen udp 0.0.0.0:{}", port);
  // Without this check the cast to 16 bits would turn 65536 into 0 and bind a port of the system's
  // choosing.
  if (port < 0 || port > 65535) return Errorf("{}: invalid port", op);
  Owned s(sock::Open(AF_INET, SOCK_DGRAM));
  if (s.get() < 0) return Errorf("{}: socket: {}", op, ErrnoText(LastError()));
#ifdef _WIN32
  // Datagrams leave unfragmented, as Linux sends them by default, so that a
  // QUIC packet too large for the path is lost rather than split.
  sock::SetOption(s.get(), IPPROTO_IP, IP_DONTFRAGMENT, 1);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Errorf("{}: bind: {}", op, ErrnoText(LastError()));
  }
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  Owned wake(sock::MakeWake());
  if (wake.get() < 0) return Errorf("{}: eventfd: {}", op, ErrnoText(LastError()));
  return std::unique_ptr<UdpConn>(new UdpConn(s.release(), wake.release(), ntohs(a.sin_port)));
}

Result<void> ReadFull(Conn& c, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      // An end before the first byte stays kEOF, so a caller can tell a stream that ended between
      // messages from one cut off inside: 3 of 8 bytes and then the end gives kUnexpectedEOF.
      if (got > 0 && n.error().Is(kEOF)) return std::unexpected(Error("unexpected EOF", kUnexpectedEOF));
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return Ok();
}

// Hands out the stored bytes before reading from the wrapped connection: with 5 stored and a buf
// of 3, the reads give 3, then 2, then whatever the connection has. The short read in the middle
// avoids blocking on the network while bytes are already in hand.
Result<std::size_t> prefixConn::Read(std::span<char> buf) {
  if (used_ >= pre_.size()) return wrapped().Read(buf);
  const std::size_t n = std::min(buf.size(), pre_.size() - used_);
  std::memcpy(buf.data(), pre_.data() + used_, n);
  used_ += n;
  return n;
}

Result<std::size_t> idleConn::Read(std::span<char> buf) {
  // Set again before each read, so the limit covers one wait and not the whole connection, and it
  // replaces a read deadline set earlier. With idle_ at zero or read_idle_ off, the wrapped
  // connection keeps the deadline it has.
  if (idle_.count() > 0 && read_idle_.load()) wrapped().SetReadDeadline(Steady::now() + idle_);
  return wrapped().Read(buf);
}

Result<void> idleConn::Write(std::string_view data) {
  if (idle_.count() <= 0) return wrapped().Write(data);
  // Each piece gets a fresh deadline, so a long transfer over a slow link may take far more than
  // idle_ in total, provided that each piece of up to kPiece bytes is taken within it.
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kPiece);
    wrapped().SetWriteDeadline(Steady::now() + idle_);
    if (auto w = wrapped().Write(piece); !w) return w;
    data.remove_prefix(piece.size());
  }
  return Ok();
}

}  // namespace base::net
