// The seeding side of the peer server: a blob served as a one-file
// BitTorrent v2 torrent to a peer whose handshake named its infohash.

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/env.h"
#include "base/fd.h"
#include "base/os_file.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/sync/branch_internal.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

namespace {

using Clock = std::chrono::steady_clock;

// The request is 32 bytes of pieces root and four big-endian 32-bit numbers: base layer, index,
// length and proof layers, so 32 + 4 * 4.
constexpr std::size_t kHashRequestLen = 48;
constexpr std::chrono::seconds kDialableBudget{4};
// A slot wait is cut into slices so that a shutdown need not outlast it.
constexpr std::chrono::milliseconds kSlotSlice{200};

// Reads through unsigned char, since a plain char of 0x80 or more could sign-extend into the
// higher bytes. It checks no bounds: the caller must know that at + 4 bytes are there.
std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Every piece set, unused trailing bits clear.
std::string fullBitfield(std::int64_t pieces) {
  std::string bits(static_cast<std::size_t>((pieces + 7) / 8), '\xff');
  // For 9 pieces the second byte holds just one: 0xff << 7, cut to a byte, is 0x80. With 0 pieces
  // the string is empty and back() must not be reached, which the remainder test ensures.
  if (pieces % 8 != 0) bits.back() = static_cast<char>(0xff << (8 - pieces % 8));
  return bits;
}

// An extension id a peer may be sent under: 1 to 255.
std::optional<std::uint8_t> sendableID(std::int64_t id) {
  // Id 0 is the extension handshake itself, and the -1 of peerExtID is turned away here too.
  if (id < 1 || id > 255) return std::nullopt;
  return static_cast<std::uint8_t>(id);
}

// The four address bytes of an IPv4 host, or of its IPv4-mapped IPv6 form.
std::optional<std::string> ipv4Bytes(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return std::string(reinterpret_cast<const char*>(&a4), 4);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    return std::string(reinterpret_cast<const char*>(a6.s6_addr) + 12, 4);
  }
  return std::nullopt;
}

bool pexDebug() { return !base::Getenv("LIRSO_PEX_DEBUG").value_or("").empty(); }

