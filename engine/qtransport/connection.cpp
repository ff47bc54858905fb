// One QUIC connection over ngtcp2 and its streams. Every call into ngtcp2
// and every buffer is under the connection's mutex; packets are written by
// whichever task moved the connection on (the receive loop after a packet or
// a timer, a writer after Write, a reader after giving back credit).

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/gofmt.h"
#include "engine/qtransport/transport_internal.h"

namespace kestrune::qtransport::detail {

// ngtcp2 takes its times as nanoseconds. The steady clock keeps timers right when the wall clock
// is changed, and ToTimePoint turns the same count back for condition variable waits.
Tstamp Now() {
  return static_cast<Tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

base::net::TimePoint ToTimePoint(Tstamp t) {
  return base::net::TimePoint(std::chrono::duration_cast<base::net::TimePoint::duration>(std::chrono::nanoseconds(t)));
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Emptied chunks kept for the next ones: a fresh chunk's pages fault in one by
// one, and freeing it hands them back to the system.
constexpr std::size_t kSpareChunks = 16;
// Room in the send buffer that wakes a writer waiting for it.
constexpr std::uint64_t kWriteRoom = kSendBuffer / 4;
constexpr std::uint8_t kNoApplicationProtocol = 120;  // the TLS alert

// IPv4 only: the four address bytes are already in network order and are copied as they are, while
// the port has to be swapped.
sockaddr_in ToSockaddr(const base::net::UdpAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(static_cast<std::uint16_t>(a.Port));
  std::memcpy(&s.sin_addr, a.IP.data(), 4);
  return s;
}

// A missing or non-IPv4 address leaves u at its default. Callers read Port 0 as "no address" and
// fall back to remote_.
base::net::UdpAddr FromSockaddr(const ngtcp2_addr& a) {
  base::net::UdpAddr u;
  if (a.addr == nullptr || a.addr->sa_family != AF_INET) return u;
  const auto* in = reinterpret_cast<const sockaddr_in*>(a.addr);
  std::memcpy(u.IP.data(), &in->sin_addr, 4);
  u.Port = ntohs(in->sin_port);
  return u;
}

void Random(std::uint8_t* dest, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, dest, n); }

// Connection ids are raw bytes that may contain zeros, so the length is passed and the key is not
// text.
std::string CIDKey(const std::uint8_t* data, std::size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// Zero stands for "no deadline", which lets a deadline live in one atomic integer; WaitLocked
// tests for it.
std::int64_t DeadlineNs(base::net::TimePoint t) {
  return t == base::net::kNoDeadline ? 0
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A peer's close in words: its kind, its code and its reason when it gave one.
std::string DescribeClose(const ngtcp2_ccerr& e) {
  std::string s;
  if (e.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    s = fmt::format("application error 0x{:x}", e.error_code);
  } else if ((e.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    // Crypto errors keep the TLS alert in the low byte: 0x12a without that byte is 0x100, and 0x2a
    // is alert 42.
    s = fmt::format("crypto error 0x{:x} (tls alert {})", e.error_code, e.error_code & 0xff);
  } else {
    s = fmt::format("transport error 0x{:x}", e.error_code);
  }
  if (e.reasonlen > 0) s += " " + base::Quote(std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen));
  return s;
}

}  // namespace

// ngtcp2's callbacks, each handed the Connection as user data.
struct Callbacks {
  static Connection& C(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int RecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user_data, void* stream_user_data) {
    // Runs inside ngtcp2_conn_read_pkt, so Receive already holds the mutex. It only sets notify_;
    // EndBatch wakes the readers once for the whole batch instead of once per frame.
    auto* s = static_cast<Stream*>(stream_user_data);
    Connection& c = C(user_data);
    if (s == nullptr || s->closed) {
      // Nobody will read it: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id, len);
      ngtcp2_conn_extend_max_offset(c.conn_, len);
      return 0;
    }
    while (len > 0) {
      // A chunk counts as full at its capacity, and n never exceeds what is left, so append never
      // reallocates.
      if (s->in.empty() || s->in.back().size() == s->in.back().capacity()) s->in.push_back(c.TakeChunkLocked());
      std::string& back = s->in.back();
      const std::size_t n = std::min(len, back.capacity() - back.size());
      back.append(reinterpret_cast<const char*>(data), n);
      s->in_bytes += n;
      data += n;
      len -= n;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_in = true;
    c.notify_ = true;
    return 0;
  }

  // ngtcp2 reports streams the peer opened here; they queue in incoming_ until AcceptStream takes
  // them.
  static int StreamOpen(ngtcp2_conn*, std::int64_t id, void* user_data) {
    Connection& c = C(user_data);
    c.incoming_.push_back(c.AddStreamLocked(id));
    c.cv_.notify_all();
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
    Connection& c = C(user_data);
    // Only the map's reference goes. A reader or writer that still holds the stream keeps it
    // alive, and CloseStream looks in the map before it makes calls on the id.
    c.streams_.erase(id);
    c.cv_.notify_all();
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user_data,
                         void* stream_user_data) {
    // Bytes that arrived before the reset stay readable, because Read looks at the buffer before
    // it looks at reset.
    if (auto* s = static_cast<Stream*>(stream_user_data)) s->reset = code;
    C(user_data).cv_.notify_all();
    return 0;
  }

  static int StreamStopSending(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void* stream_user_data) {
    if (auto* s = static_cast<Stream*>(stream_user_data)) s->stopped = true;
    C(user_data).cv_.notify_all();
    return 0;
  }

  static int Acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* user_data,
                   void* stream_user_data) {
    auto* s = static_cast<Stream*>(stream_user_data);
    if (s == nullptr) return 0;
    // ngtcp2 keeps pointers into sent data until it is acknowledged, so a chunk is released only
    // when its last byte is. With out_base 0 and chunks of 65536 and 10000 bytes, an
    // acknowledgement up to 70000 frees the first and moves out_base to 65536; the second ends at
    // 75536 and stays.
    s->out_acked = std::max(s->out_acked, offset + len);
    while (!s->out.empty() && s->out_base + s->out.front().size() <= s->out_acked &&
           s->out_base + s->out.front().size() <= s->out_sent) {
      s->out_base += s->out.front().size();
      C(user_data).GiveChunkLocked(std::move(s->out.front()));
      s->out.pop_front();
    }
    // A waiting writer wakes once there is room for a good piece, not at every ACK.
    if (s->out_end - s->out_acked + kWriteRoom <= kSendBuffer) C(user_data).notify_ = true;
    return 0;
  }

  static int ExtendStreams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Wakes OpenStream callers that wait for the peer to allow more streams.
    C(user_data).cv_.notify_all();
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn* conn, void* user_data) {
    Connection& c = C(user_data);
    gnutls_datum_t proto{};
    const std::string& want = c.t_.settings().ALPN;
    if (gnutls_alpn_get_selected_protocol(c.tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != want) {
      // A failed callback reaches FailLocked only as a general error; this flag is what lets it
      // send the proper TLS alert.
      c.alpn_refused_ = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshake_done_ = true;
    if (const auto& seen = c.t_.settings().OnHandshake) {
      HandshakeSeen h;
      h.Server = c.server_;
      h.ALPN = want;
      if (!c.server_) {
        unsigned n = 0;
        if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(c.tls_, &n); certs != nullptr && n > 0)
          h.PeerCertificate.assign(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
      }
      if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn)) {
        h.PeerIdleTimeoutNs = p->max_idle_timeout;
        h.PeerGreaseQuicBit = p->grease_quic_bit != 0;
      }
      // The observer runs with the connection's mutex held. It must not call methods of this
      // connection that lock it, or it deadlocks.
      seen(h);
    }
    // The server side hands the connection over only now, so a handshake that fails never reaches
    // whoever accepts.
    if (c.server_) c.t_.Accepted(c.shared_from_this());
    c.cv_.notify_all();
    return 0;
  }

  static void Rand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }

  static int NewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
    Connection& c = C(user_data);
    Random(cid->data, len);
    cid->datalen = len;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Every id given to the peer must be registered with the transport, or packets sent to it
    // would not find this connection. A refusal fails the callback and with it the connection.
    return c.t_.AddCID(CIDKey(cid->data, len), c.shared_from_this()) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int RemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    C(user_data).t_.RemoveCID(CIDKey(cid->data, cid->datalen));
    return 0;
  }

