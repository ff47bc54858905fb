#pragma once
// One replication round with one peer, client side: dial, optionally secure,
// open the sync conversation on the library infohash, swap hellos and
// vectors, ingest what the peer sends, send back what it lacks, say bye.
// A library that still needs a first snapshot asks a new-enough peer for its
// shape and snapshot before sending its vector.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/identity.h"
#include "engine/sync/messages.h"
#include "engine/sync/replica.h"

namespace kestrune::sync {

// What a round gives the time-out when its caller gives none above zero.
inline constexpr std::chrono::seconds kClientTimeout{15};

// The secure-wire settings of a round. An empty ExpectNodeID accepts any peer.
struct SecCfg {
  std::string PrivSeed;  // 32-byte Ed25519 seed
  std::string Pub;       // 32-byte public key
  std::string ExpectNodeID;
};

struct Result {
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  std::int64_t Rejected = 0;
  std::optional<bencode::Dict> Shape;  // the peer's shape answer without "t"
  std::int64_t SnapshotFiles = 0;
  // On a secured round the id the secure wire proved, whatever a hello says.
  std::string PeerNode;
  // The peer's hello; its defaults when none came or, on a secured round,
  // when it named another node.
  HelloInfo Hello;
  std::int64_t PeerRev = -1;  // "want" of the peer's "revwant", -1 without one
  bool Secured = false;
  std::optional<std::vector<std::string>> PeerBlobs;
  bool PeerBlobsSame = false;
  bool SentMore = false;       // operations were held back from what was sent
  bool MoreToReceive = false;  // the peer held operations back
  bool MoreKnown = false;      // the peer's ops frame said whether it did
};

// One round with the peer's sync port. The connection is closed on every
// path; operations ingested stay when a later step fails. A round without
// the secure wire sends no invite token. A timeout of zero or less is
// kClientTimeout.
base::Result<Result> SyncWithSecure(const std::string& host, int port, const std::string& library,
                                    const Identity& id, Peer& local, std::chrono::nanoseconds timeout,
                                    const std::optional<SecCfg>& sec);

// "sync-trace %8.3fs %s" on the standard error stream when LIRSO_SYNC_TRACE
// was set when the process started; else nothing.
void trace(std::string_view text);

}  // namespace kestrune::sync
