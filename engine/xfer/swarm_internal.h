#pragma once
// The swarm's schedule and its one-piece exchange, for its tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "engine/wire/wire.h"

namespace kestrune::xfer::detail {

// The shared schedule of one swarm fetch.
class pieceQueue {
 public:
  // missing in ascending order.
  explicit pieceQueue(std::vector<std::int64_t> missing)
      : pending_(std::move(missing)), left_(static_cast<std::int64_t>(pending_.size())) {}
  // The highest pending piece, a given-back one first; in the end game an
  // unfinished piece held by the fewest streams; none when nothing is left.
  std::optional<std::int64_t> next();
  // A stream no longer fetches the piece.
  void giveBack(std::int64_t piece);
  // True for the first completion of the piece only.
  bool complete(std::int64_t piece);

 private:
  std::mutex mu_;  // guards the rest
  std::vector<std::int64_t> pending_;
  std::map<std::int64_t, int> inflight_;
  std::set<std::int64_t> done_;
  std::int64_t left_;
};

// Fetches one piece of size bytes into buf[0, size) over a connection that
// has sent interested; unchoked tells and keeps whether the peer unchoked.
base::Result<void> fetchOnePiece(wire::Conn& w, base::net::Conn& c, std::int64_t piece, std::int64_t size,
                                 std::string& buf, bool& unchoked, std::chrono::nanoseconds timeout,
                                 const std::atomic<bool>& abandoned);

}  // namespace kestrune::xfer::detail
