#pragma once
// The reach-back prober: after each hello the peer server tries to dial the
// greeting node back, and keeps a verdict per node id (dialable or not) that
// it tells the node in "revwant", so that a node nobody can dial keeps a
// reverse channel open instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/sync/messages.h"

namespace kestrune::sync {

// A verdict is renewed at a hello once older than this: soon for a node
// found not dialable, later for one found dialable.
inline constexpr std::chrono::minutes kNotDialableWindow{2};
inline constexpr std::chrono::minutes kDialableWindow{10};
// How long one probe's dial may take.
inline constexpr std::chrono::seconds kProbeDial{4};
// Node ids the prober remembers; beyond them the oldest verdict goes first.
inline constexpr std::size_t kReachbackNodes = 4096;

struct ReachbackOptions {
  // A local, trusted source of a node's dial-back address; a host of "" or
  // a port below 1 gives none.
  std::function<std::pair<std::string, int>(const std::string& node_id)> Address;
  // The dial of a probe; none opens a TCP connection and closes it at once.
  std::function<base::Result<void>(const std::string& host, int port, std::chrono::nanoseconds timeout)> Dial;
  base::Logf Log;
  std::shared_ptr<base::Clock> Clock;  // times the verdicts; the system's when null
  std::size_t MaxNodes = kReachbackNodes;
};

class Reachback {
 public:
  explicit Reachback(ReachbackOptions opts = {});
  // Waits for the probes still dialling.
  ~Reachback();
  Reachback(const Reachback&) = delete;
  Reachback& operator=(const Reachback&) = delete;

  // Takes note of a hello: a node with no address to dial back gets the
  // verdict not dialable at once; a new or changed address, or a verdict
  // past its window, starts a probe in the background.
  void Note(const HelloInfo& h);
  // Whether the node needs a reverse channel (it was found not dialable);
  // nullopt while there is no verdict for it.
  std::optional<bool> WantsReverse(const std::string& node_id);
  // Every node with a verdict, true for dialable.
  std::map<std::string, bool> Verdicts();

 private:
  struct reachState {
    std::string host;
    int port = 0;
    bool known = false;    // a verdict exists
    bool ok = false;       // the verdict: dialable
    base::Time at{};       // when it was reached
    bool probing = false;  // a probe is running
  };
  struct addr {
    std::string host;
    int port = 0;
  };

  // The dial-back address of a hello: only ever the host the hello came
  // from, unless the trusted Address hook names one.
  std::optional<addr> candidate(const HelloInfo& h);
  // Dials host:port and records the verdict for node_id.
  void probe(const std::string& node_id, const std::string& host, int port);
  base::Result<void> dial(const std::string& host, int port);
  // The state of node_id, made when absent; null when the map is full of
  // probes still running.
  reachState* stateFor(const std::string& node_id);
  void startProbe(const std::string& node_id, const std::string& host, int port);
  void reapProbes();

  const ReachbackOptions opts_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Logf log_;

  std::mutex mu_;  // guards v_
  std::map<std::string, reachState> v_;

  std::mutex probes_mu_;  // guards probes_, finished_, next_probe_
  std::map<std::uint64_t, std::jthread> probes_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_probe_ = 0;
};

}  // namespace kestrune::sync
