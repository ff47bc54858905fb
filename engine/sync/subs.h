#pragma once
// Subscriptions: a peer that proved its node id on the secure wire asks with
// "sub" for a live feed of the documents this node writes to chosen
// collections, and its connection becomes a lane of "pub" frames, each a
// batch of one commit's documents, optionally narrowed to one shard of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/net/net.h"

namespace kestrune::wire {
class Conn;
}

namespace kestrune::sync {

// Frames queued for a lane when the registry names no depth of its own.
inline constexpr int kSubsQueueDepth = 512;
// Documents in one "pub" frame at most.
inline constexpr std::size_t kPubFrameDocs = 1000;

// The shard of a JSON document among shards: by the KeyText of its key
// field, or of its "_id" text when key is empty; 0 for one shard or fewer,
// an empty text, or a document that is not a JSON object.
std::int64_t ShardOfDoc(std::string_view doc, const std::string& key, std::int64_t shards);

struct SubsOptions {
  // Whether node may subscribe to coll; none grants nothing. Asked at the
  // subscription and again at every Publish.
  std::function<bool(const std::string& node, const std::string& coll)> Granted;
  base::Logf Log;
  int QueueDepth = 0;  // frames queued per lane; below 1 means kSubsQueueDepth
};

// The connection a lane is served on, as the peer server holds it.
struct LaneConn {
  wire::Conn& C;
  base::net::Conn& Sock;
  std::uint8_t Ext = 0;                  // the subscriber's id for the sync extension
  base::net::idleConn* Idle = nullptr;  // the idle limit inside Sock, switched off for the lane
};

struct Published {
  std::int64_t Queued = 0;
  std::int64_t Dropped = 0;
};

class Subs {
 public:
  explicit Subs(SubsOptions opts = {});
  Subs(const Subs&) = delete;
  Subs& operator=(const Subs&) = delete;

  // Whether the grant hook allows node to subscribe to coll.
  bool Granted(const std::string& node, const std::string& coll) const;

  // Serves a lane of the granted collections to node until its connection
  // fails, a write fails or its grant is withdrawn; on the connection's own
  // task. A shard outside [0, shards) or shards below 1 is the whole feed.
  void AdoptLane(const std::string& node, LaneConn conn, std::vector<std::string> colls, std::int64_t shard,
                 std::int64_t shards, const std::string& key);
  void Adopt(const std::string& node, LaneConn conn, std::vector<std::string> colls);
  void AdoptShard(const std::string& node, LaneConn conn, std::vector<std::string> colls, std::int64_t shard,
                  std::int64_t shards);

  // Queues the documents (each one JSON text) of a commit to coll for every
  // lane of it, without waiting and without writing to any connection: a
  // full queue drops the frame, and the lane's next queued frame says how
  // many it lost. A lane whose grant was withdrawn is closed instead.
  Published Publish(const std::string& coll, const std::string& commit, const std::vector<std::string>& docs);
  // Live lanes.
  int Count();
  // Whether a live lane subscribes to coll.
  bool Wants(const std::string& coll);

 private:
  struct subscriber;
  struct laneFrames;

  const SubsOptions opts_;
  const base::Logf log_;

  std::mutex mu_;  // guards subs_; never held while queuing
  std::set<std::shared_ptr<subscriber>> subs_;
};

}  // namespace kestrune::sync
