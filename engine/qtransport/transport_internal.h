#pragma once
// The machinery behind Endpoint: the transport that owns the socket and its
// receive loop, one Connection per ngtcp2 connection, and the stream seen as
// a byte connection. ngtcp2 and GnuTLS appear only here and in the sources.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"
#include "base/queue.h"
#include "engine/qtransport/endpoint.h"
#include "engine/qtransport/endpoint_internal.h"

namespace kestrune::qtransport::detail {

using Tstamp = ngtcp2_tstamp;
inline constexpr Tstamp kNever = UINT64_MAX;
// The steady clock in nanoseconds, ngtcp2's time base.
Tstamp Now();
base::net::TimePoint ToTimePoint(Tstamp t);

inline constexpr std::size_t kCIDLen = 16;
// The largest datagram read whole, and the largest a peer may send us.
inline constexpr std::size_t kMaxDatagram = 2048;
// Packets handed to the kernel in one call at most.
inline constexpr std::size_t kBatchPackets = 40;
// The socket's kernel buffers: room for a window's burst.
inline constexpr int kSocketBuffer = 4 * 1024 * 1024;
inline constexpr std::uint64_t kIdleTimeout = 90 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kKeepAlive = 30 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kHandshakeTimeout = 10 * NGTCP2_SECONDS;
// Flow-control windows: the first ones advertised and the most they grow to.
inline constexpr std::uint64_t kStreamWindow = 512 * 1024;
inline constexpr std::uint64_t kConnWindow = 768 * 1024;
inline constexpr std::uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
inline constexpr std::uint64_t kMaxConnWindow = 15 * 1024 * 1024;
// Bytes a stream keeps written but not yet acknowledged before Write waits.
inline constexpr std::uint64_t kSendBuffer = 4 * 1024 * 1024;
// Credit given back that has the window update sent without waiting for the
// next packet.
inline constexpr std::uint64_t kCreditKick = 128 * 1024;
// How long a dialled stream's Close waits for its data to be acknowledged
// before it closes the connection anyway.
inline constexpr std::uint64_t kLinger = 10 * NGTCP2_SECONDS;

// The server certificate and the client's credentials (which check nothing).
class Credentials {
 public:
  // A fresh self-signed ECDSA P-256 certificate for CN "lirso".
  static base::Result<std::unique_ptr<Credentials>> Make();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // A TLS 1.3 session for QUIC offering only alpn, mandatory.
  base::Result<gnutls_session_t> NewSession(bool server, const std::string& alpn, ngtcp2_crypto_conn_ref* ref);
  const std::string& CertificateDER() const { return der_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t server_ = nullptr;
  gnutls_certificate_credentials_t client_ = nullptr;
  std::string der_;
};

class Transport;

// One stream's buffers. Guarded by its connection's mutex.
struct Stream {
  std::int64_t id = -1;
  // Received bytes not yet read, in chunks that fill up before a new one starts.
  std::deque<std::string> in;
  std::size_t in_front = 0;  // bytes of in.front() already read
  std::size_t in_bytes = 0;
  bool fin_in = false;
  std::optional<std::uint64_t> reset;  // the peer's RESET_STREAM code
  // Written bytes from the first unacknowledged one on; a chunk never grows
  // past its capacity, so what ngtcp2 was handed stays where it is.
  std::deque<std::string> out;
  std::uint64_t out_base = 0;   // stream offset of out.front()[0]
  std::uint64_t out_sent = 0;   // handed to ngtcp2 up to here
  std::uint64_t out_acked = 0;  // acknowledged up to here
  std::uint64_t out_end = 0;    // written up to here
  bool fin_wanted = false, fin_sent = false;
  bool stopped = false;  // the peer's STOP_SENDING
  bool closed = false;   // Close was called on this side
  bool blocked = false;  // out of flow-control credit in this flush
  std::atomic<std::int64_t> read_deadline{0};  // steady nanoseconds; 0 for none
  std::atomic<std::int64_t> write_deadline{0};

