#pragma once
// One channel's in-memory state: the outbox messages not yet settled, the
// newest messages accepted into the inbox, and the highest sequence number
// accepted from each sender.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/channel/message.h"

namespace kestrune::channel {

// How many accepted messages the ring keeps.
inline constexpr std::size_t kRingSize = 512;

class hot {
 public:
  explicit hot(std::int64_t rseq = 0) : ringFrom_(rseq) {}

  std::vector<Message>& pending() { return pending_; }
  const std::vector<Message>& pending() const { return pending_; }
  // The pending messages to one recipient above a sequence number, in order.
  std::vector<Message> pendingFor(const std::string& to, std::int64_t after) const;
  // Removes the pending messages the test selects, keeping the others in
  // order; their ids.
  std::vector<std::string> settle(const std::function<bool(const Message&)>& test);

  // Appends accepted messages; past kRingSize the oldest drop out and
  // ringFrom rises to the newest of them.
  void append(const std::vector<Message>& accepted);
  // Every accepted message above this receive number is in the ring.
  std::int64_t ringFrom() const { return ringFrom_; }
  // The ring's messages above after, at most limit; only meaningful when
  // after >= ringFrom().
  std::vector<Message> recent(std::int64_t after, std::size_t limit) const;

  // sender -> highest sequence number accepted from it on this channel.
  std::map<std::string, std::int64_t>& seen() { return seen_; }

 private:
  std::vector<Message> pending_;
  std::deque<Message> ring_;
  std::int64_t ringFrom_ = 0;
  std::map<std::string, std::int64_t> seen_;
};

}  // namespace kestrune::channel
