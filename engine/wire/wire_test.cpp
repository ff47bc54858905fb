/*
 * Checks the wire connection against exact bytes over a loopback TCP pair. Most tests wrap the
 * near end and build the far end's traffic by hand with U32, Frame and ExtFrame, so the reader and
 * writer are not merely tested against each other. Several tests place extra bytes or a known
 * frame after the one under test, and reading those back intact shows how much of the stream was
 * consumed. The last test instead accepts a connection from a libtorrent peer running in a Python
 * child process.
 */
#include "engine/wire/wire.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/needs.h"

namespace kestrune::wire {
namespace {

using namespace std::chrono_literals;
using base::net::Conn;
using Steady = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<base::net::Listener> ln;
  std::unique_ptr<Conn> near, far;  // near speaks the wire, far writes and reads raw bytes
};

// The near end is the accepted side of the connection and the far end the dialed one.
Pair Connected() {
  auto lp = zelt::testkit::ConnectLoopback();
  return {std::move(lp.ln), std::move(lp.accepted), std::move(lp.dialed)};
}

// Big-endian, as the wire wants it: U32(33554433) is the bytes 02 00 00 01. The braced list builds
// a string of exactly four chars, so zero bytes are kept and not taken for a terminator.
std::string U32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts the id as well as the payload, hence the + 1: a message without payload has
// length 1, and length 0 is left to keep-alives.
std::string Frame(std::uint8_t id, std::string_view payload) {
  return U32(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) + std::string(payload);
}

// The extension id is the first payload byte, so ExtFrame(2, "de") has length 4: the message id,
// the extension id and two bytes of dictionary.
std::string ExtFrame(std::uint8_t ext_id, std::string_view body) {
  return Frame(kExtended, std::string(1, static_cast<char>(ext_id)) + std::string(body));
}

// Blocks until n bytes have arrived, and on failure records the error but still returns n chars.
std::string ReadRaw(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = base::net::ReadFull(c, s);
  EXPECT_TRUE(r) << r.error().Text();
  return s;
}

TEST(Wire, HandshakeBytesBothWays) {
  auto p = Connected();
  wire::Conn w(*p.near);
  const std::string infohash = std::string(20, '\xab') + "ignored beyond twenty";
  const std::string peer_id = "-LD7552-abcdefghijkl";
  ASSERT_TRUE(w.WriteHandshake(infohash, peer_id));
  const std::string h = ReadRaw(*p.far, 68);
  // The literal is split because a hex escape takes every hex digit after it, and the B of
  // BitTorrent is one.
  EXPECT_EQ(h.substr(0, 20), "\x13" "BitTorrent protocol");
  // Offset 25 is the sixth of the eight reserved bytes, and its 0x10 bit announces the extension
  // protocol; the other seven must be zero.
  EXPECT_EQ(h[25], '\x10');
  EXPECT_EQ(h.substr(20, 5), std::string(5, '\0'));
  EXPECT_EQ(h.substr(26, 2), std::string(2, '\0'));
  EXPECT_EQ(h.substr(28, 20), infohash.substr(0, 20));
  EXPECT_EQ(h.substr(48, 20), peer_id);

  // Short values leave zeros; the reply is read as sent, unchecked past its header.
  std::jthread far_side([&] {
    // The far side needs its own thread because Handshake does not return until the reply sent
    // here has arrived.
    const std::string theirs = ReadRaw(*p.far, 68);
    EXPECT_EQ(theirs.substr(28), "abc" + std::string(17, '\0') + "-LD7552-" + std::string(12, '\0'));
    std::string reply = h;
    // A reserved byte is altered to show that the reader passes it through without judging it.
    reply[21] = '\x7f';
    EXPECT_TRUE(p.far->Write(reply + "rest"));
  });
  auto got = w.Handshake("abc", "-LD7552-");
  far_side.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 68u);
  EXPECT_EQ((*got)[21], '\x7f');
  // Nothing past the handshake was taken from the stream.
  EXPECT_EQ(ReadRaw(*p.near, 4), "rest");

  // Only the last header byte is wrong, and 20 + 48 bytes make a full handshake, so the failure
  // comes from the comparison and not from a short read.
  ASSERT_TRUE(p.far->Write("\x13" "BitTorrent protocoX" + std::string(48, '\0')));
  auto bad = w.ReadHandshake();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad handshake header");
}

