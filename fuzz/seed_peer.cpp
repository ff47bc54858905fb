// A BitTorrent peer of a seeded blob: after its handshake, its messages
// (interest, block and hash requests, extension handshake, metadata requests)
// go to the peer server. Every block served is the blob's bytes at that
// offset (zeros past its end), every hash answer holds the tree's hashes of
// the range asked for with a proof that climbs to its pieces root, and every
// metadata answer is one piece of the info dictionary or a refusal; the peers
// offered by peer exchange are the IPv4 ones with a port, the asking peer
// left out.
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "engine/bencode/bencode.h"
#include "engine/merkle/merkle.h"
#include "engine/sync/server.h"
#include "engine/wire/constants.h"
#include "engine/wire/wire.h"
#include "fuzz/fuzz.h"
#include "fuzz/peer_server.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

constexpr std::int64_t kPieceLength = 32768;
constexpr std::int64_t kLength = 70000;  // five blocks, three pieces, the last one short
const std::string kInfohash(20, '\x5e');

struct Blob {
  std::string path;
  std::string bytes;
  std::string info;  // two metadata pieces, the last one short
  std::vector<std::vector<merkle::Hash>> layers;
};

const Blob& TheBlob() {
  static const Blob b = [] {
    Blob b;
    std::string dir = (std::filesystem::temp_directory_path() / "zelt-fuzz-seed-XXXXXX").string();
    Expect(::mkdtemp(dir.data()) != nullptr, "a folder for the blob");
    zelt::fuzz::RemoveAtExit(dir);
    b.path = dir + "/blob";
    for (std::int64_t i = 0; i < kLength; ++i) b.bytes.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    Expect(base::WriteFile(b.path, b.bytes, 0600).has_value(), "the blob is written");
    for (std::int64_t i = 0; i < sync::kMetadataPiece + 1000; ++i) b.info.push_back(static_cast<char>('a' + i % 26));
    auto layers = merkle::Layers(merkle::BlockHashes(b.bytes), kLength, kPieceLength);
    Expect(layers.has_value(), "the blob's tree");
    b.layers = std::move(*layers);
    return b;
  }();
  return b;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

merkle::Hash Parent(const merkle::Hash& left, const merkle::Hash& right) {
  const merkle::Hash pair[2] = {left, right};
  return merkle::MerkleRoot(pair, merkle::Hash{});
}

merkle::Hash HashAt(std::string_view bytes, std::size_t i) {
  merkle::Hash h;
  std::copy_n(bytes.data() + 32 * i, 32, h.begin());
  return h;
}

void CheckPiece(const Blob& b, std::string_view payload) {
  Expect(payload.size() >= 8, "a piece names its place");
  const std::int64_t offset = std::int64_t{be32(payload, 0)} * kPieceLength + be32(payload, 4);
  const std::string_view data = payload.substr(8);
  std::string want(data.size(), '\0');
  if (offset < kLength) {
    const auto n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(kLength - offset));
    want.replace(0, n, b.bytes.substr(static_cast<std::size_t>(offset), n));
  }
  Expect(data == want, "a block served is the blob's bytes at its offset");
}

void CheckHashes(const Blob& b, std::string_view payload) {
  Expect(payload.size() >= 48 && (payload.size() - 48) % 32 == 0, "hashes follow the request they answer");
  const std::uint32_t base = be32(payload, 32), index = be32(payload, 36), length = be32(payload, 40);
  Expect(payload.substr(0, 32) == merkle::Bytes(b.layers.back()[0]), "only the blob's root is answered");
  Expect(base < b.layers.size() && std::has_single_bit(length) && std::uint64_t{index} + length <= b.layers[base].size(),
         "only a range of the tree is answered");
  const std::string_view hashes = payload.substr(48);
  Expect(hashes.size() / 32 >= length, "every hash of the range comes");
  std::vector<merkle::Hash> range;
  for (std::uint32_t i = 0; i < length; ++i) {
    range.push_back(HashAt(hashes, i));
    Expect(range.back() == b.layers[base][index + i], "a hash of the range is the tree's");
  }
  // The range's subtree, then one sibling per proof hash up towards the root.
  merkle::Hash node = merkle::MerkleRoot(range, merkle::Hash{});
  std::size_t layer = base + static_cast<std::size_t>(std::countr_zero(length));
  std::uint64_t at = index >> std::countr_zero(length);
  for (std::size_t i = length; i < hashes.size() / 32; ++i, ++layer, at /= 2) {
    Expect(layer + 1 < b.layers.size(), "no proof hash above the root");
    const merkle::Hash sibling = HashAt(hashes, i);
    node = at % 2 == 0 ? Parent(node, sibling) : Parent(sibling, node);
    Expect(node == b.layers[layer + 1][at / 2], "each proof hash leads to the tree's node above");
  }
}

