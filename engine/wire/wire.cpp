/*
 * Speaks the BitTorrent peer wire over a socket: a fixed-length handshake, then length-prefixed
 * messages, some of them extension messages with a bencoded dictionary. Writers build a whole
 * frame in memory and send it with one Write. Readers take the length, then the id, then the rest,
 * and must consume exactly the announced bytes, or the next length is read from the middle of a
 * message. The handshake has no length prefix, so it has to be exchanged before any message is
 * read.
 */
#include "engine/wire/wire.h"

#include <algorithm>
#include <array>

#include "engine/keys/keys.h"

namespace kestrune::wire {

namespace {

using base::net::ReadFull;

// Bodies grow in steps of this size as they arrive, so an announced length
// alone pins no memory.
constexpr std::size_t kGrowStep = 1 << 20;

// Appends v in network byte order, highest byte first: 258 becomes 00 00 01 02.
void PutU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The next n bytes of the stream, the buffer growing only as they come.
base::Result<std::string> ReadBody(base::net::Conn& sock, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    const std::size_t have = out.size();
    // A body of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB; for n = 0 the loop never runs and
    // the socket is not touched.
    const std::size_t step = std::min(n - have, kGrowStep);
    out.resize(have + step);
    if (auto r = ReadFull(sock, std::span(out.data() + have, step)); !r) return std::unexpected(r.error());
  }
  return out;
}

// Reads and discards n bytes through one fixed buffer, so a large unwanted message costs no heap
// memory.
base::Result<void> Skip(base::net::Conn& sock, std::size_t n) {
  std::array<char, 65536> buf;
  while (n > 0) {
    const std::size_t step = std::min(n, buf.size());
    if (auto r = ReadFull(sock, std::span(buf.data(), step)); !r) return r;
    n -= step;
  }
  return base::Ok();
}

base::Result<std::uint8_t> ReadByte(base::net::Conn& sock) {
  char b;
  if (auto r = ReadFull(sock, std::span(&b, 1)); !r) return std::unexpected(r.error());
  return static_cast<std::uint8_t>(b);
}

}  // namespace

base::Result<std::string> FreshPeerID() {
  // The prefix has 8 characters, so 12 random bytes fill the id to 20. They are raw bytes, not
  // text.
  auto random = keys::RandomBytes(kIDLen - kPeerIDPrefix.size());
  if (!random) return std::unexpected(random.error());
  return std::string(kPeerIDPrefix) + *random;
}

std::string FetcherPeerID() { return std::string(kPeerIDPrefix) + std::string(kFetcherTag); }

base::Result<void> Conn::WriteHandshake(std::string_view infohash, std::string_view peer_id) {
  // Starts as 68 zero bytes, so the reserved bytes other than the extension one stay zero, as does
  // the tail of an infohash or id shorter than 20.
  std::string h(kHandshakeLen, '\0');
  std::copy(kProtocolHeader.begin(), kProtocolHeader.end(), h.begin());
  h[kExtensionByte] = static_cast<char>(kExtensionBit);
  // Longer values are cut, so that neither copy can run past its field: a 32-byte hash goes out as
  // its first 20 bytes.
  infohash = infohash.substr(0, kIDLen);
  peer_id = peer_id.substr(0, kIDLen);
  std::copy(infohash.begin(), infohash.end(), h.begin() + kInfohashOffset);
  std::copy(peer_id.begin(), peer_id.end(), h.begin() + kPeerIDOffset);
  return sock_.Write(h);
}

// Checks the protocol header and returns all 68 bytes; the caller takes the infohash and peer id
// out by their offsets.
base::Result<std::string> Conn::ReadHandshake() {
  std::string h(kHandshakeLen, '\0');
  if (auto r = ReadFull(sock_, h); !r) return std::unexpected(r.error());
  if (std::string_view(h).substr(0, kProtocolHeader.size()) != kProtocolHeader) {
    return base::Errorf("bad handshake header");
  }
  return h;
}

// Sends before it reads. A side that must see the peer's infohash first can call the two halves in
// the other order.
base::Result<std::string> Conn::Handshake(std::string_view infohash, std::string_view peer_id) {
  if (auto w = WriteHandshake(infohash, peer_id); !w) return std::unexpected(w.error());
  return ReadHandshake();
}