// Reads exactly the range, or fails.
bool readAt(int fd, std::string& buf, std::int64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        base::PreadSome(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    // A result of 0 fails like an error, so a blob shorter on disk than its stated length is not
    // passed off as padding. An empty buf skips the loop and succeeds.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::int64_t peerExtID(std::string_view payload, std::string_view name) {
  auto v = bencode::Decode(payload);
  if (!v || !v->AsDict()) return -1;
  auto m = v->AsDict()->find("m");
  if (m == v->AsDict()->end() || !m->second.AsDict()) return -1;
  auto e = m->second.AsDict()->find(std::string(name));
  if (e == m->second.AsDict()->end() || !e->second.Int()) return -1;
  return *e->second.Int();
}

bool dialable(const std::string& host, std::int64_t port) { return detail::dialable(host, port, kDialableBudget); }

bool Server::closing() {
  std::lock_guard lock(conns_mu_);
  return closing_;
}

// Writes handshake, bitfield and extension handshake in that order, then handles one message at a
// time, so replies leave in the order of the requests. In the loop, leaving the switch with ok
// still true goes on to the next message, ok false ends the loop after a failed write, and a
// return gives up on a request that cannot be met.
void Server::seedFile(wire::Conn& w, base::net::Conn& c, std::string_view infohash, SeedFile& f) {
  const base::Logf log = logf();
  const std::string remote = c.RemoteAddr();
  // A piece length outside what this system makes cannot be counted or
  // served; such a blob is treated as not found.
  if (f.Length < 0 || !merkle::CheckTransferPieceLength(f.PieceLength)) return;
  auto peer_id = wire::FreshPeerID();
  if (!peer_id || !w.WriteHandshake(infohash, *peer_id)) return;
  const std::int64_t pieces = (f.Length + f.PieceLength - 1) / f.PieceLength;
  if (!w.WriteMessage(wire::kBitfield, fullBitfield(pieces))) return;
  std::map<std::string, int> names{{std::string(wire::kExtPex), kSeedPexID}};
  bencode::Dict extra;
  if (!f.Info.empty()) {
    names[std::string(wire::kExtMetadata)] = kSeedMetadataID;
    extra["metadata_size"] = static_cast<std::int64_t>(f.Info.size());
  }
  if (!w.ExtHandshakeWith(names, extra)) return;

  base::Fd fd(base::OpenFd(f.Path, O_RDONLY));
  if (fd.get() < 0) return;
  log("seeding {} to {}", f.Name, remote);

  std::optional<ratelimit::Slot> slot;  // held once the peer is unchoked
  std::optional<std::uint8_t> meta_id;
  bool pex_sent = false;
  std::int64_t sent = 0;
  for (;;) {
    // Renewed each round, so a peer that keeps sending is not cut off. The deadline covers the
    // reply as well as the read.
    c.SetDeadline(Clock::now() + kSeedIdle);
    auto m = w.ReadMessage();
    if (!m) break;
    bool ok = true;
    switch (m->ID) {
      case wire::kInterested: {
        // A repeated interested is answered from the slot already held, without taking a second.
        if (slot) {
          ok = w.WriteMessage(wire::kUnchoke, "").has_value();
          break;
        }
        ratelimit::Slots* slots = ratelimit::SeedSlots();
        const auto until = Clock::now() + opts_.SeedSlotWait;
        while (!slot && Clock::now() < until && !closing()) {
          slot = ratelimit::Acquire(slots, std::min<Clock::duration>(kSlotSlice, until - Clock::now()));
        }
        if (slot) {
          ok = w.WriteMessage(wire::kUnchoke, "").has_value();
        } else {
          // The peer stays connected but choked, and another interested starts a new wait. slots
          // may be null, which logs as 0/0.
          log("at capacity ({}/{}), {} waits choked", slots ? slots->InUse() : 0, slots ? slots->Count() : 0, remote);
        }
        break;
      }
      case wire::kRequest: {
        if (!slot) break;
        if (m->Payload.size() < 12) return;
        const std::uint32_t index = be32(m->Payload, 0), begin = be32(m->Payload, 4), length = be32(m->Payload, 8);
        // Below 2^32 × 16 MiB + 2^32: no overflow.
        const std::int64_t offset = static_cast<std::int64_t>(index) * f.PieceLength + begin;
        // BitTorrent v2 clients pad a file to its last piece's end and ask
        // for whole blocks across that padding, which reads as zeros.
        if (length > kMaxRequest || offset + static_cast<std::int64_t>(length) > pieces * f.PieceLength) return;
        std::string piece;
        piece.reserve(8 + length);
        put32(piece, index);
        put32(piece, begin);
        // Only the part inside the blob is read. With 300000 bytes in pieces of 16384, index 18,
        // begin 16000 and length 384 start at 310912, past the end, so the clamp gives 0 bytes to
        // read and the resize below makes the reply 384 zeros.
        std::string data(static_cast<std::size_t>(std::clamp<std::int64_t>(f.Length - offset, 0, length)), '\0');
        if (!readAt(fd.get(), data, offset)) return;
        data.resize(length, '\0');
        piece += data;
        ok = w.WriteMessage(wire::kPiece, piece).has_value();
        if (ok) sent += length;
        break;
      }
      case wire::kExtended: {
        if (m->Payload.empty()) return;
        const auto ext = static_cast<std::uint8_t>(m->Payload[0]);
        const std::string_view body = std::string_view(m->Payload).substr(1);
        if (ext == wire::kExtHandshakeID) {
          if (auto id = sendableID(peerExtID(body, wire::kExtMetadata))) meta_id = id;
          if (auto id = sendableID(peerExtID(body, wire::kExtPex)); id && !pex_sent) {
            // Stays false when there was nothing to offer, so a later extension handshake tries
            // again.
            pex_sent = sendPex(w, *id, infohash, c);
          }
        } else if (ext == kSeedMetadataID && !f.Info.empty() && meta_id) {
          // Requests arrive under the id this side announced, while the answer goes out under the
          // id the peer chose.
          ok = serveMetadata(w, *meta_id, f.Info, body);
        }
        break;
      }
      case wire::kHashRequest:
        ok = serveHashes(w, f, m->Payload);
        break;
      default:
        break;
    }
    if (!ok) break;
  }
  // Reached when the loop breaks; the returns inside it end without this line.
  if (sent > 0) log("seeded {} byte(s) of {}", sent, f.Name);
}

// The result only tells whether the connection can go on: false after a failed write, true after
// an answer or an ignored payload.
bool Server::serveMetadata(wire::Conn& w, std::uint8_t peer_id, std::string_view info, std::string_view payload) {
  auto v = bencode::Decode(payload);
  if (!v || !v->AsDict()) return true;
  const bencode::Dict& d = *v->AsDict();
  auto type = d.find("msg_type");
  auto piece = d.find("piece");
  if (type == d.end() || !type->second.Int() || *type->second.Int() != 0) return true;
  if (piece == d.end() || !piece->second.Int()) return true;
  const std::int64_t p = *piece->second.Int();
  const auto size = static_cast<std::int64_t>(info.size());
  // The piece number is checked before it is multiplied, so no overflow.
  if (p >= 0 && p < (size + kMetadataPiece - 1) / kMetadataPiece) {
    // substr clips the last piece: with 20000 bytes of info, piece 1 starts at 16384 and carries
    // 3616.
    const std::int64_t off = p * kMetadataPiece;
    return w.WriteExtRaw(peer_id, {{"msg_type", 1}, {"piece", p}, {"total_size", size}},
                         info.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(kMetadataPiece)))
        .has_value();
  }
  return w.WriteExt(peer_id, {{"msg_type", 2}, {"piece", p}}).has_value();
}

