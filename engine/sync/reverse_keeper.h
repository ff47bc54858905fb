#pragma once
// The reverse keeper: on the side of a node that dials out, it turns a
// server's "revwant" into a reverse channel kept open to that server, and
// drops the channel once the server says it can dial this node.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "engine/sync/identity.h"
#include "engine/sync/reverse.h"
#include "engine/sync/round.h"

namespace kestrune::sync {

// The channels kept at once when the keeper names no cap of its own.
inline constexpr int kReverseKeeperCap = 32;

struct ReverseKeeperOptions {
  std::string Library;  // of the channels it opens
  sync::Identity ID;    // what this node announces on them
  // This node's keys for the secure wire; ExpectNodeID is not read, as each
  // target names its own hub.
  SecCfg Sec;
  ReverseHandler Handler;  // serves the requests arriving on its channels
  base::Logf Log;
  int Max = 0;  // most channels kept at once; below 1 means kReverseKeeperCap
  std::shared_ptr<base::Clock> Clock;  // the channels' keepalives and back-off; the system's when null
};

class ReverseKeeper {
 public:
  explicit ReverseKeeper(ReverseKeeperOptions opts);
  // Ends every channel and waits for their tasks.
  ~ReverseKeeper();
  ReverseKeeper(const ReverseKeeper&) = delete;
  ReverseKeeper& operator=(const ReverseKeeper&) = delete;

  // Keeps a channel to host:port, one task per target; a second Want only
  // pins it when pinned. Beyond the cap only a pinned target is taken.
  // hub_id, when given, is the node the channel's secure wire must reach.
  void Want(const std::string& host, int port, bool pinned, const std::string& hub_id = "");
  // Drops the channel to host:port unless it is pinned.
  void Unwant(const std::string& host, int port);
  // A round's "revwant": 1 wants a channel (unpinned), 0 drops it, anything
  // else (-1 for none) changes nothing.
  void Apply(const std::string& host, int port, std::int64_t want, const std::string& hub_id = "");
  // The targets as host:port, sorted, " (pinned)" after a pinned one.
  std::vector<std::string> Targets();

 private:
  struct revTarget {
    base::Context::CancelFunc stop;
    bool pinned = false;
    std::shared_ptr<std::atomic<bool>> ended;  // set by the task as it returns
    std::jthread task;
  };

  // A target whose task keeps a channel to host:port.
  revTarget start(const std::string& host, int port, bool pinned, const std::string& hub_id);
  // Joins the tasks of dropped targets that have ended.
  void reap();

  const ReverseKeeperOptions opts_;
  const int max_;

  std::mutex mu_;  // guards on_ and dropped_
  std::map<std::string, revTarget> on_;
  // Tasks of dropped targets, stopped but maybe still ending (a dial in
  // flight), so that Unwant does not wait for them.
  std::vector<revTarget> dropped_;
};

}  // namespace kestrune::sync
