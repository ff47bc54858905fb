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

// The message types, the value of every message's "t". They are written and
// compared through these names only, so a misspelt one does not compile.
//
// A replication round: hellos, vectors, the blob list, operation frames, the
// library's shape and catalogue snapshot, and the end of the conversation.
inline constexpr std::string_view kMsgHello = "hello";
inline constexpr std::string_view kMsgVector = "vector";
inline constexpr std::string_view kMsgHave = "have";
inline constexpr std::string_view kMsgOps = "ops";
inline constexpr std::string_view kMsgShape = "shape";
inline constexpr std::string_view kMsgSnapshot = "snapshot";
inline constexpr std::string_view kMsgRevWant = "revwant";
inline constexpr std::string_view kMsgBye = "bye";
// Requests this server refuses in its answer.
inline constexpr std::string_view kMsgRecall = "recall";
inline constexpr std::string_view kMsgRecallResult = "recall-result";
inline constexpr std::string_view kMsgDocFind = "docfind";
inline constexpr std::string_view kMsgDocFindResult = "docfind-result";
// A subscription: the request, its answers and the frames of its lane.
inline constexpr std::string_view kMsgSub = "sub";
inline constexpr std::string_view kMsgSubOK = "sub-ok";
inline constexpr std::string_view kMsgSubRefused = "sub-refused";
inline constexpr std::string_view kMsgPub = "pub";
// A push: the pull it asks for, the bytes streamed when the puller cannot
// dial back, and the outcome.
inline constexpr std::string_view kMsgPull = "pull";
inline constexpr std::string_view kMsgPullInline = "pull-inline";
inline constexpr std::string_view kMsgPullAbort = "pull-abort";
inline constexpr std::string_view kMsgPullDone = "pull-done";
inline constexpr std::string_view kMsgBlobEnd = "blob-end";
// One-shot requests and their answers.
inline constexpr std::string_view kMsgEstimated = "estimated";
inline constexpr std::string_view kMsgQueryProgress = "query-progress";
inline constexpr std::string_view kMsgReplicate = "replicate";
inline constexpr std::string_view kMsgReplicateResult = "replicate-result";
inline constexpr std::string_view kMsgUpdateNow = "update-now";
inline constexpr std::string_view kMsgUpdateNowResult = "update-now-result";
// Introductions: a relay's request, the introduction it sends, a failed punch.
inline constexpr std::string_view kMsgRendezvous = "rendezvous";
inline constexpr std::string_view kMsgConnect = "connect";
inline constexpr std::string_view kMsgPunchError = "punch-error";
// Channels, from a proven node.
inline constexpr std::string_view kMsgChanPut = "chan-put";
inline constexpr std::string_view kMsgChanPutResult = "chan-put-result";
inline constexpr std::string_view kMsgChanWait = "chan-wait";
inline constexpr std::string_view kMsgChanWaitResult = "chan-wait-result";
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

// The kinds of hello, each with the keys it carries beyond "t", "node" and
// "name".
enum class HelloKind {
  kServer,        // the peer server's: every announced fact, its ports, "tls" and "z"
  kClient,        // a round's: every announced fact, "tls" 1, "z", "lport" and "inv"
  kPeek,          // "port" 0, "xp" 0, "tls" 1, "ver" and "z"
  kPush,          // "port" 0
  kSession,       // a channel session's: "port" 0, "xp" 0, "kh", "tls" 1, "ver", "dht" and "res"
  kSessionShort,  // "ver"
  kChannels,      // a channels-only session's answer: "chan" 1
};
// What the peer server's hello says of it: port is the sync port it listens
// on, xfer_port its transfer port, tls whether it answers the secure wire.
struct ServerPorts {
  int Port = 0;
  int XferPort = 0;
  bool Tls = false;
};
// The hello of that kind from id; ports count only for kServer.
bencode::Dict WriteHello(HelloKind kind, const Identity& id, const ServerPorts& ports = {});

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

// Reads a hello (or the hello keys of another message); remote is the
// connection's remote address text.
HelloInfo ReadHello(const bencode::Dict& hello, std::string_view remote, std::string proven_id);

// The frame of an operation list's JSON: "z" with its gzip when the peer
// accepts gzip and the JSON is longer than kGzipOver, else "ops" with the text.
base::Result<bencode::Dict> opsFrame(std::string_view list_json, bool peer_gzip);
// The operation list JSON of a received frame: "z" decompressed up to
// kOpsGunzipLimit when it is a non-empty byte string, else "ops", else "".
base::Result<std::string> opsBody(const bencode::Dict& frame);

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
