#pragma once
// The sync protocol's messages: one bencoded dictionary per extended message
// of the "lirso_sync" extension, typed by its "t". Here are the library
// infohash both sides derive, the reading rule for keys, the hellos, the
// facts every hello announces and the operation frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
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

namespace detail {
// Every message type's text on the wire, the value of a message's "t".
inline constexpr std::string_view kMsgWire[] = {
    "hello",
    "vector",
    "have",
    "ops",
    "shape",
    "snapshot",
    "revwant",
    "bye",
    "recall",
    "recall-result",
    "docfind",
    "docfind-result",
    "sub",
    "sub-ok",
    "sub-refused",
    "pub",
    "pull",
    "pull-inline",
    "pull-abort",
    "pull-done",
    "blob-end",
    "estimated",
    "query-progress",
    "replicate",
    "replicate-result",
    "update-now",
    "update-now-result",
    "rendezvous",
    "connect",
    "punch-error",
    "chan-put",
    "chan-put-result",
    "chan-wait",
    "chan-wait-result",
    "reverse-open",
    "keepalive",
    "ping",
    "estimate",
    "query",
    "blobs",
    "blob",
    "query-part",
    "query-result",
    "blob-part",
    "blob-result",
};
inline constexpr std::size_t kNoMsg = std::size(kMsgWire);
// Not constexpr: naming a type that is not in the list stops the compile here.
void notAMessageType();
}  // namespace detail

// A message type. One is made only from a text of detail::kMsgWire, checked
// as it compiles, and a received message's by TypeOf; types are written and
// compared through the names below, so a misspelt one does not compile.
class MsgType {
 public:
  // No type: a message whose "t" is absent or names none of them.
  constexpr MsgType() = default;
  consteval explicit MsgType(std::string_view wire) : i_(indexOf(wire)) {
    if (i_ == detail::kNoMsg) detail::notAMessageType();
  }
  // Its "t"; "" for no type.
  constexpr std::string_view Wire() const { return i_ == detail::kNoMsg ? std::string_view() : detail::kMsgWire[i_]; }
  constexpr bool operator==(const MsgType&) const = default;
  // As the value of a message's "t".
  operator bencode::Value() const { return bencode::Value(Wire()); }
  friend MsgType TypeOf(const bencode::Dict& d);

 private:
  static constexpr std::size_t indexOf(std::string_view wire) {
    for (std::size_t i = 0; i < detail::kNoMsg; ++i) {
      if (detail::kMsgWire[i] == wire) return i;
    }
    return detail::kNoMsg;
  }
  std::size_t i_ = detail::kNoMsg;
};
// For test failures.
void PrintTo(const MsgType& t, std::ostream* os);

// A replication round: hellos, vectors, the blob list, operation frames, the
// library's shape and catalogue snapshot, and the end of the conversation.
inline constexpr MsgType kMsgHello{"hello"};
inline constexpr MsgType kMsgVector{"vector"};
inline constexpr MsgType kMsgHave{"have"};
inline constexpr MsgType kMsgOps{"ops"};
inline constexpr MsgType kMsgShape{"shape"};
inline constexpr MsgType kMsgSnapshot{"snapshot"};
inline constexpr MsgType kMsgRevWant{"revwant"};
inline constexpr MsgType kMsgBye{"bye"};
// Requests this server refuses in its answer.
inline constexpr MsgType kMsgRecall{"recall"};
inline constexpr MsgType kMsgRecallResult{"recall-result"};
inline constexpr MsgType kMsgDocFind{"docfind"};
inline constexpr MsgType kMsgDocFindResult{"docfind-result"};
// A subscription: the request, its answers and the frames of its lane.
inline constexpr MsgType kMsgSub{"sub"};
inline constexpr MsgType kMsgSubOK{"sub-ok"};
inline constexpr MsgType kMsgSubRefused{"sub-refused"};
inline constexpr MsgType kMsgPub{"pub"};
// A push: the pull it asks for, the bytes streamed when the puller cannot
// dial back, and the outcome.
inline constexpr MsgType kMsgPull{"pull"};
inline constexpr MsgType kMsgPullInline{"pull-inline"};
inline constexpr MsgType kMsgPullAbort{"pull-abort"};
inline constexpr MsgType kMsgPullDone{"pull-done"};
inline constexpr MsgType kMsgBlobEnd{"blob-end"};
// One-shot requests and their answers.
inline constexpr MsgType kMsgEstimated{"estimated"};
inline constexpr MsgType kMsgQueryProgress{"query-progress"};
inline constexpr MsgType kMsgReplicate{"replicate"};
inline constexpr MsgType kMsgReplicateResult{"replicate-result"};
inline constexpr MsgType kMsgUpdateNow{"update-now"};
inline constexpr MsgType kMsgUpdateNowResult{"update-now-result"};
// Introductions: a relay's request, the introduction it sends, a failed punch.
inline constexpr MsgType kMsgRendezvous{"rendezvous"};
inline constexpr MsgType kMsgConnect{"connect"};
inline constexpr MsgType kMsgPunchError{"punch-error"};
// Channels, from a proven node.
inline constexpr MsgType kMsgChanPut{"chan-put"};
inline constexpr MsgType kMsgChanPutResult{"chan-put-result"};
inline constexpr MsgType kMsgChanWait{"chan-wait"};
inline constexpr MsgType kMsgChanWaitResult{"chan-wait-result"};
// Reverse channels: the serving side's opening and keepalive, the hub's
// requests and the streamed answers' kinds.
inline constexpr MsgType kMsgReverseOpen{"reverse-open"};
inline constexpr MsgType kMsgKeepalive{"keepalive"};
inline constexpr MsgType kMsgPing{"ping"};
inline constexpr MsgType kMsgEstimate{"estimate"};
inline constexpr MsgType kMsgQuery{"query"};
inline constexpr MsgType kMsgBlobs{"blobs"};
inline constexpr MsgType kMsgBlob{"blob"};
inline constexpr MsgType kMsgQueryPart{"query-part"};
inline constexpr MsgType kMsgQueryResult{"query-result"};
inline constexpr MsgType kMsgBlobPart{"blob-part"};
inline constexpr MsgType kMsgBlobResult{"blob-result"};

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
// The message type: "t" when it is a byte string naming one, else no type.
MsgType TypeOf(const bencode::Dict& d);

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
// The port this process's peer server listens on (0: none). A joined
// process's client hellos announce it as "lport" in place of the join's fixed
// port, since peers dial the port "lport" names.
void SetServingPort(std::int64_t port);
// Clears the serving port if it is still port.
void ClearServingPort(std::int64_t port);
// "lport" of a client hello: 0 until a join announced a listen port, then the
// serving port when there is one, else the announced port.
std::int64_t AnnouncedListenPort();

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
  // Not a hello but a reverse channel's opening, of type "reverse-open":
  // "addr", "aport", "ver" and "res".
  kReverseOpen,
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

// Reads a hello (or the hello keys of another message, as a reverse
// channel's opening); remote is the connection's remote address text.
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

// A message type formats as its "t".
template <>
struct fmt::formatter<kestrune::sync::MsgType> : fmt::formatter<std::string_view> {
  auto format(const kestrune::sync::MsgType& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Wire(), ctx);
  }
};