  // The TLS session knows only ref_, and this leads from there to conn_.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }
};

// ref_ holds a pointer to this object, so the object must stay at one address. The local address
// is the wildcard with the socket's port, and the same value goes into the path of every packet
// read.
Connection::Connection(Transport& t, bool server, const base::net::UdpAddr& remote)
    : t_(t), server_(server), remote_(remote) {
  local_sa_.sin_family = AF_INET;
  local_sa_.sin_addr.s_addr = htonl(INADDR_ANY);
  local_sa_.sin_port = htons(static_cast<std::uint16_t>(t.Socket().Port()));
  remote_sa_ = ToSockaddr(remote);
  ref_.get_conn = Callbacks::GetConn;
  ref_.user_data = this;
}

Connection::~Connection() {
  // Either handle may be null, since Setup can fail before it has made both; whatever it did make
  // is freed here.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

std::string Connection::LocalAddr() const { return t_.Socket().LocalAddr(); }

// Creates the ngtcp2 connection, then the TLS session, and ties the two together. dcid is the id
// the peer is addressed by and scid our own. hd is read only on the server side, so a client
// passes null. After a failure the object is fit only for destruction.
base::Result<void> Connection::Setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_stream_data = Callbacks::RecvStreamData;
  cb.stream_open = Callbacks::StreamOpen;
  cb.stream_close = Callbacks::StreamClose;
  cb.stream_reset = Callbacks::StreamReset;
  cb.stream_stop_sending = Callbacks::StreamStopSending;
  cb.acked_stream_data_offset = Callbacks::Acked;
  cb.extend_max_local_streams_bidi = Callbacks::ExtendStreams;
  cb.handshake_completed = Callbacks::HandshakeCompleted;
  cb.rand = Callbacks::Rand;
  cb.get_new_connection_id = Callbacks::NewCID;
  cb.remove_connection_id = Callbacks::RemoveCID;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.handshake_timeout = kHandshakeTimeout;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = t_.settings().MaxStreamsBidi;
  // Streams here are bidirectional only; the peer may not open a unidirectional one.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = kIdleTimeout;
  params.max_udp_payload_size = kMaxDatagram;
  params.grease_quic_bit = 0;  // a peer clearing the fixed bit would look like a raw datagram

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), sizeof local_sa_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), sizeof remote_sa_},
                   nullptr};
  int rv;
  if (server_) {
    // QUIC has the server echo the id the client first chose, and the client checks it; without it
    // the handshake fails.
    params.original_dcid = hd->dcid;
    params.original_dcid_present = 1;
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb, &settings, &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                this);
  }
  if (rv != 0) return base::Errorf("quic: new connection: {}", ngtcp2_strerror(rv));
  auto session = t_.credentials().NewSession(server_, t_.settings().ALPN, &ref_);
  if (!session) return std::unexpected(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  return base::Ok();
}

