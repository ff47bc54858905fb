#pragma once
// Byte streams with deadlines over TCP: the connection every peer protocol
// passes around, a listener, dialling, address texts and two wrappers; and a
// plain IPv4 UDP socket with the same deadlines and wake-up.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::net {

using TimePoint = std::chrono::steady_clock::time_point;
// A deadline of this value means none.
inline constexpr TimePoint kNoDeadline{};

// Kinds of failure that callers test with Error::Is.
inline constexpr std::string_view kTimeout = "net-timeout";       // a deadline passed
inline constexpr std::string_view kClosed = "net-closed";         // Close was called on this side
inline constexpr std::string_view kEOF = "net-eof";               // the peer ended the stream
inline constexpr std::string_view kUnexpectedEOF = "net-unexpected-eof";  // it ended inside a ReadFull

// A bidirectional byte stream. One reader and one writer may run at once; a
// deadline set or a Close from any thread applies to operations already
// blocked.
class Conn {
 public:
  virtual ~Conn() = default;
  // At least one byte into buf (0 only for an empty buf), or a failure; the
  // end of the stream fails with kind kEOF.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // All of data, or a failure.
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends the stream both ways and wakes blocked operations; later calls do nothing.
  virtual Result<void> Close() = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Address texts: "host:port", an IPv6 host in brackets.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A connected TCP socket; nothing is buffered on this side.
class TcpConn final : public Conn {
 public:
  // Takes over a connected socket, which it makes non-blocking.
  static Result<std::unique_ptr<TcpConn>> Adopt(int socket);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override;
  // Sends until every byte is out, a failure or the write deadline.
  Result<void> Write(std::string_view data) override;
  Result<void> Close() override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  TcpConn(int socket, int read_wake, int write_wake);
  Result<void> WaitReady(bool reading);

  int fd_;
  int read_wake_;   // an eventfd that interrupts a blocked Read
  int write_wake_;  // the same for a blocked Write
  std::atomic<std::int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0 for none
  std::atomic<std::int64_t> write_deadline_{0};
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

// A TCP listener on all interfaces.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next incoming connection; fails with kind kClosed once Close is called,
  // also when it was blocked waiting.
  Result<std::unique_ptr<Conn>> Accept();
  Result<void> Close();
  // The port actually bound.
  int Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(int port);
  Listener(int socket, int wake, int port) : fd_(socket), wake_(wake), port_(port) {}

  int fd_;
  int wake_;
  int port_;
  std::atomic<bool> closed_{false};
};

// Listens on every interface (IPv6 and IPv4) at port; 0 lets the system choose.
Result<std::unique_ptr<Listener>> Listen(int port);

// Connects to host:port, giving up when budget has passed (a budget of 0 or
// less waits as long as the system does).
Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port, std::chrono::nanoseconds budget);

// "host:port", the host in square brackets when it holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

struct HostPort {
  std::string Host;
  std::string Port;
};
// The inverse of JoinHostPort, with Go's errors for a missing port, a missing
// ']' and too many colons.
Result<HostPort> SplitHostPort(std::string_view addr);

// The text of an IP address given as its bytes in network order: 4 for IPv4,
// 16 for IPv6; "" for any other length.
std::string IPText(std::string_view bytes);

// An IPv4 address and UDP port.
struct UdpAddr {
  std::array<std::uint8_t, 4> IP{};
  int Port = 0;
  // "a.b.c.d:port".
  std::string String() const;
  bool operator==(const UdpAddr&) const = default;
};

// Resolves "host:port" to its first IPv4 address; a host with none (an IPv6
// literal, an IPv6-only name) fails with "address %s: no suitable address found".
Result<UdpAddr> ResolveUDPAddr(std::string_view addr);

// One datagram read: its length in the buffer and its sender.
struct Datagram {
  std::size_t N = 0;
  UdpAddr From;
  // In a batch read with joined reads on: the length of each datagram the
  // kernel joined into this one, the last possibly shorter; 0 for one datagram.
  std::size_t Segment = 0;
};

