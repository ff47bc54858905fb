#pragma once
// The peer server: a node's door for peers on its sync port. Each accepted
// connection is told apart by its first 20 bytes (secure wire, plain
// BitTorrent handshake or Message Stream Encryption); a handshake naming the
// library infohash starts a sync session, any other is for seeding.
//
// The owner builds it from its options and hooks, then calls Listen, runs
// Serve on a task of its own, and ends with Shutdown (or Close, which stops
// only new connections).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/identity.h"
#include "engine/sync/intro.h"
#include "engine/sync/messages.h"
#include "engine/sync/push.h"
#include "engine/sync/replica.h"
#include "engine/sync/requests.h"
#include "engine/sync/seed.h"

namespace kestrune::wire {
class Conn;
}

namespace kestrune::sync {

class Reachback;
class ReverseHub;
class Subs;

// Every log line of the server starts with this.
inline constexpr std::string_view kLogPrefix = "peer server: ";

// A source of accepted connections: the server's TCP listener, or one that an
// access guard put around it.
class ConnListener {
 public:
  virtual ~ConnListener() = default;
  // The next connection; fails once Close is called.
  virtual base::Result<std::unique_ptr<base::net::Conn>> Accept() = 0;
  virtual base::Result<void> Close() = 0;
  virtual int Port() const = 0;
};

// A connection guard: admission by address and by named node id, before
// the server's own Admission of a session. The node builds none.
class AccessGuard {
 public:
  struct Admission {
    std::function<void()> Release;  // called when the admitted connection ends
    bool Allowed = false;
    std::string Reason;
  };
  struct Verdict {
    bool Allowed = false;
    std::string Reason;
  };
  virtual ~AccessGuard() = default;
  // Whether a connection from remote may go on; used by the guard's listener
  // and by QUIC endpoints.
  virtual Admission Admit(const std::string& remote) = 0;
  // A listener that admits only what the guard allows.
  virtual std::unique_ptr<ConnListener> Listener(std::unique_ptr<ConnListener> ln) = 0;
  // Whether a hello from this node id may go on.
  virtual Verdict NodeOK(const std::string& node_id) = 0;
};

// A QUIC endpoint that hands accepted streams to a handler, as ServeQUIC takes it.
class QUICAccepter {
 public:
  using Handler = std::function<void(std::unique_ptr<base::net::Conn>)>;
  virtual ~QUICAccepter() = default;
  // Calls handler with every accepted stream until serving ends; its failure.
  virtual base::Result<void> Serve(const base::Context& ctx, Handler handler) = 0;
};
// An endpoint that can also admit or refuse peers before their streams are served.
class QUICAdmitter {
 public:
  using AdmitFunc = std::function<AccessGuard::Admission(const std::string& remote)>;
  virtual ~QUICAdmitter() = default;
  virtual void SetAdmit(AdmitFunc admit) = 0;
};

// The sync time-out d: LIRSO_SYNC_TIMEOUT in seconds when a whole number
// above 0 (spaces trimmed), else 60; read on every call.
std::chrono::seconds serverDeadline();

// What a channel handler gives: its text (acknowledgement or messages) and a
// refusal, empty when served.
struct ChanAnswer {
  std::string Text;
  std::string Refusal;
};

// How far a sync session is served, ordered from least to most.
enum class Standing {
  kRefused,  // nothing: the connection is closed
  kGuest,    // reading the library (vector, have, shape, snapshot); its operations passed over
  kMember,   // every request, and its operations ingested
};
// What Admission decided of a session.
struct Admitted {
  Standing As = Standing::kRefused;
  std::string Reason;    // why it was refused
  bool Invited = false;  // a member from now on by the invitation its hello carried
};

// What a server is and how it treats connections; fixed at construction.
struct ServerOptions {
  std::string Library;       // gives the library infohash
  sync::Identity Identity;   // what the hello says of this node
  int Port = 0;              // 0 lets the system choose
  int XferPort = 0;
  std::string PrivSeed;      // 32-byte Ed25519 seed; empty refuses the secure wire
  std::string Pub;           // 32-byte Ed25519 public key
  // Whether the hello tells peers to use the secure wire. Off, a secure
  // opening from a peer that already knows this node as secure is still
  // answered, but a peer that meets it plain stays plain.
  bool AdvertiseSecure = true;
  base::Logf Log;
  // How long an interested peer waits for a seed slot before it is left
  // choked; tests shorten it.
  std::chrono::nanoseconds SeedSlotWait = kSeedSlotWait;
  // Connections served at once, and MSE handshakes in flight; beyond them a
  // new connection is closed at once.
  int MaxConns = 256;
  int MaxHandshakes = 32;
  // Connections from one source (the host of the remote address, loopback
  // too) served at once; beyond them a new one from there is closed at once.
  int MaxConnsPerSource = 64;
  // How long a new connection may take over its opening, up to and with its
  // BitTorrent handshake (the MSE handshake has its own 30 s); tests shorten it.
  std::chrono::nanoseconds OpeningWithin = std::chrono::seconds(10);
  // The bytes of operations ingested at a time from a peer's list larger
  // than four of them; tests lower it.
  std::size_t IngestBatch = kBatchLimit;
};

// What the server asks of its owner. They are called from many connection
// tasks at once; each absent one has the default its line states.
struct ServerHooks {
  std::shared_ptr<AccessGuard> Access;  // none admits every address and node id
  // Who a sync session serves: decided at each hello, or, before any, at the
  // first request from what the secure wire proved alone (the hello's NodeID
  // is then the proven id). None serves every peer as a member.
  std::function<Admitted(const HelloInfo&)> Admission;
  // Seeding and MSE by address; none allows every address.
  std::function<bool(const std::string& remote)> SeedAllowed;
  std::function<bool(const std::string& node_id)> SeedAllowedID;  // seeding a proven node
  std::function<void(const std::string& remote)> Vouch;  // a secured peer SeedAllowedID accepts
  std::function<std::vector<std::string>()> Blobs;  // this node's blob list; none sends an empty one
  std::function<std::string()> BlobsDigest;         // its digest
  std::function<void(const HelloInfo&)> OnHello;
  // Further "nodes" of the shape answer; none leaves out "nodes" and "library".
  std::function<bencode::List()> Nodes;
  std::function<bencode::List()> Pipelines;
  std::function<bencode::List()> Notebooks;
  std::function<bencode::List()> Stores;
  // Requests beyond replication; each absent one is refused in its answer.
  // A pushed blob fetched from the pusher's host at the port it names;
  // proven is the node id the secure wire proved, empty on a plain session.
  std::function<base::Result<void>(const std::string& hash, const std::string& host, int port,
                                   const std::string& proven)>
      OnPull;
  // A pushed blob taken over the connection when the pusher cannot be
  // dialled back; only used beside OnPull.
  std::function<base::Result<void>(const std::string& hash, const PartReader& next)> OnPullInline;
  // A partial query; the file it names is streamed back, then deleted.
  // proven is as for OnPull.
  std::function<std::expected<PartialResult, QueryError>(const std::string& sql, const std::vector<ViewSpec>& views,
                                                         int threads, const std::string& proven)>
      OnQuery;
  std::function<Estimate(const std::string& shape, std::int64_t n, std::int64_t budget_ms)> OnEstimate;
  std::function<std::string(const std::string& table)> OnReplicate;
  std::function<std::string()> OnUpdateNow;
  // Punches towards an introduced node, on a task of its own; without it
  // "connect" gets no answer at all. Only a session whose node id the secure
  // wire proved and KnownPeer knows reaches it: punching sends UDP toward
  // addresses the requester names.
  std::function<base::Result<void>(const Introduction& intro)> OnConnect;
  // Whether a proven node id is a known peer's; none knows no peer.
  std::function<bool(const std::string& node_id)> KnownPeer;
  // The target's addresses for a requester that wants an introduction.
  std::function<base::Result<std::vector<std::string>>(const std::string& target,
                                                       const std::vector<std::string>& addrs, std::int64_t token)>
      OnRendezvous;
  // Channel requests from a proven node; none refuses them.
  std::function<ChanAnswer(const std::string& node_id, const std::string& channel, const std::string& msgs)>
      OnChanPut;
  // May block up to wait_ms (at most 60 s).
  std::function<ChanAnswer(const std::string& node_id, const std::string& channel, std::int64_t after,
                           std::int64_t wait_ms)>
      OnChanWait;
  // Takes the reverse channels that proven nodes open; none closes them.
  std::shared_ptr<ReverseHub> Reverse;
  // Probes each hello's node for a dial-back and answers "revwant"; none
  // sends no "revwant".
  std::shared_ptr<sync::Reachback> Reachback;
  // Serves "sub" from nodes proven on the secure wire; none refuses every one.
  std::shared_ptr<sync::Subs> Subs;
  // The local blob behind a handshake's 20 infohash bytes; none ends the
  // connection unanswered.
  std::function<std::optional<SeedFile>(std::string_view infohash)> ResolveFile;
  // Peers to tell a seeded peer about.
  std::function<std::vector<PexPeer>(std::string_view infohash)> PexPeers;
};

class Server {
 public:
  // local is the local replica (none serves no replication) and must
  // outlive the server's tasks.
  Server(Peer* local, ServerOptions opts, ServerHooks hooks = {});
  // Shuts down without a deadline: no task outlives the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port Listen bound, or the one asked for before it.
  int Port() const { return port_.load(); }
  // The options it was built from.
  const ServerOptions& Options() const { return opts_; }

