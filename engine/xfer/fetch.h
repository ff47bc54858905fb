#pragma once
// Fetching a blob the catalogue knows from the nodes that hold it, over the
// BitTorrent wire their peer servers seed: a one-piece blob whole from one
// holder and checked against its root; a larger one by a swarm of streams
// that check each piece against the stored piece layer and keep what they
// verified in the blob's partial file, so a later fetch resumes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
struct PeerInfo;
}  // namespace kestrune::repo

namespace kestrune::xfer {

// Secure-wire settings of a dialling side: this node's Ed25519 seed and
// public key, and the node id the holder must prove.
struct SecCfg {
  std::string PrivSeed{};
  std::string Pub{};
  std::string ExpectNodeID{};
};

// One holder to fetch from.
struct Endpoint {
  std::string Host{};
  int Port = 0;
  std::optional<SecCfg> Sec{};  // set: the secure wire before the BitTorrent handshake
  // "host:port", a host holding a colon in square brackets.
  std::string String() const;
};

// The settings for dialling peer: none when LIRSO_WIRE_TLS is "0", when the
// peer is not known to speak the secure wire, or when the store's keys are
// not hexadecimal.
std::optional<SecCfg> SecFor(const repo::Repo& r, const repo::PeerInfo& peer);
// SecFor of the first known peer with that id; none when there is none.
std::optional<SecCfg> SecForNodeID(repo::Repo& r, const std::string& node_id);

// Fetches a one-piece blob from one holder within timeout and adopts it once
// its root matches; nothing is kept on a failure.
base::Result<void> WireFetchEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& from,
                                     std::chrono::nanoseconds timeout);
// Sees (pieces held, pieces in all) after each piece a swarm verified; called
// from the swarm's streams, one at a time or several at once.
using SwarmProgress = std::function<void(std::int64_t held, std::int64_t total)>;

// Fetches the blob from the holders: a one-piece blob from each in turn, a
// larger one by a swarm that resumes from the verified pieces of earlier tries.
// A holder that fails a stream, or sends a piece that does not verify, is out
// of the fetch and its streams go on at the others; a failed fetch names each
// holder with why it failed.
base::Result<void> WireFetchSwarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& from,
                                  std::chrono::nanoseconds timeout, const SwarmProgress& progress = {});

// Streams a swarm starts at most: LIRSO_FETCH_STREAMS, read once, else 8.
int FetchStreams();

}  // namespace kestrune::xfer
