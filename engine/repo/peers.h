#pragma once
// Known peers and their addresses: what each node of the library announced
// when it was last met, and every address it was reached or heard of at with
// the outcome of dialling it. Both tables are this node's own and never
// replicate. PeerBook reads and writes them, with the digests of the blob
// lists the peers reported (peers.cpp, inventory.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/replica_caches.h"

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

class Repo;

// The known peers of a store and the blobs they hold. Owned by the store
// (Repo::Peers); safe to use from several tasks at once.
class PeerBook {
 public:
  PeerBook(const PeerBook&) = delete;
  PeerBook& operator=(const PeerBook&) = delete;

  // Records a peer's announced address and facts, seen now; unannounced facts
  // keep the stored ones, and a peer without a node id is refused.
  base::Result<void> RememberPeer(const PeerInfo& p);
  // The known peers, most recently seen first; a limit below 1 lists all.
  base::Result<std::vector<PeerInfo>> KnownPeers(int limit);
  // The known peer with this node id, or none.
  base::Result<std::optional<PeerInfo>> KnownPeer(std::string_view node_id);
  // Records an address not yet known; nothing for an empty node id or host or
  // a port below 1.
  base::Result<void> AddPeerAddr(std::string_view node_id, std::string_view host, int port,
                                 std::string_view learned_from);
  // A successful dial: the address becomes the peer's, its failures cleared.
  void MarkAddrOK(std::string_view node_id, std::string_view host, int port);
  // A failed dial of the address, counted.
  void MarkAddrFail(std::string_view node_id, std::string_view host, int port);
  // The node's addresses in the order to dial them; empty when unreadable.
  std::vector<PeerAddr> PeerAddrs(std::string_view node_id);
  // Takes the blobs a node reports as the new truth for it, writing only the
  // difference; an unchanged report (by digest) costs no catalogue work.
  base::Result<void> StorePeerBlobs(std::string_view node_id, std::span<const std::string> hashes);
  // The digest of the list last stored for the node since open; empty when none.
  std::string PeerBlobDigest(std::string_view node_id);

 private:
  friend class Repo;
  explicit PeerBook(Repo& repo) : repo_(repo) {}

  Repo& repo_;
  PeerDigests digests_;
};

}  // namespace kestrune::repo