base::Result<void> Connection::InitClient() {
  ngtcp2_cid dcid, scid;
  // The client invents the server's first id. QUIC asks for at least 8 unpredictable bytes there,
  // and it is replaced once the server names its own.
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  std::unique_lock lock(mu_);
  if (auto r = Setup(dcid, scid, nullptr); !r) return r;
  // Registration comes before the first flush, so the server's answer finds this connection
  // however fast it arrives.
  if (!t_.AddCID(CIDKey(scid.data, scid.datalen), shared_from_this()))
    return std::unexpected(base::Error("quic: endpoint closed", base::net::kClosed));
  FlushLocked();
  UpdateExpiryLocked();
  return base::Ok();
}

base::Result<void> Connection::InitServer(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  std::unique_lock lock(mu_);
  if (auto r = Setup(hd.scid, scid, &hd); !r) return r;
  // The client keeps addressing the id it invented until it learns ours, so both must lead here.
  // Nothing is flushed yet: the client's first packet still has to go through Receive.
  if (!t_.AddCID(CIDKey(scid.data, scid.datalen), shared_from_this()) ||
      !t_.AddCID(CIDKey(hd.dcid.data, hd.dcid.datalen), shared_from_this()))
    return std::unexpected(base::Error("quic: endpoint closed", base::net::kClosed));
  return base::Ok();
}

