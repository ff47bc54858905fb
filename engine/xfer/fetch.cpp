/*
 * Opens connections to other holders and fetches a blob of at most one piece from a single
 * endpoint. The fetch looks up the blob's record, derives the infohash from it, connects, requests
 * every block at once and collects the answers in memory. Only data whose merkle root equals the
 * blob's hash is written to the partial path and adopted by the repo. The detail functions hold
 * the steps that do not depend on this fetch: connecting, checking a record, counting pieces and
 * checking a piece layer.
 */
#include "engine/xfer/fetch.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/env.h"
#include "engine/merkle/merkle.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/repo/repo.h"
#include "engine/secure/secure.h"
#include "engine/sync/dial.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "engine/xfer/fetch_internal.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace {

using Clock = std::chrono::steady_clock;

// Caps connecting even when the caller allows the whole fetch much longer.
constexpr std::chrono::seconds kMaxConnectBudget{10};

}  // namespace

std::string Endpoint::String() const { return base::net::JoinHostPort(Host, Port); }

// Without a value, connect() leaves out the secure step. The node id comes from the peer's record
// and is what the session is asked to expect.
std::optional<SecCfg> SecFor(const repo::Repo& r, const repo::PeerInfo& peer) {
  if (base::Getenv("LIRSO_WIRE_TLS").value_or("") == "0" || peer.WireTls != 1) return std::nullopt;
  auto seed = util::FromHex(r.Config().PrivateKey);
  auto pub = util::FromHex(r.Config().PublicKey);
  if (!seed || !pub) return std::nullopt;
  return SecCfg{.PrivSeed = *seed, .Pub = *pub, .ExpectNodeID = peer.NodeID};
}

// A failed peer lookup and an unknown id both give nullopt, the same as a peer for which SecFor
// gives none.
std::optional<SecCfg> SecForNodeID(repo::Repo& r, const std::string& node_id) {
  auto peers = r.Peers().KnownPeers(0);
  if (!peers) return std::nullopt;
  for (const auto& p : *peers) {
    if (p.NodeID == node_id) return SecFor(r, p);
  }
  return std::nullopt;
}

// The variable is read once, on the first call; later changes to the environment have no effect.
int FetchStreams() {
  static const int n = static_cast<int>(base::EnvPositiveInt("LIRSO_FETCH_STREAMS", 8));
  return n;
}

namespace detail {

base::Result<std::unique_ptr<base::net::Conn>> connect(const Endpoint& e, std::chrono::nanoseconds timeout,
                                                       bool bulk, const std::string& peer_name) {
  // A timeout of zero or less gives 10s, 3s stays 3s, and 60s is cut to 10s.
  const std::chrono::nanoseconds budget =
      timeout <= std::chrono::nanoseconds::zero() ? kMaxConnectBudget : std::min<std::chrono::nanoseconds>(timeout, kMaxConnectBudget);
  // Both failure paths go through here so that the dialler hears of a failed secure session as
  // well as a failed dial.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<base::net::Conn>> {
    sync::dialler().DialFailed("fetch", peer_name, err);
    return std::unexpected(std::move(err));
  };
  auto c = bulk ? sync::dialler().DialPeerBulk(e.Host, e.Port, budget) : sync::dialler().dial(e.Host, e.Port, budget, true);
  if (!c) return fail(c.error());
  std::unique_ptr<base::net::Conn> conn = std::move(*c);
  if (e.Sec) {
    // Bounds the secure exchange, where a silent peer could otherwise hold the caller. It is
    // lifted again afterwards because the caller sets its own deadline.
    conn->SetDeadline(Clock::now() + budget);
    auto sess = secure::Client(conn, e.Sec->PrivSeed, e.Sec->Pub, e.Sec->ExpectNodeID);
    if (!sess) {
      (void)conn->Close();
      return fail(base::Error::Wrap("secure", sess.error()));
    }
    conn = std::move(sess->conn);
    conn->SetDeadline(base::net::kNoDeadline);
  }
  // Wrapped last, so the secure exchange above does not pass through the fetch limiter.
  return ratelimit::Limit(std::move(conn), ratelimit::FetchBucket(), nullptr);
}

base::Result<repo::FileRec> fetchableRecord(repo::Repo& r, std::string_view hash) {
  // Called only for its error; the path itself is not used.
  if (auto p = r.BlobPath(hash); !p) return std::unexpected(p.error());
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return std::unexpected(f.error());
  if (auto ok = merkle::CheckTransferPieceLength(f->PieceLength); !ok) return std::unexpected(ok.error());
  if (f->Length < 0) return base::Errorf("file {} has a negative length", hash.substr(0, 10));
  return f;
}