  // Listens on every interface at the port asked for; Port then gives the bound one.
  base::Result<void> Listen();
  // Listens on a listener bound beforehand.
  base::Result<void> Listen(std::unique_ptr<base::net::Listener> bound);
  // Accepts until the listener fails or is closed, each connection on a task
  // of its own; "sync: Serve before Listen" without a listener.
  base::Result<void> Serve();
  base::Result<void> ListenAndServe();
  // Closes the listener; connections already accepted run on.
  base::Result<void> Close();
  // Closes the listener and every open connection (waking blocked reads and
  // slot waits) and waits until their tasks have ended, or fails when the
  // deadline passes first. After it succeeds nothing touches the replica or a hook.
  base::Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Serves one connection as an accepted one, on a task of the server's.
  void Dispatch(std::unique_ptr<base::net::Conn> c);
  // Serves the streams a QUIC endpoint accepts, with the guard's Admit
  // installed first when both exist; the endpoint's failure.
  base::Result<void> ServeQUIC(const base::Context& ctx, QUICAccepter& endpoint);

 private:
  class slotPool;
  class trackedConn;
  struct session;

  void handle(std::unique_ptr<base::net::Conn> c);
  // idle is the connection's idle limit, somewhere inside stream.
  void syncSession(std::unique_ptr<base::net::Conn> stream, const std::string& proven, base::net::idleConn* idle);
  struct route;
  static const route kRoutes[];
  // Whether the session stands as high as needs, deciding its standing first
  // when no hello did; a refusal is logged and ends the connection.
  bool admitted(session& s, Standing needs);
  // Decides the session's standing from what h says; false when refused,
  // which is logged.
  bool admit(session& s, const HelloInfo& h);
  // "refused %s from %s: %s", at most once a minute for each source.
  void logRefusal(const session& s, const std::string& node, const std::string& reason);
  // Ingests the peer's operations a batch at a time; false when they do not
  // read as an operation list, or the replica fails.
  bool ingestFrame(session& s, const std::string& list_json);
  bool dispatchMessage(session& s, MsgType type, const bencode::Dict& d);
  // The handlers kRoutes names, each false when the connection ends.
  bool onHello(session& s, const bencode::Dict& d);
  bool onVector(session& s, const bencode::Dict& d);
  bool onOps(session& s, const bencode::Dict& d);
  bool onBye(session& s, const bencode::Dict& d);
  bool onShape(session& s, const bencode::Dict& d);
  bool onSnapshot(session& s, const bencode::Dict& d);
  bool onRecall(session& s, const bencode::Dict& d);
  bool onDocFind(session& s, const bencode::Dict& d);
  bool onSub(session& s, const bencode::Dict& d);
  bool onChan(session& s, const bencode::Dict& d);
  // Hands the connection to the hub once its node proved the id it names;
  // returns when the channel ends.
  bool onReverseOpen(session& s, const bencode::Dict& d);
  // The request branches, in their own sources.
  struct branchConn;
  template <bool (Server::*Serve)(branchConn& b, const bencode::Dict& d)>
  bool onRequest(session& s, const bencode::Dict& d);
  bool servePull(branchConn& b, const bencode::Dict& d);
  bool serveQuery(branchConn& b, const bencode::Dict& d);
  bool serveEstimate(branchConn& b, const bencode::Dict& d);
  bool serveReplicate(branchConn& b, const bencode::Dict& d);
  bool serveUpdateNow(branchConn& b, const bencode::Dict& d);
  bool serveConnect(branchConn& b, const bencode::Dict& d);
  bool serveRendezvous(branchConn& b, const bencode::Dict& d);
  // The answer to a channel request from the proven node (empty when none).
  bencode::Dict chanReply(MsgType type, const bencode::Dict& d, const std::string& proven,
                          base::net::Conn& stream);
  // Hello, channel requests and bye on this node's channels infohash.
  void serveChannelsOnly(wire::Conn& w, base::net::Conn& stream, const std::string& proven);
  bool seedOK(const std::string& remote, const std::string& proven) const;
  // Serves f to the peer until the connection ends (seed.cpp).
  void seedFile(wire::Conn& w, base::net::Conn& c, std::string_view infohash, SeedFile& f);
  // False only when writing the reply failed.
  bool serveMetadata(wire::Conn& w, std::uint8_t peer_id, std::string_view info, std::string_view payload);
  bool serveHashes(wire::Conn& w, SeedFile& f, std::string_view payload);
  // Whether a peer-exchange message was written.
  bool sendPex(wire::Conn& w, std::uint8_t pex_id, std::string_view infohash, base::net::Conn& c);
  // Whether Shutdown has begun.
  bool closing();
  // Every log line of the server, with its prefix.
  base::Logf logf() const { return opts_.Log.WithPrefix(std::string(kLogPrefix)); }
  // A release procedure of a taken slot, or null when the server shut down.
  std::function<void()> acquireSyncSlot();

  void startTask(std::function<void()> fn);
  void reap();
  void track(trackedConn* c);
  void untrack(trackedConn* c);

  Peer* const local_;
  const ServerOptions opts_;
  const ServerHooks hooks_;
  std::atomic<int> port_;

  std::mutex ln_mu_;  // guards ln_
  std::unique_ptr<ConnListener> ln_;

  std::once_flag sync_slots_once_;
  std::unique_ptr<slotPool> sync_slots_;

  std::mutex conns_mu_;  // guards conns_, perSource_, closing_
  std::set<trackedConn*> conns_;
  std::map<std::string, int> perSource_;  // open connections by source host
  bool closing_ = false;

  std::mutex refusals_mu_;  // guards refusedAt_
  std::map<std::string, std::chrono::steady_clock::time_point> refusedAt_;  // last refusal logged, by source
  std::atomic<int> handshakes_{0};

  std::mutex tasks_mu_;  // guards tasks_, done_, next_task_
  std::condition_variable tasks_cv_;
  std::map<std::uint64_t, std::jthread> tasks_;
  std::vector<std::uint64_t> done_;
  std::uint64_t next_task_ = 0;
};

}  // namespace kestrune::sync
