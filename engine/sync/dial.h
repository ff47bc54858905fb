#pragma once
// Dialling peers: every connection the protocol opens to a host and port
// races QUIC (when this node has an endpoint and knows candidates for the
// address) against TCP, giving QUIC a short head start unless TCP recently
// won there. The dial memory keeps what rounds and invitations learnt of each
// address, and counts wins and failures for the node's status pages.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"

namespace kestrune::sync {

using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// Closes a dialled connection whichever way its exchange ends; the pointer is
// read at the end, so a wrapper that replaced it is the one closed.
struct closeOnReturn {
  std::unique_ptr<base::net::Conn>& c;
  ~closeOnReturn() {
    if (c) (void)c->Close();
  }
};

// The kind of the failure of a QUIC attempt that had nothing to try
// ("no quic transport or candidates"); it starts TCP at once and is never
// reported.
inline constexpr std::string_view kNoQUIC = "sync-no-quic";

// One kind of failed dial: the operation that dialled, the peer dialled, the
// latest failure's message and how many were counted.
struct dialStat {
  std::string Op;
  std::string Peer;
  std::string Err;
  std::int64_t N = 0;
};

// Dials a QUIC address text within the context's deadline.
class QUICDialer {
 public:
  virtual ~QUICDialer() = default;
  virtual ConnResult Dial(const base::Context& ctx, const std::string& addr) = 0;
};

// Reaches a node through a hole punch.
class PunchDialer {
 public:
  virtual ~PunchDialer() = default;
  virtual ConnResult Punch(const std::string& node_id, std::chrono::nanoseconds timeout) = 0;
};

// How a node id came to be remembered for an address: named by a peer (a
// plain hello, a link, the store's records), or proven there on the secure wire.
enum class NodeProof { kClaimed, kProven };

class Dialler {
 public:
  static constexpr std::chrono::milliseconds kHeadStart{300};
  static constexpr std::chrono::seconds kRaceMemory{600};
  static constexpr std::chrono::seconds kPunchInterval{120};

  // clock (the system's by default) dates race wins and punches.
  explicit Dialler(std::shared_ptr<base::Clock> clock = nullptr);
  // Joins the racers still finishing a decided race.
  ~Dialler();
  Dialler(const Dialler&) = delete;
  Dialler& operator=(const Dialler&) = delete;

  // Nothing when either is empty. An id proven at addr stays proven when
  // it is later only claimed there, and goes when another id is remembered.
  void RememberNode(const std::string& addr, const std::string& node_id, NodeProof proof);
  // "" when unknown.
  std::string NodeFor(const std::string& addr);
  // The id the secure wire proved at addr; "" when none was.
  std::string ProvenNodeFor(const std::string& addr);
  // Keeps the non-empty texts in order; none left forgets the address.
  void RememberQUIC(const std::string& addr, const std::vector<std::string>& candidates);
  std::vector<std::string> QUICFor(const std::string& addr);
  // Counts above 1 are kept, others forget the address.
  void RememberPorts(const std::string& addr, int count);
  // 1 when unknown.
  int PortsFor(const std::string& addr);
  // (dials won by QUIC, dials won by TCP).
  std::pair<std::int64_t, std::int64_t> TransportCounts();
  // Counts a failure of op at peer; nothing for no failure.
  void DialFailed(const std::string& op, const std::string& peer, const std::optional<base::Error>& err);
  // Every record, most frequent first.
  std::vector<dialStat> DialFailures();

  // The hooks. The join installs the QUIC one as its endpoint's dial; the
  // dialler shares its ownership, so a hook whose endpoint has closed fails
  // its dials instead of dangling. Null uninstalls.
  void SetQUICDial(std::shared_ptr<QUICDialer> d);
  void SetBulkQUICDial(std::shared_ptr<QUICDialer> d);
  void SetPunchDial(std::shared_ptr<PunchDialer> d);

  // A plain stream to host:port, QUIC raced against TCP, with the punch hook
  // as a last resort when allowed (and LIRSO_NO_PUNCH is empty), only toward
  // a node proven at the address: an id a peer merely named must not steer
  // this node's probes.
  ConnResult dial(const std::string& host, int port, std::chrono::nanoseconds timeout, bool punch_allowed);
  // dial for blob transfer, spreading QUIC dials over the peer's ports.
  ConnResult DialPeerBulk(const std::string& host, int port, std::chrono::nanoseconds timeout);
  // The race of one QUIC attempt against TCP at addr. The first connection
  // wins; any later one is closed by its racer. When both fail: TCP's failure.
  ConnResult raceDial(const std::string& addr, std::chrono::nanoseconds timeout,
                      std::function<ConnResult()> quic_attempt);
  // The QUIC candidates of a bulk dial: the next of the peer's ports in
  // turn, then the stored list.
  std::vector<std::string> bulkCandidates(const std::string& addr);
  // How long TCP waits for QUIC at addr: 0 within 600 s of a TCP win there.
  std::chrono::nanoseconds headStartFor(const std::string& addr);

  // One request and its reply over a fresh plain connection on the library's
  // infohash; the connection is closed on every path.
  base::Result<bencode::Dict> RequestOnce(const std::string& host, int port, const std::string& library,
                                          const bencode::Dict& request, std::chrono::nanoseconds timeout);

 private:
  std::function<ConnResult()> quicAttempt(std::shared_ptr<QUICDialer> hook, std::vector<std::string> candidates,
                                          std::chrono::nanoseconds timeout);
  void noteRace(const std::string& addr, bool quic_won);
  bool punchAllowed(const std::string& node_id);
  void countTransport(bool quic);
  void startRacer(std::function<void()> fn);

  const std::shared_ptr<base::Clock> clock_;

  std::mutex memMu_;  // guards nodes_, quic_, punches_
  struct nodeNote {
    std::string id;
    bool proven = false;
  };
  std::map<std::string, nodeNote> nodes_;
  std::map<std::string, std::vector<std::string>> quic_;
  std::map<std::string, base::Time> punches_;

  std::mutex portsMu_;  // guards ports_
  std::map<std::string, int> ports_;

  std::mutex raceMu_;  // guards race_
  std::map<std::string, base::Time> race_;

  std::mutex transportMu_;  // guards quicWins_, tcpWins_
  std::int64_t quicWins_ = 0, tcpWins_ = 0;

  std::mutex failMu_;  // guards failures_
  std::map<std::pair<std::string, std::string>, dialStat> failures_;

  std::atomic<std::uint64_t> bulk_{0};

  std::mutex hooksMu_;  // guards the three hooks
  std::shared_ptr<QUICDialer> quicHook_, bulkHook_;
  std::shared_ptr<PunchDialer> punchHook_;

  struct racer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as its task ends
  };
  std::mutex racersMu_;  // guards racers_
  std::vector<racer> racers_;
};

// The process's dialler: one dial memory and one installation of the hooks
// for every dial.
Dialler& dialler();

}  // namespace kestrune::sync