std::string Connection::TakeChunkLocked() {
  std::string c;
  if (!spare_.empty()) {
    c = std::move(spare_.back());
    spare_.pop_back();
  }
  // A spare chunk kept its capacity, so this allocates only for a new string. Both buffers depend
  // on the space being there before the first append.
  c.reserve(kChunk);
  return c;
}

void Connection::GiveChunkLocked(std::string&& c) {
  // At most 16 chunks of 64 KiB, about 1 MiB, are kept for each connection; further ones are
  // simply freed.
  if (spare_.size() >= kSpareChunks) return;
  c.clear();
  spare_.push_back(std::move(c));
}

std::shared_ptr<Stream> Connection::AddStreamLocked(std::int64_t id) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  streams_[id] = s;
  // ngtcp2 gets a plain pointer, valid because streams_ owns the stream until StreamClose removes
  // it.
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void Connection::SendPacket(const std::uint8_t* data, std::size_t n, const ngtcp2_path& path) {
  base::net::UdpAddr to = FromSockaddr(path.remote);
  if (to.Port == 0) to = remote_;
  t_.Send({data, n}, n, to);
}

void Connection::Receive(std::span<const Packet> pkts) {
  std::unique_lock lock(mu_);
  const Tstamp arrived = Now();  // they came in one read
  for (const Packet& p : pkts) {
    if (ended_) {
      // Late packets after our close hear it again; a drained connection says nothing.
      if (!close_pkt_.empty())
        t_.Send({reinterpret_cast<const std::uint8_t*>(close_pkt_.data()), close_pkt_.size()}, close_pkt_.size(),
                p.from);
      continue;
    }
    sockaddr_in from_sa = ToSockaddr(p.from);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), sizeof local_sa_},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), sizeof from_sa},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, p.data.data(), p.data.size(), arrived);
    if (rv != 0) {
      // The loop goes on after a failure; once the connection has ended, the remaining packets
      // take the branch above.
      FailLocked(rv);
      UpdateExpiryLocked();
    } else if (p.from != remote_ && handshake_done_) {
      // Follows a peer whose address changed, but only after the handshake. remote_ is the
      // fallback destination and appears in error texts.
      remote_ = p.from;
    }
  }
}

// Follows the packets handed to Receive. Answering here lets one flush acknowledge several
// packets, and it runs before FinishLingerLocked so that a FIN sent just now is counted.
void Connection::EndBatch() {
  std::unique_lock lock(mu_);
  if (!ended_) {
    FlushLocked();
    FinishLingerLocked();
    UpdateExpiryLocked();
  }
  if (notify_) {
    notify_ = false;
    cv_.notify_all();
  }
}

// Writes nothing itself: it makes the connection due now and kicks the transport, and OnExpiry
// does the flush. Further requests before that flush are absorbed by flush_wanted_, which also
// stops UpdateExpiryLocked from moving the time away.
void Connection::RequestFlushLocked() {
  if (flush_wanted_) return;
  flush_wanted_ = true;
  const Tstamp now = Now();
  expiry_ = now;
  t_.Kick(now);
}

void Connection::OnExpiry() {
  std::unique_lock lock(mu_);
  flush_wanted_ = false;
  // The coming flush carries the window updates for all credit given back so far, so the count
  // starts again.
  credit_ = 0;
  const Tstamp now = Now();
  if (ended_) {
    // Nothing is left to do until retirement, so an expiry already past is moved there; otherwise
    // it would stay due.
    if (retire_at_.load() > now && expiry_.load() <= now) expiry_ = retire_at_.load();
    return;
  }
  if (linger_ && now >= linger_until_) {
    // The peer stopped acknowledging: close without waiting further.
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
    CloseLocked(cc, base::Error("quic: connection closed", base::net::kClosed));
    return;
  }
  // Requested flushes and the linger limit also lead here, so ngtcp2's own timer may not be due
  // yet.
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      FailLocked(rv);
      UpdateExpiryLocked();
      return;
    }
  }
  FlushLocked();
  UpdateExpiryLocked();
  if (notify_) {
    notify_ = false;
    cv_.notify_all();
  }
}

