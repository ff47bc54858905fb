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
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What an admission function decides of a connection from a remote address.
struct Admission {
  std::function<void()> Release;  // run once when the admitted connection ends; may be empty
  bool Allowed = false;
  std::string Reason;  // for the caller's own log; never sent to the peer
};
using AdmitFunc = std::function<Admission(const std::string& remote)>;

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
  // waits for them when it closes. With an admission function, a refused
  // connection is closed with application code 1 and reason "refused", and
  // an admitted one's release runs once, when its streams stop being accepted.
  base::Result<void> Serve(const base::Context& ctx, Handler handler);
  // Installs the admission function that Serve consults; set it before Serve.
  void SetAdmit(AdmitFunc admit);

  // Punching through address translation: probes go from this socket to the
  // first 8 candidates (IPv4 only) at once and every 250 ms, for at most 8 s
  // within ctx, and the call settles 400 ms after the first answer. The
  // candidates a probe came from, in candidate order; the token is not
  // compared, since the secure wire above proves the peer.
  base::Result<std::vector<std::string>> PunchAll(const base::Context& ctx, const std::vector<std::string>& candidates,
                                                  std::uint32_t token);
  // As PunchAll, counting only probes with token, from anyone: candidates
  // first in their order, then other senders by their address text.
  base::Result<std::vector<std::string>> PunchLearn(const base::Context& ctx,
                                                    const std::vector<std::string>& candidates, std::uint32_t token);
  // The first address PunchAll heard from.
  base::Result<std::string> Punch(const base::Context& ctx, const std::vector<std::string>& candidates,
                                  std::uint32_t token);
  // PunchAll, then a stream to the first answered address that takes a QUIC dial.
  base::Result<std::unique_ptr<base::net::Conn>> PunchAndDial(const base::Context& ctx,
                                                              const std::vector<std::string>& candidates,
                                                              std::uint32_t token);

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
  base::Result<std::vector<std::string>> punch(const base::Context& ctx, const std::vector<std::string>& candidates,
                                               std::uint32_t token, bool learn);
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