// Offered by peer exchange, with the asking peer (127.0.0.1:2) among them.
const std::vector<sync::PexPeer> kPexPeers = {{"127.0.0.1", 2},        {"10.0.0.1", 6881}, {"[::ffff:10.0.0.2]", 80},
                                              {"::1", 7000},           {"10.0.0.3", 0},    {"10.0.0.4", 70000},
                                              {"not an address", 80}};
const std::string kPexAdded = std::string("\x0a\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50", 12);

void CheckExtended(const Blob& b, std::string_view body) {
  if (auto v = bencode::Decode(body)) {
    const bencode::Dict* d = v->AsDict();
    if (d != nullptr && d->contains("added")) {
      Expect(d->at("added").Str() && *d->at("added").Str() == kPexAdded, "peer exchange offers the dialable peers");
      Expect(d->at("added.f").Str() && d->at("added.f").Str()->size() == 2, "one flag per peer offered");
      return;
    }
    Expect(d != nullptr && d->at("msg_type").Int() && *d->at("msg_type").Int() == 2, "a bare answer is a refusal");
    const std::int64_t p = *d->at("piece").Int();
    Expect(p < 0 || p * sync::kMetadataPiece >= static_cast<std::int64_t>(b.info.size()), "only a missing piece is refused");
    return;
  }
  const auto size = static_cast<std::int64_t>(b.info.size());
  for (std::int64_t p = 0; p * sync::kMetadataPiece < size; ++p) {
    auto head = bencode::Encode(bencode::Dict{{"msg_type", 1}, {"piece", p}, {"total_size", size}});
    const std::string want = *head + b.info.substr(static_cast<std::size_t>(p * sync::kMetadataPiece),
                                                   static_cast<std::size_t>(sync::kMetadataPiece));
    if (body == want) return;
  }
  Expect(false, "a metadata answer is one piece of the info dictionary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Blob& b = TheBlob();
  sync::ServerHooks hooks;
  hooks.ResolveFile = [&b](std::string_view ih) -> std::optional<sync::SeedFile> {
    if (ih != kInfohash) return std::nullopt;
    return sync::SeedFile{.Name = "blob", .Path = b.path, .Length = kLength, .PieceLength = kPieceLength,
                          .Info = b.info};
  };
  hooks.PexPeers = [](std::string_view ih) { return ih == kInfohash ? kPexPeers : std::vector<sync::PexPeer>{}; };
  sync::ServerOptions opts;
  opts.Library = "fuzz";
  sync::Server s(nullptr, std::move(opts), std::move(hooks));
  std::string in(wire::kProtocolHeader);
  in.append(8, '\0');
  in[wire::kExtensionByte] = static_cast<char>(wire::kExtensionBit);
  in += kInfohash + std::string(20, 'p');
  in.append(zelt::fuzz::Bytes(data, size));
  const std::string out = zelt::fuzz::Serve(s, std::move(in));

  zelt::fuzz::MemConn back(out);
  wire::Conn w(back);
  auto hs = w.ReadHandshake();
  Expect(hs.has_value() && hs->substr(wire::kInfohashOffset, 20) == kInfohash, "the server answers the handshake");
  while (auto m = w.ReadMessage()) {
    switch (m->ID) {
      case wire::kPiece:
        CheckPiece(b, m->Payload);
        break;
      case wire::kHashes:
        CheckHashes(b, m->Payload);
        break;
      case wire::kHashReject:
        Expect(m->Payload.size() == 48, "a refusal echoes the request");
        break;
      case wire::kExtended:
        Expect(!m->Payload.empty(), "an extended message has an id");
        if (m->Payload[0] != wire::kExtHandshakeID) CheckExtended(b, std::string_view(m->Payload).substr(1));
        break;
      default:
        break;
    }
  }
  return 0;
}