void Connection::UpdateExpiryLocked() {
  if (flush_wanted_) return;
  // The earliest of ngtcp2's timer and the linger limit wins; at kNever the limit drops out. If
  // the result is already past and equal to the expiry just handled, it is put one millisecond
  // ahead.
  Tstamp e = ended_ ? retire_at_.load() : std::min(ngtcp2_conn_get_expiry(conn_), linger_until_);
  // An expiry that handling did not move would spin the loop.
  if (const Tstamp now = Now(); e <= now && !ended_ && expiry_.load() == e) e = now + NGTCP2_MILLISECONDS;
  expiry_ = e;
  t_.Kick(e);
}

// The first reason is kept even if this runs again, while the retirement time is always replaced.
// Waiters in every method are woken, since each of them tests ended_.
void Connection::EndLocked(base::Error why, Tstamp retire_at) {
  if (!ended_) ended_ = std::move(why);
  retire_at_ = retire_at;
  expiry_ = retire_at;
  cv_.notify_all();
  t_.Kick(retire_at);
}

// Endings by the peer's close, by a timeout or by a dropped connection send nothing and retire at
// once. Other errors go through CloseLocked, which tells the peer and keeps the connection for a
// while.
void Connection::FailLocked(int liberr) {
  const Tstamp now = Now();
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
      if (const auto& seen = t_.settings().OnPeerClose) {
        CloseSeen s;
        s.Server = server_;
        s.Application = cc->type == NGTCP2_CCERR_TYPE_APPLICATION;
        s.Code = cc->error_code;
        s.Reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
        seen(s);
      }
      EndLocked(base::Error(fmt::format("quic: connection closed by peer: {}", DescribeClose(*cc)), base::net::kEOF),
                now);
      return;
    }
    // Our own close is already under way, so its state and reason stay as they are.
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      EndLocked(base::Error("quic: timeout: no recent network activity", base::net::kTimeout), now);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      EndLocked(base::Error("quic: handshake did not complete in time", base::net::kTimeout), now);
      return;
    case NGTCP2_ERR_DROP_CONN:
      EndLocked(base::Error("quic: connection dropped"), now);
      return;
    default:
      break;
  }
  // The peer learns why at once, a failed handshake as the TLS alert.
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  std::string why;
  // Alert 120 is 0x78, so the error in the text reads 0x178. The flag covers our own ALPN check,
  // the second test the TLS library's.
  if (alpn_refused_ || (liberr == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_) == kNoApplicationProtocol)) {
    ngtcp2_ccerr_set_tls_alert(&cc, kNoApplicationProtocol, nullptr, 0);
    why = fmt::format("quic: handshake failed: no application protocol (crypto error 0x{:x})", cc.error_code);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    why = fmt::format("quic: handshake failed: crypto error 0x{:x}", cc.error_code);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
    why = fmt::format("quic: {}", ngtcp2_strerror(liberr));
  }
  CloseLocked(cc, base::Error(why));
}

