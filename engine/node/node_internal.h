#pragma once
// What a node takes from outside it, replaceable by tests: the clock its
// loops wait on, the host name, and one replication round with a peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "engine/invite/join.h"
#include "engine/node/node.h"

namespace kestrune::node::detail {

// What one round with a peer moved, and the node id that answered.
struct RoundResult {
  std::string AnsweredBy;
  std::int64_t Sent = 0;
  std::int64_t Got = 0;
};

// One round (converge: rounds until nothing moves) with the peer at host:port.
using RoundFn = std::function<base::Result<RoundResult>(const base::Context& ctx, repo::Repo& r,
                                                        const std::string& host, int port, bool converge)>;

struct Seams {
  std::shared_ptr<base::Clock> clock{};
  std::function<base::Result<std::string>()> hostName{};
  RoundFn round{};
  invite::OpenEndpoint endpoint{};  // the join's QUIC endpoint
};

// The system's clock and host name, a round of the peer protocol, and an
// endpoint that does not open until QUIC is in the build.
Seams defaultSeams();

// Start with the seams given; an empty one takes its default.
base::Result<std::unique_ptr<Node>> startWith(Config cfg, Seams seams);

// "answered by a different node (%s… not %s…)" unless either id is empty or
// they are equal.
base::Result<void> checkAnswered(const std::string& expected, const std::string& answered);

}  // namespace kestrune::node::detail