// Rounds up, so an empty file has 0 pieces. The piece length must not be zero, which
// fetchableRecord checks.
std::int64_t pieceCount(const repo::FileRec& f) { return (f.Length + f.PieceLength - 1) / f.PieceLength; }

// The size test comes first because the copy below reads 32 bytes for every piece. The leaves here
// are piece roots, so the padding is the root of a piece-sized subtree of zero hashes, not a
// single zero hash.
bool layerMatches(std::string_view layer, const repo::FileRec& f, std::string_view root) {
  const std::int64_t pieces = pieceCount(f);
  if (static_cast<std::int64_t>(layer.size()) != pieces * 32) return false;
  std::vector<merkle::Hash> leaves(static_cast<std::size_t>(pieces));
  for (std::int64_t i = 0; i < pieces; ++i) std::memcpy(leaves[i].data(), layer.data() + i * 32, 32);
  return merkle::Bytes(merkle::MerkleRoot(leaves, merkle::ZeroSubtreeRoot(f.PieceLength / merkle::kBlockSize))) == root;
}

}  // namespace detail

base::Result<void> WireFetchEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& from,
                                     std::chrono::nanoseconds timeout) {
  auto f = detail::fetchableRecord(r, hash);
  if (!f) return std::unexpected(f.error());
  if (detail::pieceCount(*f) > 1) return base::Errorf("multi-piece file: use the sidecar fetch");
  const std::string root = mustHex(hash);
  auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, root);
  if (!ih) return std::unexpected(ih.error());
  auto c = detail::connect(from, timeout, false, fmt::format("{}:{}", from.Host, from.Port));
  if (!c) return std::unexpected(c.error());
  std::unique_ptr<base::net::Conn> conn = std::move(*c);
  // Declared after conn, so it runs first and closes the connection on every return from here on.
  struct closer {
    base::net::Conn& c;
    ~closer() { (void)c.Close(); }
  } close_on_return{*conn};
  // Set once, so timeout bounds the whole exchange after connecting and not each message.
  conn->SetDeadline(Clock::now() + timeout);
  wire::Conn w(*conn);
  if (auto hs = w.Handshake(ih->substr(0, kWireInfohash), wire::FetcherPeerID()); !hs) {
    return base::Wrapf(hs.error(), "handshake");
  }
  if (auto sent = w.WriteMessage(wire::kInterested, ""); !sent) return sent;

  // At most one piece, and a piece is at most 16 MiB.
  std::string data(static_cast<std::size_t>(f->Length), '\0');
  std::int64_t got = 0;
  bool requested = false;
  while (got < f->Length) {
    auto m = w.ReadMessage();
    if (!m) return base::Wrapf(m.error(), "mid-fetch");
    if (m->ID == wire::kChoke) return base::Errorf("choked mid-download");
    if (m->ID == wire::kUnchoke && !requested) {
      // Keeps a second unchoke from sending all the requests again.
      requested = true;
      for (std::int64_t begin = 0; begin < f->Length; begin += merkle::kBlockSize) {
        const auto len = std::min<std::int64_t>(merkle::kBlockSize, f->Length - begin);
        if (auto sent = w.WriteMessage(wire::kRequest, detail::requestOf(0, begin, len)); !sent) return sent;
      }
      continue;
    }
    if (m->ID != wire::kPiece) continue;
    // A piece payload starts with two 4-byte numbers, the piece index and the offset, and the data
    // follows from byte 8.
    if (m->Payload.size() < 8) return base::Errorf("short piece message");
    const std::int64_t begin = detail::be32(m->Payload, 4);
    const auto len = static_cast<std::int64_t>(m->Payload.size() - 8);
    // Must come before the copy, which would otherwise run past the end of data.
    if (begin + len > f->Length) return base::Errorf("piece overruns file");
    std::copy(m->Payload.begin() + 8, m->Payload.end(), data.begin() + begin);
    // Counts bytes and not which offsets arrived, so whether the data is complete is settled by
    // the root check below.
    got += len;
  }
  if (merkle::Bytes(merkle::MerkleRoot(merkle::BlockHashes(data), merkle::kZeroHash)) != root) {
    return base::Errorf("verification failed: root mismatch");
  }
  auto part = r.PartPath(hash);
  if (!part) return std::unexpected(part.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*part).parent_path(), ec);
  if (ec) return base::Errorf("mkdir {}: {}", std::filesystem::path(*part).parent_path().string(), ec.message());
  {
    // The inner scope closes the file before AdoptBlob takes over its path, and the explicit flush
    // brings out a write error while it can still be returned.
    std::ofstream out(*part, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return base::Errorf("write {}: failed", *part);
  }
  return r.AdoptBlob(hash, *part);
}

}  // namespace kestrune::xfer