TEST(Wire, ReadsSkipKeepAlivesAndOtherMessagesAndTakeNoMore) {
  auto p = Connected();
  wire::Conn w(*p.near);
  ASSERT_TRUE(p.far->Write(U32(0) + U32(0) + U32(0) + Frame(kPiece, "data") + U32(0) + Frame(kChoke, "")));
  auto m = w.ReadMessage();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, kPiece);
  EXPECT_EQ(m->Payload, "data");
  m = w.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, kChoke);
  EXPECT_EQ(m->Payload, "");

  // ReadExt has to drop two ordinary messages, an extended message too short to hold an extension
  // id, and two keep-alives before it reaches the dictionary.
  ASSERT_TRUE(p.far->Write(U32(0) + Frame(kBitfield, "\xff\x80") + Frame(kPiece, std::string(100000, 'p')) +
                           Frame(kExtended, "") + U32(0) + ExtFrame(3, "d1:ti7ee") + "next"));
  auto e = w.ReadExt();
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->ID, 3);
  EXPECT_EQ(e->Dict, (bencode::Dict{{"t", 7}}));
  EXPECT_EQ(ReadRaw(*p.near, 4), "next");

  // A stream that ends inside a frame gives the stream's own failure.
  ASSERT_TRUE(p.far->Write(U32(10) + "\x07" "abc"));
  // The frame promised 10 bytes and 4 came, so closing here ends the stream in mid-frame.
  p.far->Close();
  auto cut = w.ReadMessage();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::net::kUnexpectedEOF)) << cut.error().Text();
}

TEST(Wire, TheLengthLimitIsCheckedBeforeAnyBodyIsRead) {
  auto p = Connected();
  wire::Conn w(*p.near);
  // With the id added the frame length is exactly kMaxMessage, the largest that is accepted.
  const std::string body(kMaxMessage - 1, 'z');
  // A frame this big can exceed what the socket buffers hold, so writing it from the reading
  // thread could block for good.
  std::jthread writer([&] { EXPECT_TRUE(p.far->Write(Frame(kPiece, body))); });
  auto m = w.ReadMessage();
  writer.join();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Payload.size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 32 MiB.
  EXPECT_TRUE(m->Payload == body);

  // Only the length arrives; the body never does, and nothing waits for it.
  // Each read gives its failure's text, "" when it succeeds.
  using Read = std::string (*)(wire::Conn&);
  const Read reads[] = {
      [](wire::Conn& c) { auto r = c.ReadMessage(); return r ? std::string() : r.error().Text(); },
      [](wire::Conn& c) { auto r = c.ReadExt(); return r ? std::string() : r.error().Text(); },
  };
  for (Read read : reads) {
    // A new pair for each reader, since a refused frame leaves its stream without a usable frame
    // boundary.
    auto q = Connected();
    wire::Conn wq(*q.near);
    ASSERT_TRUE(q.far->Write(U32(kMaxMessage + 1)));
    const auto start = Steady::now();
    EXPECT_EQ(read(wq), "message too large: 33554433");
    EXPECT_LT(Steady::now() - start, 5s);
  }
}

TEST(Wire, ReadExtRefusesBadPayloadsAndConsumesThem) {
  // The rows cover an empty body, a dictionary followed by three stray bytes, and two valid values
  // that are not dictionaries.
  struct Case {
    std::string frame;
    const char* err;
  } cases[] = {
      {ExtFrame(1, ""), "bad ext payload: bencode: truncated"},
      {ExtFrame(1, "d1:ai1ee" "raw"), "bad ext payload: bencode: 3 trailing bytes"},
      {ExtFrame(1, "li1ee"), "ext payload is not a dict"},
      {ExtFrame(1, "4:spam"), "ext payload is not a dict"},
  };
  auto p = Connected();
  wire::Conn w(*p.near);
  for (const auto& c : cases) {
    // The good frame right behind the bad one is found only if the refused frame was consumed to
    // its end.
    ASSERT_TRUE(p.far->Write(c.frame + ExtFrame(2, "de")));
    auto bad = w.ReadExt();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), c.err);
    auto good = w.ReadExt();
    ASSERT_TRUE(good) << c.err << ": " << good.error().Text();
    EXPECT_EQ(good->ID, 2);
  }
  // A raw tail is read whole by ReadMessage.
  ASSERT_TRUE(w.WriteExtRaw(4, {{"msg_type", 1}, {"piece", 0}}, "tail"));
  wire::Conn far(*p.far);
  auto m = far.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, kExtended);
  // Extension id 4, the dictionary with its keys in sorted order, then the tail untouched. ReadExt
  // would refuse this as trailing bytes.
  EXPECT_EQ(m->Payload, "\x04" "d8:msg_typei1e5:piecei0ee" "tail");
}