// A UDP socket bound to every local IPv4 address at one port. One reader at a
// time; writes may come from any thread. A deadline set or a Close from any
// thread applies to a read already blocked.
class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // The next datagram, cut to buf's size; kTimeout once the read deadline
  // passes, kClosed after Close.
  Result<Datagram> ReadFrom(std::span<char> buf);
  // The datagrams that are ready, at most out.size() and 64, as ReadFrom
  // reads them: the i-th cut to slot bytes at buf[i * slot], with its length
  // and sender in out[i]. Waits as ReadFrom does while none is ready; their
  // count, or a failure.
  Result<std::size_t> ReadBatch(std::span<char> buf, std::size_t slot, std::span<Datagram> out);
  // Has the kernel join equal-sized datagrams that arrive together from one
  // sender into one ReadBatch slot (Datagram::Segment says where they part),
  // so that a segmented write crosses loopback whole. Slots then need room
  // for kMaxJoined bytes, and ReadFrom is not to be used. False when the
  // kernel cannot.
  bool JoinReads();
  static constexpr std::size_t kMaxJoined = 65535;
  // Sends data as one datagram; its length, or a failure.
  Result<std::size_t> WriteTo(std::string_view data, const UdpAddr& to);
  // Sends data as datagrams of segment bytes each (the last may be shorter),
  // in one call where the kernel segments UDP itself; the bytes sent, or the
  // first failure.
  Result<std::size_t> WriteSegments(std::string_view data, std::size_t segment, const UdpAddr& to);
  // kNoDeadline removes the deadline.
  void SetReadDeadline(TimePoint t);
  // Wakes blocked operations, which then fail with kClosed; later calls do nothing.
  Result<void> Close();
  // The port actually bound.
  int Port() const { return port_; }
  // "0.0.0.0:port".
  std::string LocalAddr() const;
  // Asks for kernel send and receive buffers of bytes each, so that a burst
  // is not dropped while the reader catches up; the system may grant less.
  void SetBuffers(int bytes);

 private:
  friend Result<std::unique_ptr<UdpConn>> ListenUDP(int port);
  UdpConn(int socket, int wake, int port) : fd_(socket), wake_(wake), port_(port) {}

  int fd_;
  int wake_;  // an eventfd that interrupts a blocked ReadFrom
  int port_;
  std::atomic<std::int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0 for none
  std::atomic<bool> closed_{false};
  bool joined_ = false;  // JoinReads took effect
};

// Opens a UDP socket on every local IPv4 address at port; 0 lets the system choose.
Result<std::unique_ptr<UdpConn>> ListenUDP(int port);

// Fills buf entirely: kind kEOF when the stream ended before any byte,
// kUnexpectedEOF when it ended part way; other failures as Read gives them.
Result<void> ReadFull(Conn& c, std::span<char> buf);

// A stream over another that passes every operation through; wrappers
// override only what they change.
class WrapConn : public Conn {
 public:
  explicit WrapConn(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  Result<void> Write(std::string_view data) override { return conn_->Write(data); }
  Result<void> Close() override { return conn_->Close(); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  Conn& wrapped() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
};

// A stream that first hands out the bytes of pre (as many as each Read takes)
// and then reads from the connection it wraps.
class prefixConn final : public WrapConn {
 public:
  prefixConn(std::unique_ptr<Conn> conn, std::string pre) : WrapConn(std::move(conn)), pre_(std::move(pre)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string pre_;
  std::size_t used_ = 0;  // bytes of pre_ handed out
};

// A stream that, with a positive idle time, sets the read deadline to now +
// idle before every Read and writes in pieces of at most 256 KiB, each with
// the write deadline at now + idle, so that a slow but moving peer keeps its
// connection and a stalled one loses it.
class idleConn final : public WrapConn {
 public:
  static constexpr std::size_t kPiece = 262144;
  idleConn(std::unique_ptr<Conn> conn, std::chrono::nanoseconds idle) : WrapConn(std::move(conn)), idle_(idle) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // Stops at the first failing piece.
  Result<void> Write(std::string_view data) override;
  // Off, reads keep whatever deadline the caller sets, for a conversation
  // that may rightly stay quiet; writes keep their limit.
  void SetReadIdle(bool on) { read_idle_.store(on); }

 private:
  std::chrono::nanoseconds idle_;
  std::atomic<bool> read_idle_{true};
};

}  // namespace base::net