bool Server::serveHashes(wire::Conn& w, SeedFile& f, std::string_view payload) {
  if (payload.size() < kHashRequestLen) return true;
  const std::string_view req = payload.substr(0, kHashRequestLen);
  auto reject = [&] { return w.WriteMessage(wire::kHashReject, req).has_value(); };
  // The layers are kept in f for later requests. A failed build leaves built false, so the next
  // request reads the file again.
  if (!f.tree.built) {
    auto blocks = merkle::HashBlocksFile(f.Path);
    if (!blocks) return reject();
    auto layers = merkle::Layers(blocks->Leaves, f.Length, f.PieceLength);
    if (!layers) return reject();
    f.tree.layers = std::move(*layers);
    f.tree.built = true;
  }
  const auto& layers = f.tree.layers;
  const std::string_view root = req.substr(0, 32);
  const std::uint32_t base = be32(req, 32), index = be32(req, 36), length = be32(req, 40);
  std::uint32_t proofs = be32(req, 44);
  // The order of these checks matters: back() needs a layer to exist and layers[base] needs base
  // in range. The sum is taken in 64 bits, as index 0xfffffffe with length 2 would wrap to 0 in 32
  // and pass.
  if (layers.empty() || root != std::string_view(reinterpret_cast<const char*>(layers.back()[0].data()), 32) ||
      base >= layers.size() || length == 0 || !std::has_single_bit(length) ||
      std::uint64_t{index} + length > layers[base].size()) {
    return reject();
  }
  std::string out(req);
  // proofs is left out of the size because a peer may name any 32-bit count; the number of layers
  // bounds how many can be sent.
  out.reserve(kHashRequestLen + 32 * (std::size_t{length} + layers.size()));
  for (std::uint32_t i = index; i < index + length; ++i) out.append(merkle::Bytes(layers[base][i]));
  // A run of length hashes meets in one node log2(length) layers up. Index 2 with length 2 on
  // layer 0 gives layer 1 and p 1, so the first proof is node 0 of layer 1.
  std::size_t layer = base + static_cast<std::size_t>(std::countr_zero(length));
  std::uint64_t p = index >> std::countr_zero(length);
  for (; proofs > 0 && layer + 1 < layers.size(); --proofs, ++layer, p /= 2) {
    // p ^ 1 is the other child of the same parent. From index 5 on layer 0 the siblings are 4,
    // then 3 for p 2, then 0 for p 1; the top layer has no sibling, so the loop stops before it.
    const std::uint64_t sibling = p ^ 1;
    if (sibling >= layers[layer].size()) break;
    out.append(merkle::Bytes(layers[layer][sibling]));
  }
  return w.WriteMessage(wire::kHashes, out).has_value();
}

// True only once the message is written, which seedFile records so that a peer is told at most
// once.
bool Server::sendPex(wire::Conn& w, std::uint8_t pex_id, std::string_view infohash, base::net::Conn& c) {
  const base::Logf log = logf();
  if (!hooks_.PexPeers) {
    if (pexDebug()) log("pex: no PexPeers source wired");
    return false;
  }
  std::string self_host, self_port;
  if (auto hp = base::net::SplitHostPort(c.RemoteAddr())) {
    self_host = hp->Host;
    self_port = hp->Port;
  }
  std::string added, flags;
  int kept = 0;
  for (const PexPeer& p : hooks_.PexPeers(infohash)) {
    // Ports are written as two bytes below, where 70000 would be cut to 4464.
    if (p.Port < 1 || p.Port > 65535) continue;
    auto addr = ipv4Bytes(p.Host);
    if (!addr || (p.Host == self_host && std::to_string(p.Port) == self_port)) continue;
    added += *addr;
    // The port goes high byte first: 6881 is 0x1ae1, sent as 1a e1. Each peer adds 6 bytes to
    // added and one to flags, so the two must grow together.
    added.push_back(static_cast<char>(p.Port >> 8));
    added.push_back(static_cast<char>(p.Port & 0xff));
    flags.push_back('\0');
    ++kept;
  }
  if (kept == 0) {
    if (pexDebug()) log("pex: peer id known, but no peers to offer for {}…", util::ToHex(infohash.substr(0, 6)));
    return false;
  }
  if (!w.WriteExt(pex_id, {{"added", added}, {"added.f", flags}, {"dropped", ""}})) return false;
  log("pex: told {} about {} peer(s)", c.RemoteAddr(), kept);
  return true;
}

}  // namespace kestrune::sync