// Uses buf_ for the packet, so no unsent batch may be in it. The packet is kept in close_pkt_ for
// Receive to repeat; if none could be written, nothing is sent but the connection still ends.
void Connection::CloseLocked(const ngtcp2_ccerr& ccerr, base::Error why) {
  if (ended_) return;
  const Tstamp now = Now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_.data(), buf_.size(), &ccerr, now);
  if (n > 0) {
    close_pkt_.assign(reinterpret_cast<const char*>(buf_.data()), static_cast<std::size_t>(n));
    SendPacket(buf_.data(), static_cast<std::size_t>(n), ps.path);
  }
  // Three probe timeouts give late packets time to arrive and be answered: with a timeout of 100
  // ms it retires after 300 ms.
  EndLocked(std::move(why), now + 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::CloseApplication(std::uint64_t code, std::string_view reason) {
  std::unique_lock lock(mu_);
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseLocked(cc, base::Error("quic: connection closed", base::net::kClosed));
}

void Connection::Shutdown(const base::Error& why) {
  std::unique_lock lock(mu_);
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
  CloseLocked(cc, why);
  // Whatever ended it before, from now on every wait hears of the endpoint.
  ended_ = why;
  cv_.notify_all();
}

void Connection::FlushLocked() {
  if (ended_ || conn_ == nullptr) return;
  const Tstamp now = Now();
  // Credit may have arrived since the last flush, so every stream is tried again.
  for (auto& [id, s] : streams_) s->blocked = false;
  // Packets of one size go out together, a shorter one last: the kernel cuts
  // them apart again. Each gets room for the largest packet, not only the
  // path's current size: a path MTU probe is larger, and one that cannot be
  // written never raises the size.
  const std::size_t most = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // off is the bytes gathered, seg the size of the batch's first packet and count the packets.
  // Sizes 1200, 1200 and 700 go out as 3100 bytes with seg 1200, the short one closing the batch.
  // A 1400-byte packet after a 1200-byte one starts a new batch.
  std::size_t off = 0, seg = 0, count = 0;
  base::net::UdpAddr batch_to;
  auto send = [&] {
    if (off > 0) t_.Send({buf_.data(), off}, seg, batch_to);
    off = seg = count = 0;
  };
  for (int round = 0; round < 100000; ++round) {
    if (buf_.size() - off < most || count >= kBatchPackets) send();
    Stream* s = nullptr;
    for (auto& [id, st] : streams_) {
      if (st->Sendable()) {
        s = st.get();
        break;
      }
    }
    // A packet holds less than a chunk, so a few pieces always fill it.
    std::array<ngtcp2_vec, 4> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With no stream to serve, -1 still lets ngtcp2 write acknowledgements, window updates and
    // handshake data.
    std::int64_t sid = -1;
    if (s != nullptr) {
      sid = s->id;
      // What ngtcp2 has not had yet is at the back, behind every byte in flight.
      auto it = s->out.end();
      std::uint64_t at = s->out_end;
      // Walks back from the end to the chunk that holds out_sent. With chunks of 65536, 65536 and
      // 10000 bytes and out_sent at 100000, it stops at the second, where at is 65536. The first
      // 34464 bytes of that chunk are skipped and its other 31072 are gathered, then the third
      // chunk whole.
      while (it != s->out.begin() && at > s->out_sent) {
        --it;
        at -= it->size();
      }
      std::uint64_t gathered = s->out_sent;
      for (; it != s->out.end() && nvec < vec.size(); ++it) {
        const std::uint64_t end = at + it->size();
        if (end > gathered) {
          const std::size_t skip = static_cast<std::size_t>(gathered - at);
          vec[nvec++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(it->data())) + skip, it->size() - skip};
          gathered = end;
        }
        at = end;
      }
      // The FIN may go along only when the gathered pieces reach the end of the stream; with more
      // than four chunks waiting they may not.
      if (s->fin_wanted && gathered == s->out_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf_.data() + off, most, &accepted, flags,
                                                     sid, vec.data(), nvec, now);
    if (n < 0) {
      // These errors concern one stream only. It is set aside for the rest of this flush and the
      // loop tries another; any other error ends the connection.
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->blocked = true;
        continue;
      }
      // Packets already gathered go first, because the close packet is written into the same
      // buffer.
      send();
      FailLocked(static_cast<int>(n));
      return;
    }
    // A packet may take only part of what was offered, and accepted stays negative when it carries
    // no stream data. The FIN counts as sent only when the last byte was taken with it.
    if (s != nullptr && accepted >= 0) {
      s->out_sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->out_sent == s->out_end) s->fin_sent = true;
    }
    // Zero means ngtcp2 has nothing to write or may not send more now; a later packet or timer
    // brings the next flush.
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    base::net::UdpAddr to = FromSockaddr(ps.path.remote);
    if (to.Port == 0) to = remote_;
    if (off > 0 && (to != batch_to || len > seg)) {
      // This packet cannot join the batch: the batch goes, and a new one starts with it.
      const std::size_t batch = off;
      t_.Send({buf_.data(), batch}, seg, batch_to);
      // Source and target can overlap, as when a 1400-byte packet moves down by a 1200-byte batch,
      // so memcpy would not do.
      std::memmove(buf_.data(), buf_.data() + batch, len);
      off = seg = count = 0;
    }
    if (off == 0) {
      seg = len;
      batch_to = to;
    }
    off += len;
    ++count;
    if (len < seg) send();
  }
  send();
}

