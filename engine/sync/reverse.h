#pragma once
// Reverse channels: a node that others cannot dial (the serving side) keeps
// a secured connection open to the peer port of one that can (the hub), and
// the hub sends its requests down it, each under a request number, to be
// answered with one reply or a stream of messages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/identity.h"
#include "engine/sync/requests.h"
#include "engine/sync/round.h"

namespace kestrune::wire {
class Conn;
}

namespace kestrune::sync {

// A message that nobody takes within this long is dropped with its request.
inline constexpr std::chrono::seconds kReverseAbandon{120};
// The serving side writes a keepalive this often.
inline constexpr std::chrono::seconds kReverseKeepalive{60};
// Request tasks a serving channel runs at once.
inline constexpr int kReverseSlots = 8;

// The hub side: one channel per serving node id, each read by the task that
// adopted it; any number of requesters may use one channel at once.
class ReverseHub {
 public:
  // Lines go to log under the peer server's prefix; clock (the system's by
  // default) times the abandonment of undrained messages.
  explicit ReverseHub(base::Logf log = {}, std::shared_ptr<base::Clock> clock = nullptr);
  ~ReverseHub();
  ReverseHub(const ReverseHub&) = delete;
  ReverseHub& operator=(const ReverseHub&) = delete;

  // Serves the channel of a connection that has just sent "reverse-open",
  // writing under the peer's extension id ext, and returns when it closes.
  // A channel from the same node id is replaced. c and sock must stay
  // alive until it returns.
  void Adopt(const std::string& node_id, wire::Conn& c, base::net::Conn& sock, std::uint8_t ext);
  bool Has(const std::string& node_id);
  // Node ids with an open channel, in no particular order.
  std::vector<std::string> Peers();

  // Sends req with a fresh "id" and gives the one reply within timeout (a
  // timeout of 0 or less waits as long as the channel lasts).
  base::Result<bencode::Dict> Do(const std::string& node_id, bencode::Dict req, std::chrono::nanoseconds timeout);
  // Gives true once the stream is done; a failure ends it with that failure.
  using StreamFn = std::function<base::Result<bool>(const bencode::Dict& msg)>;
  // Sends req and hands each message of its stream to on_msg, waiting at
  // most quiet for each.
  base::Result<void> DoStream(const std::string& node_id, bencode::Dict req, std::chrono::nanoseconds quiet,
                              const StreamFn& on_msg);

  base::Result<void> PingReverse(const std::string& node_id, std::chrono::nanoseconds timeout);
  // The serving node's bid; library is not sent, as the channel belongs to one.
  base::Result<Estimate> EstimateReverse(const std::string& node_id, const std::string& library,
                                         const std::string& shape, std::int64_t n, std::int64_t budget_ms,
                                         std::chrono::nanoseconds timeout);
  // A partial query, its streamed result written to spill_path as QueryPeer
  // writes it, the member count checked as QueryPeer checks it.
  std::expected<QueryResult, QueryError> QueryReverse(const std::string& node_id, const std::string& sql,
                                                      const std::vector<ViewSpec>& views,
                                                      const std::string& spill_path, std::chrono::nanoseconds quiet,
                                                      int threads);
  // The blob hashes the serving node holds.
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& node_id, std::chrono::nanoseconds timeout);
  // The blob of hash (64 lower-case hex digits) at dest, created only once
  // its bytes hash to it; gives its size.
  base::Result<std::int64_t> FetchReverse(const std::string& node_id, const std::string& hash,
                                          const std::string& dest, std::chrono::nanoseconds quiet);

 private:
  struct pendingReq;
  struct reverseChan;

  std::shared_ptr<reverseChan> lookup(const std::string& node_id);
  // Registers p under a fresh number, which req gets as "id", and sends
  // req; the number, or the failure of a closed channel or of the write.
  base::Result<std::uint64_t> send(reverseChan& ch, bencode::Dict& req, const std::shared_ptr<pendingReq>& p);
  // Forgets request id and closes its queue, so the reader never waits on it.
  void forget(reverseChan& ch, std::uint64_t id);
  base::Result<void> write(reverseChan& ch, const bencode::Dict& d);
  // Hands a message to its request's queue, waiting up to kReverseAbandon
  // on the clock for room before the request is dropped.
  void deliver(reverseChan& ch, std::uint64_t id, const std::shared_ptr<pendingReq>& p,
               std::shared_ptr<const bencode::Dict> d);
  // Fails every waiting request and closes the connection; once only.
  void shutdown(reverseChan& ch);

  const base::Logf log_;
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;  // guards open_; taken before any channel's pmu
  std::map<std::string, std::shared_ptr<reverseChan>> open_;
};

// Sends one message of a streamed answer, the request's "id" added.
using ReverseSend = std::function<base::Result<void>(bencode::Dict msg)>;
// Answers one hub request (its "t" names it) on the serving side: the reply,
// an empty one when the answer went out through send; a failure goes back
// as the reply's "error". Called from up to kReverseSlots tasks at once.
using ReverseHandler = std::function<base::Result<bencode::Dict>(const bencode::Dict& req, const ReverseSend& send)>;

// What the serving side needs to open and keep a channel.
struct ReverseServing {
  std::string Host;  // the hub's
  int Port = 0;
  std::string Library;
  sync::Identity Identity;  // this node's; "reverse-open" names its NodeID
  SecCfg Sec;               // this node's keys; ExpectNodeID the hub's id when known
  ReverseHandler Handler;
  base::Logf Log;
  std::shared_ptr<base::Clock> Clock;  // keepalives and back-off; the system's when null
};

// Opens one channel to the hub and serves it until it fails or stop is
// done; gives the failure that ended it.
base::Error serveReverseOnce(const base::Context& stop, const ReverseServing& s);
// Keeps a channel open until stop is done, opening a new one after each
// failure once a back-off of 2 s, doubled up to 64 s, has passed.
void keepReverse(const base::Context& stop, const ReverseServing& s);

}  // namespace kestrune::sync
