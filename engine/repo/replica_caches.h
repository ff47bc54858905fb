#pragma once
// What a store keeps in memory for the replicas that serve it: the vector
// last computed, the list of blobs held here and the digests of the lists
// peers reported. Each is safe to use from several tasks at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ops/ops.h"

namespace kestrune::repo {

// The digest of a blob list: SHA-256, in lower-case hex, of each hash's text
// followed by a zero byte, the hashes in ascending byte order and duplicates
// kept. So two nodes with the same hashes agree whatever their order.
std::string BlobDigest(std::span<const std::string> hashes);

// The vector computed at a given height of the log, and the one last handed
// to a peer.
class VectorCache {
 public:
  // The vector computed at high, if it is the one kept; else none, and gen
  // set for the Put of the vector the caller computes.
  std::optional<ops::VersionVector> Get(std::int64_t high, std::uint64_t& gen);
  // Keeps v, computed at high, unless a Reset came after the Get that gave gen.
  void Put(const ops::VersionVector& v, std::int64_t high, std::uint64_t gen);
  // Forgets the vector, for a change that raises it without an operation.
  void Reset();

  // The vector last handed to a peer; empty when none.
  ops::VersionVector LastHanded();
  void SetLastHanded(const ops::VersionVector& v);

 private:
  std::mutex mu_;  // guards cache_, high_ and gen_
  std::optional<ops::VersionVector> cache_;
  std::int64_t high_ = 0;  // the log's height when cache_ was computed
  std::uint64_t gen_ = 0;  // raised by each reset, so a computation it overtook is not kept
  std::mutex last_mu_;     // guards last_
  ops::VersionVector last_;
};

// The live files whose blobs are held here, by row and then by arrival. The
// list is served as it is for 2 s, then topped up with the rows above the
// last one examined; every 30 s it is rebuilt whole, dropping blobs no longer
// held.
class BlobListCache {
 public:
  // A list handed out is never changed afterwards; later additions make a new one.
  using List = std::shared_ptr<const std::vector<std::string>>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a refresh of the list reads: the files rows above From, all of them
  // when Full.
  struct Refresh {
    bool Full = false;
    std::int64_t From = 0;
    std::chrono::steady_clock::time_point At{};
  };

  // The list while it is fresh; else null, and what to read in r.
  List Fresh(Refresh& r);
  // Takes a refresh's hashes still held and the highest row it examined; the list.
  List Apply(const Refresh& r, std::vector<std::string> held, std::int64_t high);
  // The list last given; null before the first.
  List Cached();
  // BlobDigest of the list (of an empty one before the first), computed once per change.
  std::string Digest();
  // Adds a blob just stored here, once the list is built.
  void Note(std::string_view hash);
  // The clock of freshness and rebuilds; tests move it.
  void SetClock(Clock c);

 private:
  std::mutex mu_;  // guards everything below; never held across a query
  std::shared_ptr<std::vector<std::string>> list_;  // null until first built
  std::set<std::string, std::less<>> set_;          // the same hashes
  std::int64_t rowid_ = 0;                          // the highest files row examined
  std::chrono::steady_clock::time_point listed_at_{}, rebuilt_at_{};
  std::string digest_;  // of list_; empty when it must be recomputed
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

// The digest of the blob list each peer reported last, since the store opened.
class PeerDigests {
 public:
  // Empty when none.
  std::string Get(std::string_view node_id);
  void Set(std::string_view node_id, std::string digest);

 private:
  std::mutex mu_;  // guards digests_
  std::map<std::string, std::string, std::less<>> digests_;  // node id → digest
};

}  // namespace kestrune::repo