void Connection::FinishLingerLocked() {
  if (!linger_ || ended_) return;
  // A closed stream holds the connection open until its bytes are acknowledged and its FIN is
  // sent. Streams ngtcp2 has finished with are no longer in the map and hold nothing.
  for (auto& [id, s] : streams_)
    if (s->closed && (s->out_acked < s->out_end || !s->fin_sent)) return;
  linger_until_ = kNever;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
  CloseLocked(cc, base::Error("quic: connection closed", base::net::kClosed));
}

base::Result<void> Connection::WaitHandshake(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns when the handshake is done, the connection has ended or ctx is over. An end takes
  // precedence even over a completed handshake.
  ctx.Wait(cv_, lock, [&] { return handshake_done_ || ended_.has_value(); });
  if (handshake_done_ && !ended_) return base::Ok();
  if (ended_) return std::unexpected(*ended_);
  return std::unexpected(*ctx.Err());
}

base::Result<std::shared_ptr<Stream>> Connection::OpenStream(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Another caller can take the newly allowed stream before this one wakes, so opening is tried
  // again after each wait.
  for (;;) {
    if (ended_) return std::unexpected(*ended_);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_opened_ = true;
      return AddStreamLocked(id);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return base::Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
    if (!ctx.Wait(cv_, lock, [&] { return ended_.has_value() || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }))
      return base::Wrapf(*ctx.Err(), "quic: open stream");
  }
}

base::Result<std::shared_ptr<Stream>> Connection::AcceptStream(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [&] { return !incoming_.empty() || ended_.has_value(); });
  // Queued streams are handed out even after the connection has ended; the error comes once the
  // queue is empty.
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    return s;
  }
  if (ended_) return std::unexpected(*ended_);
  return std::unexpected(*ctx.Err());
}

base::Error Connection::StreamError(std::string_view op, std::string_view what, std::string_view kind) const {
  return base::Error(fmt::format("{} quic {}->{}: {}", op, LocalAddr(), remote_.String(), what), kind);
}

template <typename Pred>
base::Result<void> Connection::WaitLocked(std::unique_lock<std::mutex>& lock, const std::atomic<std::int64_t>& deadline,
                                          std::string_view op, Pred ready) {
  for (;;) {
    // Readiness is tested before the deadline, so data already here is returned even when the
    // deadline has passed. The deadline is loaded anew on each pass, which lets a changed one take
    // effect after Wake.
    if (ready()) return base::Ok();
    const std::int64_t dl = deadline.load();
    if (dl != 0 && static_cast<std::int64_t>(Now()) >= dl)
      return std::unexpected(StreamError(op, "i/o timeout", base::net::kTimeout));
    if (dl != 0) {
      cv_.wait_until(lock, ToTimePoint(static_cast<Tstamp>(dl)));
    } else {
      cv_.wait(lock);
    }
  }
}

base::Result<std::size_t> Connection::Read(Stream& s, std::span<char> buf) {
  // An empty buffer returns at once, without waiting and without reporting an end or an error.
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  auto waited = WaitLocked(lock, s.read_deadline, "read",
                           [&] { return s.closed || s.in_bytes > 0 || s.fin_in || s.reset || ended_.has_value(); });
  if (!waited) return std::unexpected(waited.error());
  if (s.closed) return std::unexpected(StreamError("read", "use of closed network connection", base::net::kClosed));
  // Buffered bytes are delivered before any ending is reported; then a reset comes before a FIN,
  // and a FIN before the connection's own end.
  if (s.in_bytes == 0) {
    if (s.reset) return std::unexpected(StreamError("read", fmt::format("stream reset by peer: error 0x{:x}", *s.reset)));
    if (s.fin_in) return std::unexpected(base::Error("EOF", base::net::kEOF));
    return std::unexpected(*ended_);
  }
  std::size_t n = 0;
  while (n < buf.size() && !s.in.empty()) {
    const std::string& front = s.in.front();
    const std::size_t take = std::min(buf.size() - n, front.size() - s.in_front);
    std::memcpy(buf.data() + n, front.data() + s.in_front, take);
    n += take;
    s.in_front += take;
    if (s.in_front < front.size()) break;
    // The last chunk stays while it has room, because RecvStreamData goes on appending to it;
    // in_front remembers how much was read. After 100 bytes arrive and are read, in_front is 100,
    // and the step below then empties the chunk so that it fills from the start again.
    if (s.in.size() == 1 && front.size() < front.capacity()) break;  // the chunk still fills
    GiveChunkLocked(std::move(s.in.front()));
    s.in.pop_front();
    s.in_front = 0;
  }
  s.in_bytes -= n;
  if (s.in_bytes == 0 && !s.in.empty() && s.in_front == s.in.front().size()) {
    s.in.front().clear();
    s.in_front = 0;
  }
  if (!ended_) {
    // Credit goes back only for what the application has taken.
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    credit_ += n;
    // Small reads share one window update, but a drained buffer asks for it at once, since the
    // peer may be stuck for lack of credit.
    if (credit_ >= kCreditKick || s.in_bytes == 0) RequestFlushLocked();
  }
  return n;
}