base::Result<void> Conn::WriteMessage(std::uint8_t id, std::string_view payload) {
  std::string frame;
  frame.reserve(5 + payload.size());
  // The length counts the id byte but not itself: a 4-byte payload gives length 5 and 9 bytes on
  // the wire.
  PutU32(frame, static_cast<std::uint32_t>(payload.size() + 1));
  frame += static_cast<char>(id);
  frame += payload;
  return sock_.Write(frame);
}

// Returns a length from 1 to kMaxMessage inclusive. As zero never gets out, callers can subtract 1
// for the id byte without wrapping round.
base::Result<std::uint32_t> Conn::ReadLength() {
  for (;;) {
    unsigned char b[4];
    if (auto r = ReadFull(sock_, std::span(reinterpret_cast<char*>(b), 4)); !r) return std::unexpected(r.error());
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if (n == 0) continue;  // keep-alive
    if (n > kMaxMessage) return base::Errorf("message too large: {}", n);
    return n;
  }
}

base::Result<Message> Conn::ReadMessage() {
  auto n = ReadLength();
  if (!n) return std::unexpected(n.error());
  auto id = ReadByte(sock_);
  if (!id) return std::unexpected(id.error());
  auto payload = ReadBody(sock_, *n - 1);
  if (!payload) return std::unexpected(payload.error());
  return Message{*id, std::move(*payload)};
}

base::Result<void> Conn::WriteExtRaw(std::uint8_t ext_id, const bencode::Dict& dict, std::string_view tail) {
  auto body = bencode::Encode(dict);
  if (!body) return std::unexpected(body.error());
  std::string frame;
  frame.reserve(6 + body->size() + tail.size());
  // The 2 stands for the message id and the extension id. The tail is counted in the length but
  // lies outside the dictionary.
  PutU32(frame, static_cast<std::uint32_t>(2 + body->size() + tail.size()));
  frame += static_cast<char>(kExtended);
  frame += static_cast<char>(ext_id);
  frame += *body;
  frame += tail;
  return sock_.Write(frame);
}

base::Result<void> Conn::WriteExt(std::uint8_t ext_id, const bencode::Dict& dict) {
  return WriteExtRaw(ext_id, dict, {});
}

base::Result<void> Conn::ExtHandshakeWith(const std::map<std::string, int>& m, const bencode::Dict& extra) {
  bencode::Dict names;
  for (const auto& [name, id] : m) names.emplace(name, id);
  bencode::Dict d{{"m", std::move(names)}, {"v", kClientVersion}};
  // Applied last, so an entry in extra replaces "m" or "v" when it has the same key.
  for (const auto& [k, v] : extra) d.insert_or_assign(k, v);
  return WriteExt(kExtHandshakeID, d);
}

base::Result<void> Conn::ExtHandshake(const std::map<std::string, int>& m) { return ExtHandshakeWith(m, {}); }

base::Result<Ext> Conn::ReadExt() {
  for (;;) {
    auto n = ReadLength();
    if (!n) return std::unexpected(n.error());
    auto id = ReadByte(sock_);
    if (!id) return std::unexpected(id.error());
    // An extended message of length 1 has no room for an extension id, so it is skipped like any
    // other message. The id byte is already read, so n - 1 bytes remain.
    if (*id != kExtended || *n < 2) {
      if (auto s = Skip(sock_, *n - 1); !s) return std::unexpected(s.error());
      continue;
    }
    auto ext_id = ReadByte(sock_);
    if (!ext_id) return std::unexpected(ext_id.error());
    auto body = ReadBody(sock_, *n - 2);
    if (!body) return std::unexpected(body.error());
    auto v = bencode::Decode(*body);
    if (!v) return base::Wrapf(v.error(), "bad ext payload");
    bencode::Dict* d = v->AsDict();
    if (d == nullptr) return base::Errorf("ext payload is not a dict");
    return Ext{*ext_id, std::move(*d)};
  }
}

}  // namespace kestrune::wire
