#pragma once
// What the distributed query leans on before and while it gives out work:
// the process's memory of peers whose transport failed lately, the partial
// slots that bound how many partials this node runs at once, and the
// refresh of what the peers hold before members are given to holders.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/repo/peers.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Now is the node's last transport failure, as the library r remembers it;
// an empty id is ignored.
void notePeerTransportFailure(repo::Repo& r, std::string_view node_id);
// Forgets the node's failure; an empty id is ignored.
void notePeerAlive(repo::Repo& r, std::string_view node_id);
// Whether the node failed at most 60 s ago; an older entry is forgotten.
bool peerRecentlyFailed(repo::Repo& r, std::string_view node_id);
// Those that did not fail lately (this node always among them) before those
// that did, each part in its order; unchanged when either part is empty.
std::vector<participant*> liveFirst(repo::Repo& r, const std::vector<participant*>& in);

// Takes one of this process's LIRSO_PARTIAL_SLOTS (read at the first call)
// places, waiting as long as it takes; calling the result gives it back.
std::function<void()> acquirePartialSlot();

// The newest time, in milliseconds, at which a blob list of the node was
// stored; 0 for none or when it cannot be read.
std::int64_t lastPossessionMs(repo::Repo& r, std::string_view node_id);
// LIRSO_REFRESH_TTL, untrimmed milliseconds from 0, else 10 s: the age of a
// peer's blob list from which it is refreshed.
std::chrono::milliseconds refreshTTL();
// LIRSO_REFRESH_WAIT, untrimmed milliseconds above 0 or exactly "0" (wait
// for all), else 1.5 s.
std::chrono::milliseconds refreshWait();

// Tasks counted in and out, waited for together.
class taskGroup {
 public:
  void Add();
  void Done();
  // Until every task added is done, or at most bound when it is above 0;
  // whether they are done.
  bool waitBounded(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  int pending_ = 0;
};

// A replication round with each peer whose blob list is stale, run side by
// side; returns once all are done or refreshWait has passed. A round still
// running then goes on and stores what it learns; the store's close waits
// for it.
void refreshPossession(const ScatterEnv& env, repo::Repo& r, const std::vector<repo::PeerInfo>& peers);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// The clock of the library's failure memory (null: the system's), for tests.
void setHealthClock(repo::Repo& r, std::shared_ptr<base::Clock> clock);

}  // namespace kestrune::lake::detail
