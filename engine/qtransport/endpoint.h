#pragma once
// A QUIC endpoint on one UDP socket: outgoing and incoming QUIC connections,
// each used as a plain byte stream on one bidirectional stream, share the
// socket with raw datagrams that the node writes itself (punch probes, STUN
// requests) and with the datagrams that arrive and are not QUIC (their first
// byte has both high bits clear), which wait in a small queue for a reader.
// The TLS inside QUIC only encrypts the transport: the server's certificate
// is made fresh at every open and the client accepts any, since the secure
// wire above proves who the peer is.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"

namespace kestrune::qtransport {

class Endpoint;
namespace detail {
class Transport;
struct Settings;
base::Result<std::shared_ptr<Endpoint>> ListenWith(int port, Settings settings);
}  // namespace detail

class StunSocketAdapter;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static constexpr const char* kALPN = "lirso/1";
  // The most server connections held at once; Initials beyond are dropped.
  static constexpr std::size_t kMaxServerConns = 256;

  // Opens the socket on every local IPv4 address at port (0 lets the system
  // choose) with a fresh certificate; datagrams that are not QUIC are queued
  // from this moment on.
  static base::Result<std::shared_ptr<Endpoint>> Listen(int port);
  // Closes the endpoint when still open.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // A stream on a new QUIC connection to addr ("host:port", resolved as
  // IPv4) from this endpoint's port; ctx bounds the handshake and the opening
  // of the stream. Closing the stream closes its connection. Fails at once
  // on a closed endpoint.
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::Context& ctx, const std::string& addr);

  using Handler = std::function<void(std::unique_ptr<base::net::Conn>)>;
  // Accepts connections until the endpoint closes or ctx ends and calls
  // handler, each time in a task of its own, with every stream a peer opens
  // on them; the failure that ended it. The endpoint owns those tasks and
  // waits for them when it closes.
  base::Result<void> Serve(const base::Context& ctx, Handler handler);

  // Ends the listener, then every connection (waiting reads and Serve fail),
  // then the socket; the socket's close result. Later calls do nothing.
  base::Result<void> Close();

  // The socket's UDP port.
  int Port() const;
  // The socket itself.
  base::net::UdpConn& PacketConn();
  // Sends data as one raw datagram from the socket.
  base::Result<std::size_t> WriteTo(std::string_view data, const base::net::UdpAddr& to);
  // The next datagram that is not QUIC, cut to buf's size; fails when ctx
  // ends or the endpoint closes.
  base::Result<base::net::Datagram> ReadNonQUIC(const base::Context& ctx, std::span<char> buf);
  // The socket seen as STUN's datagram socket.
  std::unique_ptr<StunSocketAdapter> StunSocket();

 private:
  friend base::Result<std::shared_ptr<Endpoint>> detail::ListenWith(int port, detail::Settings settings);
  explicit Endpoint(std::shared_ptr<detail::Transport> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::Transport> t_;
};

// The endpoint's socket as a datagram socket with one read deadline: reads
// take the next datagram that is not QUIC.
class StunSocketAdapter {
 public:
  explicit StunSocketAdapter(std::shared_ptr<Endpoint> e) : e_(std::move(e)) {}
  // The next non-QUIC datagram; once the read deadline passes, "read: i/o
  // timeout" with kind base::net::kTimeout; without a deadline it waits until
  // one comes or the endpoint closes.
  base::Result<base::net::Datagram> ReadFrom(std::span<char> buf);
  // base::net::kNoDeadline removes the deadline; never fails.
  base::Result<void> SetReadDeadline(base::net::TimePoint t);
  base::Result<std::size_t> WriteTo(std::string_view data, const base::net::UdpAddr& to) {
    return e_->WriteTo(data, to);
  }

 private:
  std::shared_ptr<Endpoint> e_;
  std::atomic<base::net::TimePoint::rep> deadline_{0};  // steady-clock ticks; 0 for none
};

}  // namespace kestrune::qtransport