  bool Sendable() const { return !blocked && !stopped && (out_sent < out_end || (fin_wanted && !fin_sent)); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Transport& t, bool server, const base::net::UdpAddr& remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets the connection up; the transport has registered it when this succeeds.
  base::Result<void> InitClient();
  base::Result<void> InitServer(const ngtcp2_pkt_hd& hd);

  // From the receive loop.
  // Takes packets that arrived one after the other, under one lock; EndBatch
  // after the last of a batch writes what they call for and wakes the
  // waiting tasks once.
  struct Packet {
    std::span<const std::uint8_t> data;
    base::net::UdpAddr from;
  };
  void Receive(std::span<const Packet> pkts);
  void EndBatch();
  void OnExpiry();
  Tstamp Expiry() const { return expiry_.load(); }
  // True once the connection has ended and its closing period is over.
  bool Retired(Tstamp now) const { return retire_at_.load() <= now; }

  // Dialling and serving.
  base::Result<void> WaitHandshake(const base::Context& ctx);
  base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx);
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);
  // Sends CONNECTION_CLOSE with an application code and reason.
  void CloseApplication(std::uint64_t code, std::string_view reason);
  // The endpoint is closing: the connection closes and every wait fails with why.
  void Shutdown(const base::Error& why);

  // The stream's operations, as streamConn passes them on.
  base::Result<std::size_t> Read(Stream& s, std::span<char> buf);
  base::Result<void> Write(Stream& s, std::string_view data);
  base::Result<void> CloseStream(Stream& s, bool owns_conn);
  // Wakes waits on the stream so that they look at moved deadlines.
  void Wake();

  bool IsServer() const { return server_; }
  const base::net::UdpAddr& Remote() const { return remote_; }
  std::string LocalAddr() const;

  // The connection ids the transport routes to this connection; guarded by
  // the transport's mutex.
  std::set<std::string> cids;

 private:
  friend struct Callbacks;

  base::Result<void> Setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd);
  void FlushLocked();
  // Has the receive loop flush soon, so that one task writes the packets.
  void RequestFlushLocked();
  void UpdateExpiryLocked();
  void FailLocked(int liberr);
  void CloseLocked(const ngtcp2_ccerr& ccerr, base::Error why);
  void EndLocked(base::Error why, Tstamp retire_at);
  void FinishLingerLocked();
  void SendPacket(const std::uint8_t* data, std::size_t n, const ngtcp2_path& path);
  std::shared_ptr<Stream> AddStreamLocked(std::int64_t id);
  // An empty stream buffer chunk with room reserved, and one given back.
  std::string TakeChunkLocked();
  void GiveChunkLocked(std::string&& c);
  base::Error StreamError(std::string_view op, std::string_view what, std::string_view kind = {}) const;
  template <typename Pred>
  base::Result<void> WaitLocked(std::unique_lock<std::mutex>& lock, const std::atomic<std::int64_t>& deadline,
                                std::string_view op, Pred ready);

  Transport& t_;
  const bool server_;
  base::net::UdpAddr remote_;

  mutable std::mutex mu_;  // guards everything below and every call into conn_
  std::condition_variable_any cv_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_in local_sa_{}, remote_sa_{};
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> incoming_;  // opened by the peer, not yet accepted
  bool handshake_done_ = false;
  bool alpn_refused_ = false;
  bool streams_opened_ = false;  // a local stream is open
  std::optional<base::Error> ended_;  // why the connection is over
  std::string close_pkt_;             // our CONNECTION_CLOSE, sent again to late packets
  bool linger_ = false;
  Tstamp linger_until_ = kNever;
  bool flush_wanted_ = false;
  bool notify_ = false;  // stream data or acknowledgements came in since the last wake-up
  std::uint64_t credit_ = 0;  // flow-control credit given back since the last flush
  std::vector<std::string> spare_;  // emptied stream buffer chunks
  std::atomic<Tstamp> expiry_{kNever};
  std::atomic<Tstamp> retire_at_{kNever};
  std::array<std::uint8_t, 65536> buf_{};
};

