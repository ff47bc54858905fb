#pragma once
// Known peers and their addresses: what each node of the library announced
// when it was last met, and every address it was reached or heard of at with
// the outcome of dialling it. Both tables are this node's own and never
// replicate. The reads and writes are members of Repo (peers.cpp).

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::repo {

// A known_peers row. Unannounced facts hold the values given here.
struct PeerInfo {
  std::string NodeID{};
  std::string Host{};  // the sync address last dialled with success, else as first announced
  int Port = 0;
  std::string Name{};
  int XferPort = 0;    // blob transfer port
  int WireTls = -1;    // 1 speaks the secure wire, 0 does not
  int KeyHolder = -1;  // 1 holds the library key, 0 does not
  std::string Version{};
  int DhtPort = 0;
  std::string QuicHost{};
  int QuicPort = 0;
  int QuicPub = 0;            // the public port of the QUIC endpoint
  std::string Res{};          // announced resource facts
  std::int64_t LastSeen = 0;  // milliseconds since the Unix epoch
  int QuicN = 1;              // QUIC port count
};

// A peer_addrs row: one address of a known peer and how dialling it went.
struct PeerAddr {
  std::string NodeID{};
  std::string Host{};
  int Port = 0;
  std::string LearnedFrom{};  // "hello" or "dial"; empty when not recorded
  std::int64_t LastOk = 0;    // last successful dial, milliseconds
  std::int64_t LastFail = 0;  // last failed dial, milliseconds
  int Fails = 0;              // failed dials since the last success
};

// Sorts addresses into the order to dial them, keeping the order of equals:
// ever succeeded first, then the latest success, then never failed, then the
// oldest failure, then private before shared address space before the rest.
void RankAddrs(std::span<PeerAddr> addrs);

}  // namespace kestrune::repo
