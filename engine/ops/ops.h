#pragma once
// Operations: every change to a library's catalogue is a small JSON body of a
// named type, stamped with its author's node id, the author's sequence number
// and time, and signed with the author's Ed25519 key. Operations are what
// nodes replicate; every node derives the same catalogue from the same set.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::ops {

// The first line of every signed message: fixed, the same on every node.
inline constexpr std::string_view kSignatureTag = "lirsoop1";

struct Op {
  std::string NodeID;    // node_id: the author, 64 lower-case hex digits
  std::int64_t Seq = 0;  // seq: 1 for the author's first operation, then one more each
  std::int64_t TS = 0;   // ts: ms since the Unix epoch, strictly increasing per author
  std::string Type;      // type
  std::string Body;      // body: JSON text exactly as signed
  std::string Sig;       // sig: 64-byte Ed25519 signature, lower-case hex
  std::string Pubkey;    // pubkey: the author's 32-byte public key, lower-case hex

  bool operator==(const Op&) const = default;
};

// Node id to the highest sequence number held from it; an absent id counts as 0.
using VersionVector = std::map<std::string, std::int64_t, std::less<>>;

// The bytes that are signed: the tag, node id, sequence, time, type and body,
// joined by single line feeds with none at the end. The body is unchanged, line
// feeds included.
std::string SignedMessage(std::string_view node_id, std::int64_t seq, std::int64_t ts,
                          std::string_view type, std::string_view body);
std::string SignedMessage(const Op& op);

// Sets op.Sig to the signature of op's signed message with the 32-byte seed.
base::Result<void> Sign(Op& op, std::string_view seed);

// Whether op is authentic: Pubkey is 32 bytes of hex whose fingerprint is
// exactly NodeID, and Sig is a valid signature of the signed message. Type,
// body and time are not examined.
bool Valid(const Op& op);

// Valid of every operation of a list, worked out on several threads while the
// caller walks the list: the threads take the list in order, a chunk at a
// time, so an in-order reader rarely waits. A list of one chunk, or one no
// thread could be started for, is checked at construction on the calling
// thread. The list must outlive the checker.
class ParallelValid {
 public:
  // threads 0: one a core.
  explicit ParallelValid(std::span<const Op> list, unsigned threads = 0);
  ~ParallelValid();  // waits for the threads
  ParallelValid(const ParallelValid&) = delete;
  ParallelValid& operator=(const ParallelValid&) = delete;

  // Valid(list[i]), waiting until it is known.
  bool operator[](std::size_t i) const;
  // Whether Valid(list[i]) is known yet, without waiting.
  bool Known(std::size_t i) const;
  // How many operations of the whole list are not valid; waits for all.
  std::size_t InvalidCount() const;

 private:
  static constexpr std::size_t kChunk = 64;
  void Work();

  std::span<const Op> list_;
  std::unique_ptr<bool[]> valid_;
  std::unique_ptr<std::atomic<bool>[]> done_;  // one a chunk
  std::atomic<std::size_t> next_{0};           // the next chunk to take
  std::vector<std::jthread> threads_;
};

// The JSON form that the replication protocol carries: keys node_id, seq, ts,
// type, body, sig, pubkey in that order.
nlohmann::ordered_json ToJSON(const Op& op);
// Reads the JSON form. Absent or null keys read as empty or 0; a key of the
// wrong type, or a seq or ts that is not an integer within 64 bits, fails.
base::Result<Op> FromJSON(const nlohmann::json& v);

// The JSON form as compact text, byte for byte as GoJSON writes ToJSON(op).
std::string EncodeOp(const Op& op);
// A list of operations as one compact JSON array, and back. A text that is not
// an array of operations fails.
base::Result<std::string> EncodeList(std::span<const Op> list);
base::Result<std::vector<Op>> ParseList(std::string_view text);
// The operations of such a list handed to each, one at a time in order,
// without ever holding the list as a tree: how many were read, or the
// failure ParseList gives (each has then seen the operations before it).
base::Result<std::size_t> ForEachInList(std::string_view text, const std::function<void(Op&&)>& each);

}  // namespace kestrune::ops