// The endpoint's state: the socket, its receive loop, the connections by
// connection id, the accepted connections waiting for Serve, the non-QUIC
// queue and the tasks that Serve started.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static base::Result<std::shared_ptr<Transport>> Open(int port, Settings settings);
  ~Transport();

  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::Context& ctx, const std::string& addr);
  base::Result<void> Serve(const base::Context& ctx, const Endpoint::Handler& handler);
  void SetAdmit(AdmitFunc admit);
  base::Result<void> Close();
  base::Result<base::net::Datagram> ReadNonQUIC(const base::Context& ctx, std::span<char> buf);
  base::net::UdpConn& Socket() { return *pc_; }

  // For connections.
  const Settings& settings() const { return settings_; }
  Credentials& credentials() { return *creds_; }
  // Sends pkts, datagrams of segment bytes each but the last, to to.
  void Send(std::span<const std::uint8_t> pkts, std::size_t segment, const base::net::UdpAddr& to);
  // Routes cid to c; false once the endpoint has closed.
  bool AddCID(const std::string& cid, const std::shared_ptr<Connection>& c);
  void RemoveCID(const std::string& cid);
  // A connection's next expiry moved to t: the loop wakes by then.
  void Kick(Tstamp t);
  // A server connection finished its handshake.
  void Accepted(std::shared_ptr<Connection> c);

 private:
  Transport(std::unique_ptr<base::net::UdpConn> pc, Settings settings, std::unique_ptr<Credentials> creds);
  void Loop();
  // The connection that a batch's last packet went to, by its destination id:
  // the packets of one batch mostly go to one connection.
  struct LastRoute {
    std::string dcid;
    std::shared_ptr<Connection> conn;
  };
  // The connection the packet is for, if any; a raw datagram is queued here.
  std::shared_ptr<Connection> Route(std::span<const std::uint8_t> pkt, const base::net::UdpAddr& from, LastRoute& last);
  void RunTimers();
  void Remove(const std::shared_ptr<Connection>& c);
  // Runs fn in a task that Close waits for; false once closed.
  bool StartTask(std::function<void()> fn);

  std::unique_ptr<base::net::UdpConn> pc_;
  const Settings settings_;
  std::unique_ptr<Credentials> creds_;

  std::mutex mu_;  // guards by_cid_, conns_, server_conns_, closed_ and each connection's cids
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid_;
  std::set<std::shared_ptr<Connection>> conns_;
  std::size_t server_conns_ = 0;
  bool closed_ = false;
  std::optional<base::Result<void>> close_result_;

  base::Queue<std::shared_ptr<Connection>> accepted_{Endpoint::kMaxServerConns};
  struct Raw {
    std::string data;
    base::net::UdpAddr from;
  };
  base::Queue<Raw> raw_{64};

  std::mutex timer_mu_;  // guards writes of planned_ and the socket's read deadline
  std::atomic<Tstamp> planned_{kNever};

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // guards tasks_, tasks_closed_
  std::list<Task> tasks_;
  bool tasks_closed_ = false;

  std::mutex admit_mu_;  // guards admit_
  AdmitFunc admit_;

  std::mutex close_mu_;  // serialises Close
  std::jthread loop_;
};

// A stream as a byte connection.
class streamConn final : public base::net::Conn {
 public:
  streamConn(std::shared_ptr<Transport> t, std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, bool owns_conn)
      : t_(std::move(t)), c_(std::move(c)), s_(std::move(s)), ownsConn_(owns_conn) {}
  ~streamConn() override { (void)Close(); }

  base::Result<std::size_t> Read(std::span<char> buf) override { return c_->Read(*s_, buf); }
  base::Result<void> Write(std::string_view data) override { return c_->Write(*s_, data); }
  base::Result<void> Close() override { return c_->CloseStream(*s_, ownsConn_); }
  void SetReadDeadline(base::net::TimePoint t) override;
  void SetWriteDeadline(base::net::TimePoint t) override;
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->Remote().String(); }

 private:
  std::shared_ptr<Transport> t_;  // keeps the socket the connection sends on
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Stream> s_;
  const bool ownsConn_;
};

}  // namespace kestrune::qtransport::detail
