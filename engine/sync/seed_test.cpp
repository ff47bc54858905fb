/*
 * Runs a server on loopback TCP and talks to it as a hand-written BitTorrent peer, checking the
 * bytes that come back and the lines it logs. The fixture writes a blob, works out its root,
 * layers and infohash, and offers it through the ResolveFile hook; Restart swaps in a new server
 * when hooks or blob change. A peer opens with the handshakes, then sends interested and waits for
 * the unchoke before its block requests count. Ignored messages bring no reply, so tests send
 * something with a known answer after them and check that it comes next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/keys/keys.h"
#include "engine/merkle/merkle.h"
#include "engine/secure/secure.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/lines.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "engine/xfer/torrent.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Encodes a number, where the function of the same name in seed.cpp decodes one.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The 12 bytes of a block request. The first 8, index and begin, also head the piece message that
// answers it.
std::string requestOf(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
  return be32(index) + be32(begin) + be32(length);
}
// Comes to the 48 bytes the server expects only if root is 32 bytes long.
std::string hashRequest(std::string_view root, std::uint32_t base, std::uint32_t index, std::uint32_t length,
                        std::uint32_t proofs) {
  return std::string(root) + be32(base) + be32(index) + be32(length) + be32(proofs);
}

// A blob file of n bytes of a fixed pattern.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Without the i / 251 term the bytes would repeat every 256 and all full 16 KiB blocks would be
  // alike, so a reply from the wrong block would pass. With it, the byte one block further on
  // differs by 65 or 66.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A BitTorrent peer of the test's own, speaking the wire by hand.
class Leecher {
 public:
  explicit Leecher(int port) {
    auto c = base::net::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    // One deadline for the whole connection: a server that stays silent fails a read after 20 s
    // and does not hang the test.
    conn_->SetDeadline(Clock::now() + 20s);
    w_ = std::make_unique<wire::Conn>(*conn_);
  }
  // Takes a connection that is already open, such as a secured one, and leaves its deadline to the
  // caller.
  explicit Leecher(std::unique_ptr<base::net::Conn> c) : conn_(std::move(c)), w_(std::make_unique<wire::Conn>(*conn_)) {}
  wire::Conn& w() { return *w_; }

  // Handshake, bitfield and extension handshake of the seeder.
  struct Opening {
    std::string handshake, bitfield;
    bencode::Dict ext;
  };
  // Reads the three messages in the order seedFile writes them. The ASSERT macros cannot be used
  // in a function that returns a value, so a failed read is reported by an empty result, which the
  // caller must assert on.
  std::optional<Opening> Open(std::string_view infohash) {
    EXPECT_TRUE(w_->WriteHandshake(infohash, "-TEST00-abcdefghijkl"));
    Opening o;
    auto hs = w_->ReadHandshake();
    if (!hs) return std::nullopt;
    o.handshake = *hs;
    auto bf = w_->ReadMessage();
    EXPECT_TRUE(bf && bf->ID == wire::kBitfield);
    if (!bf) return std::nullopt;
    o.bitfield = bf->Payload;
    auto ext = w_->ReadMessage();
    EXPECT_TRUE(ext && ext->ID == wire::kExtended && !ext->Payload.empty() && ext->Payload[0] == 0);
    if (!ext) return std::nullopt;
    // The first payload byte is the extension id; the dictionary starts after it.
    o.ext = *bencode::Decode(std::string_view(ext->Payload).substr(1))->AsDict();
    return o;
  }
  // Interested, then the unchoke.
  void Unchoked() {
    // A failed ASSERT leaves only this helper, so the calling test goes on and fails at its next
    // check.
    ASSERT_TRUE(w_->WriteMessage(wire::kInterested, ""));
    auto m = w_->ReadMessage();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->ID, wire::kUnchoke);
  }
  // The next message that is not of the ignored id.
  base::Result<wire::Message> Next() { return w_->ReadMessage(); }
  // Whether the seeder ends the connection with nothing more sent.
  bool Ended() {
    auto m = w_->ReadMessage();
    // A message that still arrives makes this false, and so does running into the deadline, since
    // only a closed stream counts as the end.
    return !m && m.error().Is(base::net::kEOF);
  }

 private:
  // conn_ must stay declared before w_: members are built in this order, and w_ is made from
  // *conn_ and destroyed before it.
  std::unique_ptr<base::net::Conn> conn_;
  std::unique_ptr<wire::Conn> w_;
};

class SeedTest : public ::testing::Test {
 protected:
  // Shutdown lets Serve return. After that serve_, declared later than srv_, is joined before the
  // server is destroyed.
  void TearDown() override { EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s)); }

  // Offers one blob of the given bytes under its infohash, with or without metadata.
  void Offer(const std::string& data, std::int64_t piece_length, bool with_info = true,
             const std::string& name = "a.bin") {
    path_ = dir_.Join(name);
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before a server opens it.
    std::ofstream(path_, std::ios::binary) << data;
    length_ = static_cast<std::int64_t>(data.size());
    piece_length_ = piece_length;
    const auto blocks = merkle::BlockHashes(data);
    // An empty blob has no layers to build, and layers_ then keeps what an earlier Offer left in
    // it.
    if (!data.empty()) {
      layers_ = *merkle::Layers(blocks, length_, piece_length);
      root_ = merkle::Bytes(layers_.back()[0]);
    } else {
      root_ = std::string(32, '\0');
    }
    // A handshake has room for 20 bytes, so the v2 infohash is cut to its first 20.
    infohash_ = xfer::InfohashV2(name, length_, piece_length, root_)->substr(0, 20);
    // An empty hash asks for a SeedFile without an info dictionary, and so for no metadata
    // extension.
    const std::string hash = with_info ? util::ToHex(root_) : "";
    // name, piece_length and hash are copied, as they are gone when the server calls the hook. The
    // members are read through this at call time, so they follow the latest Offer.
    srv_.Hooks.ResolveFile = [=, this](std::string_view ih) -> std::optional<SeedFile> {
      if (ih != infohash_) return std::nullopt;
      return xfer::SeedFile(name, path_, length_, piece_length, hash);
    };
  }
  void Start() {
    srv_.Options.Library = "corvale";
    srv_.Options.Log = lines_.Log();
    // Listening comes before the thread starts, so Port() can be dialled as soon as Start returns.
    ASSERT_TRUE(srv_->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  // A new server from the records as they are now, in place of the running one.
  void Restart() {
    // The order matters: Shutdown makes Serve return, assigning an empty thread joins the old one,
    // and only then may Reset replace the server that thread was using.
    ASSERT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    serve_ = {};
    srv_.Reset();
    Start();
  }
  // The name is fixed, so this matches only blobs offered under the default name.
  std::string InfoOf() const { return *xfer::InfoDict("a.bin", length_, piece_length_, root_); }

  zelt::testkit::TempDir dir_{"sync_seed_test"};
  testing::Lines lines_;
  testing::ServerParts srv_;
  std::jthread serve_;
  std::string path_, root_, infohash_;
  std::int64_t length_ = 0, piece_length_ = 0;
  std::vector<std::vector<merkle::Hash>> layers_;
};

TEST_F(SeedTest, OpeningBitfieldAndExtensionHandshake) {
  // Sizes around a full bitfield byte, in pieces of 16384: 100000 bytes round up to 7 pieces and
  // leave one bit clear, 131072 fill the byte, and one byte more opens a second byte with only its
  // top bit set.
  const struct {
    const char* name;
    std::size_t size;
    bool info;
    std::string bitfield;
  } cases[] = {
      {"7 pieces", 100000, true, "\xfe"},
      {"8 pieces", 8 * 16384, true, "\xff"},
      {"9 pieces", 8 * 16384 + 1, true, "\xff\x80"},
      {"zero length", 0, true, ""},
      {"without info", 5, false, "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(pattern(c.size), 16384, c.info);
    if (serve_.joinable()) {
      Restart();
    } else {
      Start();
    }
    Leecher l(srv_->Port());
    auto o = l.Open(infohash_);
    ASSERT_TRUE(o);
    // A handshake is 1 + 19 bytes of protocol name and 8 reserved bytes, so the infohash starts at
    // 28 and the peer id at 48.
    EXPECT_EQ(o->handshake.substr(28, 20), infohash_);
    EXPECT_EQ(o->handshake.substr(48, 8), "-LD7552-");
    EXPECT_EQ(o->bitfield, c.bitfield);
    const bencode::Dict& m = *o->ext.at("m").AsDict();
    EXPECT_EQ(*m.at("ut_pex").Int(), 2);
    EXPECT_EQ(*o->ext.at("v").Str(), "kestrune 0.1");
    if (c.info) {
      EXPECT_EQ(*m.at("ut_metadata").Int(), 1);
      EXPECT_EQ(*o->ext.at("metadata_size").Int(), static_cast<std::int64_t>(InfoOf().size()));
    } else {
      EXPECT_FALSE(m.contains("ut_metadata"));
      EXPECT_FALSE(o->ext.contains("metadata_size"));
    }
    // With 0 pieces the allowed range ends at 0, so asking for a single byte is already past it
    // and ends the connection.
    if (c.size == 0) {
      l.Unchoked();
      ASSERT_TRUE(l.w().WriteMessage(wire::kRequest, requestOf(0, 0, 1)));
      EXPECT_TRUE(l.Ended());
    }
  }
  EXPECT_NE(lines_.Wait("seeding a.bin to 127.0.0.1:"), "");
}

TEST_F(SeedTest, UnknownInfohashAndUnservablePieceLengthsGetNoReply) {
  // Zero, negative, not a power of two, below 16 KiB and above 16 MiB: each must be turned away
  // before the piece count divides by it.
  const std::int64_t lengths[] = {0, -16384, 3 * 16384, 8192, std::int64_t{32} << 20};
  Start();
  for (std::int64_t pl : lengths) {
    SCOPED_TRACE(pl);
    // The infohash is worked out with a valid piece length; only the hook below hands the server
    // the bad one.
    Offer(pattern(40000), 16384);
    const std::string ih = infohash_;
    srv_.Hooks.ResolveFile = [=, this](std::string_view) -> std::optional<SeedFile> {
      return xfer::SeedFile("a.bin", path_, 40000, pl, util::ToHex(root_));
    };
    Restart();
    Leecher l(srv_->Port());
    ASSERT_TRUE(l.w().WriteHandshake(ih, "-TEST00-abcdefghijkl"));
    // Not even a handshake comes back, so the peer cannot tell such a blob from an unknown one.
    EXPECT_TRUE(l.Ended());
  }
  srv_.Hooks.ResolveFile = [](std::string_view) { return std::nullopt; };
  Restart();
  Leecher l(srv_->Port());
  ASSERT_TRUE(l.w().WriteHandshake(std::string(20, 'u'), "-TEST00-abcdefghijkl"));
  EXPECT_TRUE(l.Ended());
}

TEST_F(SeedTest, RequestsAreServedInRangeAndEndTheConnectionOtherwise) {
  const std::string data = pattern(300000);
  Offer(data, 16384);
  Start();
  {
    Leecher l(srv_->Port());
    ASSERT_TRUE(l.Open(infohash_));
    // Before interested a request is ignored: the unchoke is the next message.
    ASSERT_TRUE(l.w().WriteMessage(wire::kRequest, requestOf(0, 0, 16384)));
    l.Unchoked();
    // In order: the largest block allowed, which spans eight pieces; a few bytes inside a piece;
    // the 5088 blob bytes of the last piece; an empty block at the very end of a piece; and a
    // block made up of padding only, from 310912 to the padded end at 311296.
    const struct {
      std::uint32_t index, begin, length;
    } served[] = {{0, 0, 131072}, {2, 100, 5}, {18, 0, 300000 - 18 * 16384}, {1, 16384, 0}, {18, 16000, 384}};
    for (const auto& r : served) {
      ASSERT_TRUE(l.w().WriteMessage(wire::kRequest, requestOf(r.index, r.begin, r.length)));
      auto m = l.Next();
      ASSERT_TRUE(m);
      ASSERT_EQ(m->ID, wire::kPiece);
      // The last piece reads as zeros past the end of the blob.
      const std::size_t off = std::size_t{r.index} * 16384 + r.begin;
      // substr throws for a start past the end, which the padding-only request has, so that case
      // begins from an empty string.
      std::string want = off < data.size() ? data.substr(off, r.length) : "";
      want.resize(r.length, '\0');
      EXPECT_EQ(m->Payload, requestOf(r.index, r.begin, 0).substr(0, 8) + want);
    }
    // Keep-alives, other messages and unknown extensions leave it going.
    for (std::uint8_t id : {wire::kChoke, wire::kBitfield, wire::kPiece, std::uint8_t{99}}) {
      ASSERT_TRUE(l.w().WriteMessage(id, "x"));
    }
    // Id 7 is not one the server announced, so the message is dropped whatever its body holds.
    ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, std::string("\x07", 1) + "de"));
    ASSERT_TRUE(l.w().WriteMessage(wire::kInterested, ""));
    auto again = l.Next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, wire::kUnchoke);
  }
  // The line is logged when the connection ends, which the close of the scope above brings about.
  // The 384 padding bytes are counted, and the empty block adds nothing.
  EXPECT_NE(lines_.Wait("seeded " + std::to_string(131072 + 5 + (300000 - 18 * 16384) + 384) + " byte(s) of a.bin"), "");

  // The limits are hit by one byte where possible: 131073 is one over the largest block, and 16385
  // bytes from the start of piece 18 end at 311297, one past the padded end. Each case needs a
  // connection of its own, as the server closes it.
  const struct {
    const char* name;
    std::uint8_t id;
    std::string payload;
  } ending[] = {
      {"131,073 bytes", wire::kRequest, requestOf(0, 0, 131073)},
      {"past the last piece", wire::kRequest, requestOf(18, 0, 16385)},
      {"a piece past the last", wire::kRequest, requestOf(19, 0, 1)},
      {"index far out", wire::kRequest, requestOf(0xffffffff, 0xffffffff, 1)},
      {"short request", wire::kRequest, std::string(11, '\0')},
      {"empty extended", wire::kExtended, ""},
  };
  for (const auto& c : ending) {
    SCOPED_TRACE(c.name);
    Leecher l(srv_->Port());
    ASSERT_TRUE(l.Open(infohash_));
    l.Unchoked();
    ASSERT_TRUE(l.w().WriteMessage(c.id, c.payload));
    EXPECT_TRUE(l.Ended());
  }
}

TEST_F(SeedTest, MetadataPiecesAndRejects) {
  // A name and piece length that make the info dictionary exactly 300 bytes.
  std::string name;
  std::int64_t pl = 0;
  // Piece length 131072 has one digit more than 16384, so it can reach a dictionary size that a
  // longer name alone steps over.
  for (std::size_t n = 1; n < 200 && name.empty(); ++n) {
    for (std::int64_t p : {16384, 131072}) {
      // The root here is a filler of the right length; the real one is known only after Offer, and
      // the size is checked again with it.
      if (xfer::InfoDict(std::string(n, 'm'), 5, p, std::string(32, 'r'))->size() == 300) {
        name = std::string(n, 'm');
        pl = p;
      }
    }
  }
  ASSERT_FALSE(name.empty());
  Offer(pattern(5), pl, true, name);
  const std::string info = *xfer::InfoDict(name, 5, pl, root_);
  ASSERT_EQ(info.size(), 300u);
  Start();
  Leecher l(srv_->Port());
  ASSERT_TRUE(l.Open(infohash_));
  // Before the peer names its metadata id, requests are ignored.
  const auto request = [&](const bencode::Dict& d) {
    ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, std::string(1, '\x01') + *bencode::Encode(d)));
  };
  request({{"msg_type", 0}, {"piece", 0}});
  // From here on the peer can be answered, and replies must carry its id 5, not the server's id 1.
  ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, std::string(1, '\0') + *bencode::Encode(bencode::Dict{
                                                                              {"m", bencode::Dict{{"ut_metadata", 5}}}})));
  // Malformed requests are ignored too.
  ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, std::string("\x01", 1) + "le"));
  // Type 1 is data and not a request, and the next one names its piece by a string. Neither may be
  // answered, or the first reply read in the loop below would be the wrong one.
  request({{"msg_type", 1}, {"piece", 0}});
  request({{"msg_type", 0}, {"piece", "0"}});
  // The 300 bytes fit in a single metadata piece of 16384, so 1 is already the first number past
  // the end.
  const struct {
    std::int64_t piece;
    bool data;
  } cases[] = {{0, true}, {1, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    request({{"msg_type", 0}, {"piece", c.piece}});
    auto m = l.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->ID, wire::kExtended);
    ASSERT_EQ(static_cast<std::uint8_t>(m->Payload[0]), 5);
    const std::string want_dict =
        c.data ? *bencode::Encode(bencode::Dict{{"msg_type", 1}, {"piece", 0}, {"total_size", 300}})
               : *bencode::Encode(bencode::Dict{{"msg_type", 2}, {"piece", c.piece}});
    // The raw bytes follow the dictionary directly, with no length of their own. A reject ends
    // with the dictionary.
    EXPECT_EQ(m->Payload.substr(1), want_dict + (c.data ? info : ""));
  }
}

TEST_F(SeedTest, HashRequestsWithProofsAndRejects) {
  const std::int64_t pl = 32768;
  // 130072 bytes: the last block is short but still counts, which keeps the tree at a full 8
  // blocks.
  const std::string data = pattern(4 * 32768 - 1000);  // four pieces of two blocks
  Offer(data, pl);
  Start();
  Leecher l(srv_->Port());
  ASSERT_TRUE(l.Open(infohash_));
  ASSERT_EQ(layers_.size(), 4u);  // 8 blocks, 4 pieces, 2, the root

  // Short requests are ignored.
  ASSERT_TRUE(l.w().WriteMessage(wire::kHashRequest, std::string(47, '\0')));
  // Each request breaks one rule and is otherwise in order. Base 4 equals the number of layers,
  // index 2 with length 4 ends at 6 in a layer of 4, and 0xfffffffe + 2 would wrap to 0 in 32
  // bits.
  const struct {
    const char* name;
    std::string req;
  } rejects[] = {
      {"length 3", hashRequest(root_, 0, 0, 3, 0)},
      {"length 0", hashRequest(root_, 0, 0, 0, 0)},
      {"foreign root", hashRequest(std::string(32, 'f'), 1, 0, 4, 0)},
      {"base layer past the top", hashRequest(root_, 4, 0, 1, 0)},
      {"past the layer", hashRequest(root_, 1, 2, 4, 0)},
      {"index far out", hashRequest(root_, 0, 0xfffffffe, 2, 0)},
  };
  for (const auto& c : rejects) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(l.w().WriteMessage(wire::kHashRequest, c.req));
    auto m = l.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, wire::kHashReject);
    // The reject repeats the whole request, which tells the peer which one was refused.
    EXPECT_EQ(m->Payload, c.req);
  }

  // Joins the expected hashes from the layers the fixture computed for itself, not from anything
  // the server sent.
  auto hashes = [&](std::size_t layer, std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = from; i < from + n; ++i) out += merkle::Bytes(layers_[layer][i]);
    return out;
  };
  // Proofs climb one sibling per layer. Block 5 pairs with 4, their parent 2 with 3 and the next
  // parent 1 with 0, so 1000 proofs asked for give three. Blocks 2 and 3 share parent 1, whose
  // sibling is 0 in the piece layer. The root has no sibling, so its 9 proofs come to none.
  const struct {
    const char* name;
    std::string req, want;
  } replies[] = {
      {"the piece layer", hashRequest(root_, 1, 0, 4, 0), hashes(1, 0, 4)},
      {"one block with every proof",
       hashRequest(root_, 0, 5, 1, 1000),
       hashes(0, 5, 1) + hashes(0, 4, 1) + hashes(1, 3, 1) + hashes(2, 0, 1)},
      {"two blocks with one proof", hashRequest(root_, 0, 2, 2, 1), hashes(0, 2, 2) + hashes(1, 0, 1)},
      {"the root alone", hashRequest(root_, 3, 0, 1, 9), hashes(3, 0, 1)},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(l.w().WriteMessage(wire::kHashRequest, c.req));
    auto m = l.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, wire::kHashes);
    EXPECT_EQ(m->Payload, c.req + c.want);
  }
}

// An empty blob is opened like any other, but it has no hashes to give. The request has its full
// length, so it is refused and not ignored.
TEST_F(SeedTest, AZeroLengthBlobRejectsHashRequests) {
  Offer("", 16384);
  Start();
  Leecher l(srv_->Port());
  ASSERT_TRUE(l.Open(infohash_));
  const std::string req = hashRequest(root_, 0, 0, 1, 0);
  ASSERT_TRUE(l.w().WriteMessage(wire::kHashRequest, req));
  auto m = l.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, wire::kHashReject);
}

TEST_F(SeedTest, PeerExchangeWhenASourceIsWired) {
  Offer(pattern(5), 16384);
  // Two of these can be told: the plain IPv4 address and the IPv4-mapped one. The others fall out
  // for a real IPv6 address, port 0, a port above 65535 and a host that is no address.
  srv_.Hooks.PexPeers = [](std::string_view) {
    return std::vector<PexPeer>{{"192.0.2.1", 6881}, {"::ffff:192.0.2.2", 80}, {"2001:db8::1", 6881},
                                {"192.0.2.3", 0},    {"192.0.2.4", 70000},      {"nohost", 1}};
  };
  Start();
  Leecher l(srv_->Port());
  ASSERT_TRUE(l.Open(infohash_));
  const auto hs = [&] {
    return std::string(1, '\0') + *bencode::Encode(bencode::Dict{{"m", bencode::Dict{{"ut_pex", 9}}}});
  };
  ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, hs()));
  auto m = l.Next();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->ID, wire::kExtended);
  ASSERT_EQ(static_cast<std::uint8_t>(m->Payload[0]), 9);
  auto d = bencode::Decode(std::string_view(m->Payload).substr(1));
  ASSERT_TRUE(d && d->AsDict());
  // Six bytes a peer, address then port: 1a e1 is 6881 and 00 50 is 80. The length 12 is given
  // because the bytes contain zeros, at which a plain literal would stop.
  EXPECT_EQ(*d->AsDict()->at("added").Str(), std::string("\xc0\x00\x02\x01\x1a\xe1\xc0\x00\x02\x02\x00\x50", 12));
  EXPECT_EQ(*d->AsDict()->at("added.f").Str(), std::string(2, '\0'));
  EXPECT_EQ(*d->AsDict()->at("dropped").Str(), "");
  EXPECT_NE(lines_.Wait("pex: told 127.0.0.1:"), "");
  EXPECT_NE(lines_.Wait("about 2 peer(s)"), "");
  // Sent once per connection: a second handshake gets nothing, so the
  // unchoke is the next message.
  ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, hs()));
  l.Unchoked();
}

TEST_F(SeedTest, PeerExchangeDebugLinesOnlyWhenAsked) {
  Offer(pattern(5), 16384);
  Start();
  // Only the first 6 bytes of the infohash are logged, as 12 hex digits.
  const std::string unsent = "pex: peer id known, but no peers to offer for " + util::ToHex(infohash_.substr(0, 6)) + "…";
  // lines_ is not emptied between cases, so the one that expects no line must run first.
  const struct {
    const char* name;
    std::optional<std::string> debug;
    bool source;
    std::string line;  // "" for none
  } cases[] = {
      {"debug off", std::nullopt, false, ""},
      {"no source", "1", false, "pex: no PexPeers source wired"},
      {"no usable peer", "1", true, unsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server looks the variable up each time it may log, so it has to stay set until the case
    // is over.
    zelt::testkit::ScopedEnv debug("LIRSO_PEX_DEBUG", c.debug);
    srv_.Hooks.PexPeers = nullptr;
    if (c.source) {
      // A source is wired here, but the IPv6 address and port 0 are both dropped, leaving nobody
      // to offer.
      srv_.Hooks.PexPeers = [](std::string_view) { return std::vector<PexPeer>{{"2001:db8::1", 6881}, {"192.0.2.3", 0}}; };
    }
    Restart();
    Leecher l(srv_->Port());
    ASSERT_TRUE(l.Open(infohash_));
    ASSERT_TRUE(l.w().WriteMessage(wire::kExtended, std::string(1, '\0') + *bencode::Encode(bencode::Dict{
                                                                                {"m", bencode::Dict{{"ut_pex", 9}}}})));
    // Nothing is sent for peer exchange: the unchoke is the next message.
    l.Unchoked();
    if (c.line.empty()) {
      // Checked without waiting: messages are handled in order, so once the unchoke has arrived
      // any line about the handshake before it would have been logged.
      EXPECT_FALSE(lines_.Has("pex:"));
    } else {
      EXPECT_NE(lines_.Wait(c.line), "");
    }
  }
}

TEST(PeerExtID, NamesUnderM) {
  // Only the first payload has an integer for the name under m. The others each stop at a
  // different step: name missing, entry a string, m not a dictionary, payload not a dictionary,
  // and payload not bencoded at all.
  const struct {
    std::string payload;
    std::int64_t want;
  } cases[] = {
      {"d1:md11:ut_metadatai3eee", 3},
      {"d1:md6:ut_pexi2eee", -1},
      {"d1:md11:ut_metadata1:xee", -1},
      {"d1:mi1ee", -1},
      {"le", -1},
      {"garbage", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(peerExtID(c.payload, "ut_metadata"), c.want) << c.payload;
}

TEST(Dialable, OpenPortsOnly) {
  // Port 0 lets the system pick a free port, so runs do not collide. The checks below reach the
  // same listener over IPv4 and IPv6.
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln);
  EXPECT_TRUE(dialable("127.0.0.1", (*ln)->Port()));
  EXPECT_TRUE(dialable("::1", (*ln)->Port()));
  EXPECT_FALSE(dialable("127.0.0.1", 0));
  EXPECT_FALSE(dialable("127.0.0.1", -1));
  // A port a pusher names beyond 16 bits must not wrap onto an open one.
  EXPECT_FALSE(dialable("127.0.0.1", (std::int64_t{1} << 16) + (*ln)->Port()));
  // Cut to 32 bits this would be the open port itself, so the range has to be checked on the full
  // 64-bit value.
  EXPECT_FALSE(dialable("127.0.0.1", (std::int64_t{1} << 32) + (*ln)->Port()));
  // The number is saved first, as the listener cannot be asked for it once it is gone.
  const int closed = (*ln)->Port();
  ln->reset();
  EXPECT_FALSE(dialable("127.0.0.1", closed));
}

// The gate: which peers are seeded, over plain and secured connections.
TEST(SeedGate, ProvenIdsAndAddresses) {
  zelt::testkit::TempDir dir("sync_seed_gate");
  std::ofstream(dir.Join("a.bin")) << "howdy";
  const std::string root = merkle::Bytes(merkle::MerkleRoot(merkle::BlockHashes("howdy"), merkle::kZeroHash));
  const std::string ih = xfer::InfohashV2("a.bin", 5, 16384, root)->substr(0, 20);
  auto server_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  auto client_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  const std::string client_id = keys::Fingerprint(client_keys->PublicKey);
  using Pred = std::function<bool(const std::string&)>;
  const Pred yes = [](const std::string&) { return true; };
  const Pred no = [](const std::string&) { return false; };
  const Pred known = [&](const std::string& id) { return id == client_id; };
  // Without predicates anyone is seeded; otherwise one that accepts is enough. The id rule counts
  // only for an id proven by a secured connection, which is why the plain peer of the last case is
  // refused although its rule accepts every id.
  const struct {
    const char* name;
    bool secure;
    Pred addr, id;
    bool seeded;
  } cases[] = {
      {"no predicates", false, nullptr, nullptr, true},
      {"address allowed", false, yes, nullptr, true},
      {"address refused", false, no, nullptr, false},
      {"proven known id, address refused", true, no, known, true},
      {"proven unknown id, address refused", true, no, no, false},
      {"proven unknown id, address allowed", true, yes, no, true},
      {"plain, only an id rule", false, no, yes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Lines lines;
    testing::ServerParts srv;
    srv.Options.Library = "corvale";
    srv.Options.Log = lines.Log();
    srv.Options.PrivSeed = server_keys->PrivateKey;
    srv.Options.Pub = server_keys->PublicKey;
    srv.Hooks.SeedAllowed = c.addr;
    srv.Hooks.SeedAllowedID = c.id;
    // Resolves whatever infohash is asked for, so a missing handshake can only come from the gate.
    srv.Hooks.ResolveFile = [&](std::string_view) { return xfer::SeedFile("a.bin", dir.Join("a.bin"), 5, 16384, util::ToHex(root)); };
    ASSERT_TRUE(srv->Listen());
    std::jthread serve([&] { EXPECT_TRUE(srv->Serve()); });
    auto raw = base::net::DialTCP("127.0.0.1", srv->Port(), 5s);
    ASSERT_TRUE(raw);
    (*raw)->SetDeadline(Clock::now() + 20s);
    std::unique_ptr<base::net::Conn> conn = std::move(*raw);
    if (c.secure) {
      auto sess = secure::Client(conn, client_keys->PrivateKey, client_keys->PublicKey, "");
      ASSERT_TRUE(sess) << sess.error().Text();
      // The BitTorrent handshake must run inside the secured connection, so it takes the place of
      // the raw one before the Leecher is made.
      conn = std::move(sess->conn);
    }
    Leecher l(std::move(conn));
    ASSERT_TRUE(l.w().WriteHandshake(ih, "-TEST00-abcdefghijkl"));
    auto hs = l.w().ReadHandshake();
    // A refused peer gets no handshake back, so the failed read is itself the sign of the refusal.
    EXPECT_EQ(hs.has_value(), c.seeded);
    if (!c.seeded) {
      EXPECT_NE(lines.Wait("refusing to seed to unknown peer 127.0.0.1:"), "");
    }
    // Must come before the end of the scope, where serve is joined and would otherwise wait for a
    // Serve that does not return.
    EXPECT_TRUE(srv->Shutdown(Clock::now() + 20s));
  }
}

}  // namespace
}  // namespace kestrune::sync