TEST(Wire, ExtensionHandshakesAndUnencodableDictionaries) {
  auto p = Connected();
  wire::Conn w(*p.near);
  wire::Conn far(*p.far);
  // The rows are a plain handshake, an extra "v" that replaces the built one beside a new key, and
  // an extra empty "m" that replaces the names.
  struct Case {
    std::map<std::string, int> m;
    bencode::Dict extra;
    bencode::Dict want;
  } cases[] = {
      {{{"lirso_sync", 1}}, {}, {{"m", bencode::Dict{{"lirso_sync", 1}}}, {"v", "kestrune 0.1"}}},
      {{{"ut_metadata", 3}, {"ut_pex", 2}},
       {{"v", "other 9"}, {"metadata_size", 1234}},
       {{"m", bencode::Dict{{"ut_metadata", 3}, {"ut_pex", 2}}}, {"v", "other 9"}, {"metadata_size", 1234}}},
      {{{"lirso_sync", 1}}, {{"m", bencode::Dict{}}}, {{"m", bencode::Dict{}}, {"v", "kestrune 0.1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.extra.empty() ? w.ExtHandshake(c.m) : w.ExtHandshakeWith(c.m, c.extra));
    auto e = far.ReadExt();
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->ID, kExtHandshakeID);
    EXPECT_EQ(e->Dict, c.want);
  }

  auto bad = w.WriteExtRaw(1, {{"x", 0.5}}, "tail");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bencode: non-integer number 0.5");
  ASSERT_FALSE(w.WriteExt(1, {{"x", true}}));
  // Nothing of either reached the stream: the next frame is the first seen.
  ASSERT_TRUE(w.WriteMessage(kInterested, ""));
  EXPECT_EQ(ReadRaw(*p.far, 5), U32(1) + "\x02");
}

TEST(Wire, PeerIDs) {
  auto a = FreshPeerID();
  auto b = FreshPeerID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(a->substr(0, 8), "-LD7552-");
  EXPECT_NE(*a, *b);
  // The fetcher id is fixed, unlike the fresh ones: an 8-byte client prefix plus a tag that fills
  // it to 20.
  EXPECT_EQ(FetcherPeerID().size(), 20u);
  EXPECT_EQ(FetcherPeerID(), "-LD7552-" + std::string(kFetcherTag));
}

TEST(Wire, LibtorrentPeerTalksToUs) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  // Port 0 lets the system pick a free port, which the child is then told on its command line.
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln);
  const std::string infohash = "0123456789abcdefghij";
  zelt::testkit::ChildProcess child(
      "/usr/bin/python3",
      {std::string(WIRE_TEST_DIR) + "/libtorrent_peer.py", std::to_string((*ln)->Port()), util::ToHex(infohash),
       std::string(kClientVersion)},
      {});

  base::Result<std::string> theirs = "";
  base::Result<Ext> ext = Ext{};
  std::jthread peer([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    (*c)->SetDeadline(Steady::now() + 60s);
    wire::Conn w(**c);
    auto id = FreshPeerID();
    theirs = w.Handshake(infohash, *id);
    if (!theirs) return;
    ext = w.ReadExt();
    if (!ext) return;
    if (!w.ExtHandshake({{"lirso_sync", 1}})) return;
    // Keeps reading until the peer closes or the deadline passes, so the connection stays open
    // while the child finishes its own checks.
    while (w.ReadMessage()) {
    }
  });
  const int status = child.Wait(60s);
  (*ln)->Close();
  // The thread writes theirs and ext, so they may be read only after this join.
  peer.join();
  EXPECT_EQ(status, 0) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("{\"client\": \"kestrune 0.1\"}"), std::string::npos) << child.Out();

  ASSERT_TRUE(theirs) << theirs.error().Text();
  EXPECT_EQ(theirs->substr(28, 20), infohash);
  EXPECT_TRUE((*theirs)[25] & 0x10) << "libtorrent did not offer the extension protocol";
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ext->ID, kExtHandshakeID);
  ASSERT_TRUE(ext->Dict.contains("m"));
  EXPECT_TRUE(ext->Dict.at("m").AsDict());
  ASSERT_TRUE(ext->Dict.contains("v"));
  ASSERT_TRUE(ext->Dict.at("v").Str());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(ext->Dict.at("v").Str()->rfind("libtorrent", 0), 0u) << *ext->Dict.at("v").Str();
}

}  // namespace
}  // namespace kestrune::wire
