#pragma once
// The sync protocol's messages: one bencoded dictionary per extended message
// of the "lirso_sync" extension, typed by its "t". Here are the library
// infohash both sides derive, the reading rule for keys, the hellos, the
// facts every hello announces and the operation frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/bencode/bencode.h"
#include "engine/ops/ops.h"
#include "engine/sync/identity.h"

namespace kestrune::sync {

// The extension every sync message travels in, announced with this local id.
inline constexpr std::string_view kExtName = "lirso_sync";
inline constexpr int kLocalExtID = 1;

// Reverse channels: the serving side's opening and keepalive, the hub's
// requests and the streamed answers' kinds.
inline constexpr std::string_view kMsgReverseOpen = "reverse-open";
inline constexpr std::string_view kMsgKeepalive = "keepalive";
inline constexpr std::string_view kMsgPing = "ping";
inline constexpr std::string_view kMsgEstimate = "estimate";
inline constexpr std::string_view kMsgQuery = "query";
inline constexpr std::string_view kMsgBlobs = "blobs";
inline constexpr std::string_view kMsgBlob = "blob";
inline constexpr std::string_view kMsgQueryPart = "query-part";
inline constexpr std::string_view kMsgQueryResult = "query-result";
inline constexpr std::string_view kMsgBlobPart = "blob-part";
inline constexpr std::string_view kMsgBlobResult = "blob-result";

// Operation frames of more JSON than this are gzipped for peers that accept it.
inline constexpr std::size_t kGzipOver = 1024;
// The estimated JSON of one batch of operations stays within this.
inline constexpr std::size_t kBatchLimit = 8388608;
// A received gzipped operation list is decompressed up to this many bytes.
inline constexpr std::size_t kOpsGunzipLimit = 1073741824;

// The first 20 bytes of SHA-256 over "lirso-library:" and the library name.
std::string LibraryInfohash(std::string_view library);

// The reading rule: an integer key that is absent or not an integer reads as
// def (0 unless named otherwise); a text key absent or not a byte string as "".
std::int64_t IntKey(const bencode::Dict& d, std::string_view key, std::int64_t def = 0);
std::string TextKey(const bencode::Dict& d, std::string_view key);
// The message type: "t" when it is a byte string, else "".
inline std::string TypeOf(const bencode::Dict& d) { return TextKey(d, "t"); }

// Facts that every hello of this process announces. Only the join sets any,
// once, before any round; the QUIC port count is fixed at 1.
struct Announced {
  std::string Version{};   // "ver" when the sender's Identity has none
  std::int64_t DhtPort = 0;
  std::string Addr{};      // advertised address
  std::int64_t AddrPort = 0;
  std::int64_t ListenPort = 0;  // "lport", client hellos only
  std::string QuicHost{};
  std::int64_t QuicPort = 0;
  std::int64_t QuicPub = 0;
  std::function<std::string()> Res{};  // the resources summary; none gives ""
};
inline constexpr std::int64_t kQuicN = 1;

// The facts in force: empty until Announce.
const Announced& AnnouncedFacts();
// Sets the facts for the rest of the process; only the first call counts
// ("announced facts are already set" after it), so readers need no lock.
base::Result<void> Announce(Announced facts);

// The peer server's hello: port is the sync port it listens on, xfer_port
// its transfer port, tls whether it answers the secure wire.
bencode::Dict ServerHello(const Identity& id, int port, int xfer_port, bool tls);
// The replication client's hello.
bencode::Dict ClientHello(const Identity& id);

// What a hello said, as the hello hook receives it. Host and ProvenID come
// from the connection, not from the hello.
struct HelloInfo {
  std::string NodeID;  // "node"
  std::string Name;    // "name"
  std::string Host;    // the host part of the remote address
  std::string Version; // "ver"
  std::int64_t Port = 0;      // "port"
  std::int64_t XferPort = 0;  // "xp"
  std::int64_t Tls = -1;      // "tls", -1 when absent
  std::int64_t Kh = -1;       // "kh", -1 when absent
  std::int64_t DhtPort = 0;   // "dht"
  std::string Addr;           // "addr"
  std::int64_t AddrPort = 0;  // "aport"
  std::int64_t ListenPort = 0;  // "lport"
  std::string Invite;         // "inv"
  std::string QuicHost;       // "qhost"
  std::int64_t QuicPort = 0;  // "qport"
  std::int64_t QuicPub = 0;   // "qpub"
  std::int64_t QuicN = 0;     // "qn"
  std::string Res;            // "res"
  // The node id the connection proved on the secure wire; empty on plain
  // and MSE connections.
  std::string ProvenID;
};

// Reads a hello; remote is the connection's remote address text.
HelloInfo ReadHello(const bencode::Dict& hello, std::string_view remote, std::string proven_id);

// The frame of an operation list's JSON: "z" with its gzip when the peer
// accepts gzip and the JSON is longer than kGzipOver, else "ops" with the text.
base::Result<bencode::Dict> opsFrame(std::string_view list_json, bool peer_gzip);
// The operation list JSON of a received frame: "z" decompressed up to
// kOpsGunzipLimit when it is a non-empty byte string, else "ops", else "".
base::Result<std::string> opsBody(const bencode::Dict& frame);

// gzip at the fastest level.
base::Result<std::string> gzipBytes(std::string_view data);
// At most limit bytes of the decompressed stream; reaching the limit is no failure.
base::Result<std::string> gunzipBytes(std::string_view gz, std::size_t limit);

// The size rule of a batch, one encoded operation at a time: an operation
// joins while the estimated JSON stays within limit, and the first joins
// alone when it is larger; after the first one turned away, none joins.
class BatchFit {
 public:
  explicit BatchFit(std::size_t limit = kBatchLimit) : limit_(limit) {}
  bool Joins(std::string_view encoded);

 private:
  std::size_t limit_;
  std::size_t size_ = 2;  // the brackets
  std::size_t count_ = 0;
  bool closed_ = false;
};

// The first operations whose estimated JSON stays within limit (the first
// alone when it is larger), and whether any were held back.
std::pair<std::vector<ops::Op>, bool> batchOps(std::span<const ops::Op> list, std::size_t limit = kBatchLimit);
// The same batch as the JSON list that carries it, each operation encoded once.
struct OpsBatch {
  std::size_t Count = 0;
  bool More = false;
  std::string JSON;  // ops::EncodeList of the first Count operations
};
OpsBatch batchOpsJSON(std::span<const ops::Op> list, std::size_t limit = kBatchLimit);

// Builds that batch as the operations come (a paged read's fits), each
// encoded once.
class OpsBatchWriter {
 public:
  explicit OpsBatchWriter(std::size_t limit = kBatchLimit) : fit_(limit) { b_.JSON = "["; }
  // Whether op joins the batch; it is appended when it does.
  bool Add(const ops::Op& op);
  // The batch, More when fewer than total operations joined.
  OpsBatch Finish(std::size_t total);

 private:
  BatchFit fit_;
  OpsBatch b_;
};

// A version vector as JSON text ("null" reads as empty) and back.
base::Result<ops::VersionVector> parseVector(std::string_view text);
base::Result<std::string> encodeVector(const ops::VersionVector& v);

// Whether version text v is at least major.minor; texts that do not read as
// a version ("", "dev", one number) count as new enough.
bool versionAtLeast(std::string_view v, std::int64_t major, std::int64_t minor);
// Whether the sender of a hello may be asked for "shape" and "snapshot".
bool helloCanShape(const bencode::Dict& hello);

}  // namespace kestrune::sync