// Returns when all bytes are buffered, not when the peer has them. On an error, part of data may
// already be queued, and the caller is not told how much.
base::Result<void> Connection::Write(Stream& s, std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    auto waited = WaitLocked(lock, s.write_deadline, "write", [&] {
      return s.closed || s.stopped || ended_.has_value() || s.out_end - s.out_acked < kSendBuffer;
    });
    if (!waited) return waited;
    if (s.closed) return std::unexpected(StreamError("write", "use of closed network connection", base::net::kClosed));
    if (ended_) return std::unexpected(*ended_);
    if (s.stopped) return std::unexpected(StreamError("write", "stream stopped by peer"));
    std::size_t room = static_cast<std::size_t>(kSendBuffer - (s.out_end - s.out_acked));
    while (room > 0 && !data.empty()) {
      // ngtcp2 may still point at earlier bytes of this chunk. Appending within its reserved
      // capacity never moves them.
      if (s.out.empty() || s.out.back().size() == s.out.back().capacity()) s.out.push_back(TakeChunkLocked());
      std::string& back = s.out.back();
      const std::size_t n = std::min({room, data.size(), back.capacity() - back.size()});
      back.append(data.data(), n);
      s.out_end += n;
      room -= n;
      data.remove_prefix(n);
    }
    RequestFlushLocked();
  }
  return base::Ok();
}

base::Result<void> Connection::CloseStream(Stream& s, bool owns_conn) {
  std::unique_lock lock(mu_);
  // A second close does nothing, so owns_conn counts only on the first.
  if (s.closed) return base::Ok();
  s.closed = true;
  cv_.notify_all();
  if (ended_) return base::Ok();
  s.fin_wanted = true;
  // Asks the peer to stop sending, unless its side has already finished or ngtcp2 no longer has
  // the stream.
  if (!s.fin_in && !s.reset && streams_.count(s.id)) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, 0);
  // Unread bytes still count against the connection's window; without this, each stream dropped
  // early would shrink it for the others.
  if (s.in_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, s.in_bytes);
  s.in.clear();
  s.in_front = s.in_bytes = 0;
  FlushLocked();
  if (owns_conn) {
    // The peer gets every byte and the FIN before the connection closes.
    linger_ = true;
    linger_until_ = Now() + kLinger;
    // Closes right away if everything is already acknowledged. Otherwise EndBatch tries again
    // after later packets, and OnExpiry gives up after kLinger.
    FinishLingerLocked();
  }
  UpdateExpiryLocked();
  return base::Ok();
}

void Connection::Wake() {
  // The deadline was stored without the mutex. Taking it before notifying means a waiter has
  // either not yet read the deadline or is already asleep, so the wake cannot be lost between the
  // two.
  std::unique_lock lock(mu_);
  cv_.notify_all();
}

void streamConn::SetReadDeadline(base::net::TimePoint t) {
  s_->read_deadline = DeadlineNs(t);
  c_->Wake();
}

void streamConn::SetWriteDeadline(base::net::TimePoint t) {
  s_->write_deadline = DeadlineNs(t);
  c_->Wake();
}

}  // namespace kestrune::qtransport::detail
