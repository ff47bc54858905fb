#include "engine/secure/secure.h"
#include "engine/secure/testing/script_wire.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "engine/keys/keys.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/needs.h"

namespace kestrune::secure {
namespace {

using namespace std::chrono_literals;
using base::net::Conn;
using Steady = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<base::net::Listener> ln;
  std::unique_ptr<Conn> near, far;  // near dials, far is accepted
};

Pair Connected() {
  auto lp = zelt::testkit::ConnectLoopback();
  return {std::move(lp.ln), std::move(lp.dialed), std::move(lp.accepted)};
}

keys::Keypair Node(char fill) {
  auto kp = keys::KeypairFromSeed(std::string(32, fill));
  EXPECT_TRUE(kp);
  return *kp;
}

std::string ReadRaw(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = base::net::ReadFull(c, s);
  EXPECT_TRUE(r) << r.error().Text();
  return s;
}

std::string Text(const base::Error& e) { return e.Text(); }

// The responder as the peer server runs it: 20 bytes read to tell the
// protocol, the 19 after the first handed back in front of the stream.
base::Result<Session> Respond(std::unique_ptr<Conn>& raw, const keys::Keypair& kp) {
  std::string head(20, '\0');
  if (auto r = base::net::ReadFull(*raw, head); !r) return std::unexpected(r.error());
  std::unique_ptr<Conn> rest = std::make_unique<base::net::prefixConn>(std::move(raw), head.substr(1));
  return Server(rest, kp.PrivateKey, kp.PublicKey);
}

struct Both {
  base::Result<Session> client = std::unexpected(base::Error("not run"));
  base::Result<Session> server = std::unexpected(base::Error("not run"));
};

// Client on near and the responder on far, at the same time.
Both Handshake(Pair& p, const keys::Keypair& c, const keys::Keypair& s, std::string expected = "") {
  Both b;
  std::jthread server([&] { b.server = Respond(p.far, s); });
  b.client = Client(p.near, c.PrivateKey, c.PublicKey, expected);
  server.join();
  return b;
}

TEST(Secure, FixedBytesNeverChange) {
  EXPECT_EQ(kMagic, "P2PSEC01");
  EXPECT_EQ(kSignatureLabel, "kestrune1");
  EXPECT_EQ(kRoleResponder, '\x52');
  EXPECT_EQ(kRoleInitiator, '\x49');
  EXPECT_EQ(kDirInitiatorToResponder, "i2r");
  EXPECT_EQ(kDirResponderToInitiator, "r2i");
  EXPECT_EQ(kNonceTail, '\x01');
  EXPECT_EQ(kMinFrame, 16u);
  EXPECT_EQ(kMaxFrame, 33554448u);
}

TEST(Secure, HandshakeProvesBothNodesAndFramesFlow) {
  const auto a = Node('a'), b = Node('b');
  auto p = Connected();
  Conn* client_raw = p.near.get();
  Conn* server_raw = p.far.get();
  // Message 1 as it leaves the initiator.
  std::string first;
  {
    auto q = Connected();
    std::jthread t([&] { (void)Client(q.near, a.PrivateKey, a.PublicKey, ""); });
    first = ReadRaw(*q.far, kHelloSize);
    q.far->Close();
  }
  EXPECT_EQ(first.substr(0, 8), "P2PSEC01");
  EXPECT_EQ(first.substr(40), a.PublicKey);

  auto hs = Handshake(p, a, b, keys::Fingerprint(b.PublicKey));
  ASSERT_TRUE(hs.client) << Text(hs.client.error());
  ASSERT_TRUE(hs.server) << Text(hs.server.error());
  EXPECT_EQ(hs.client->node_id, keys::Fingerprint(b.PublicKey));
  EXPECT_EQ(hs.server->node_id, keys::Fingerprint(a.PublicKey));
  Conn& c = *hs.client->conn;
  Conn& s = *hs.server->conn;
  EXPECT_EQ(c.RemoteAddr(), client_raw->RemoteAddr());
  EXPECT_EQ(s.LocalAddr(), server_raw->LocalAddr());

  // Each side's first frame opens on the other: both count from 0.
  ASSERT_TRUE(s.Write("from the responder"));
  ASSERT_TRUE(c.Write("from the initiator"));
  EXPECT_EQ(ReadRaw(c, 18), "from the responder");
  EXPECT_EQ(ReadRaw(s, 18), "from the initiator");

  // A 100-byte frame through a 10-byte buffer: after the first read the
  // stream is never touched (a passed deadline would fail any read of it).
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10 + (i / 10) % 3);
  ASSERT_TRUE(c.Write(hundred));
  char buf[10];
  ASSERT_EQ(s.Read(buf), 10u);
  std::string got(buf, 10);
  s.SetReadDeadline(Steady::now() - 1s);
  for (int i = 0; i < 9; ++i) {
    auto n = s.Read(buf);
    ASSERT_TRUE(n) << Text(n.error());
    ASSERT_EQ(*n, 10u);
    got.append(buf, 10);
  }
  EXPECT_EQ(got, hundred);
  auto none = s.Read(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::net::kTimeout)) << Text(none.error());

  // Close reaches the raw stream.
  ASSERT_TRUE(c.Close());
  auto eof = server_raw->Read(buf);
  EXPECT_FALSE(eof);
}

TEST(Secure, HandshakeFailures) {
  const auto a = Node('a'), b = Node('b');
  {
    // Any other 7 bytes after the first: refused, nothing written.
    auto p = Connected();
    ASSERT_TRUE(p.near->Write("P2PSEC02" + std::string(64, 'k')));
    char first;
    ASSERT_TRUE(base::net::ReadFull(*p.far, std::span(&first, 1)));
    auto s = Server(p.far, b.PrivateKey, b.PublicKey);
    ASSERT_FALSE(s);
    EXPECT_EQ(Text(s.error()), "secure handshake: bad magic");
    ASSERT_TRUE(p.far);  // left with the caller
    p.far->Close();
    char c;
    auto r = p.near->Read(std::span(&c, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::net::kEOF)) << Text(r.error());
  }
  {
    // Another responder than expected: the initiator stops after the 128
    // bytes, so the responder's read of 64 ends with the stream.
    auto p = Connected();
    Both hs;
    std::jthread server([&] { hs.server = Respond(p.far, b); });
    hs.client = Client(p.near, a.PrivateKey, a.PublicKey, keys::Fingerprint(a.PublicKey));
    ASSERT_FALSE(hs.client);
    EXPECT_EQ(Text(hs.client.error()), "secure handshake: server identity mismatch");
    ASSERT_TRUE(p.near);
    p.near->Close();
    server.join();
    ASSERT_FALSE(hs.server);
    EXPECT_TRUE(hs.server.error().Is(base::net::kEOF)) << Text(hs.server.error());
  }
}

// A responder played by hand: reads message 1 and answers with the given
// ephemeral key and signature (over the real transcript when sign is set).
TEST(Secure, ClientRefusesBadResponders) {
  const auto a = Node('a'), b = Node('b');
  struct Case {
    const char* name;
    std::string eph;
    char role;  // signed with this role tag; 0 for a signature of zeros
    const char* want;
  } cases[] = {
      {"zero signature", std::string(32, '\x09'), 0, "secure handshake: server signature invalid"},
      {"initiator's tag", std::string(32, '\x09'), kRoleInitiator, "secure handshake: server signature invalid"},
      {"low-order key", std::string(32, '\0'), kRoleResponder, "x25519: no shared secret with that public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connected();
    std::jthread responder([&] {
      std::string m1(kHelloSize, '\0');
      if (!base::net::ReadFull(*p.far, m1)) return;
      const std::string t = keys::Sha256({kMagic, m1.substr(8, 32), m1.substr(40, 32), c.eph, b.PublicKey});
      std::string sig(64, '\0');
      if (c.role) sig = *keys::SignOp(b.PrivateKey, std::string(kSignatureLabel) + c.role + t);
      EXPECT_TRUE(p.far->Write(c.eph + b.PublicKey + sig));
    });
    auto r = Client(p.near, a.PrivateKey, a.PublicKey, "");
    responder.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), c.want);
  }
}

// An initiator played by hand: sends message 1 with the given ephemeral key,
// then a signature over the real transcript with the given tag, or zeros.
TEST(Secure, ServerRefusesBadInitiators) {
  const auto a = Node('a'), b = Node('b'), other = Node('o');
  struct Case {
    const char* name;
    std::string eph;
    const keys::Keypair* signer;  // null for a signature of zeros
    char role;
    const char* want;
  } cases[] = {
      {"zero signature", std::string(32, '\x09'), nullptr, 0, "secure handshake: client signature invalid"},
      {"responder's tag", std::string(32, '\x09'), &a, kRoleResponder, "secure handshake: client signature invalid"},
      {"another key", std::string(32, '\x09'), &other, kRoleInitiator, "secure handshake: client signature invalid"},
      {"low-order key", std::string(32, '\0'), &a, kRoleInitiator, "x25519: no shared secret with that public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connected();
    std::jthread initiator([&] {
      if (!p.near->Write(std::string(kMagic.substr(1)) + c.eph + a.PublicKey)) return;
      std::string m2(kReplySize, '\0');
      if (!base::net::ReadFull(*p.near, m2)) return;
      const std::string t = keys::Sha256({kMagic, c.eph, a.PublicKey, m2.substr(0, 32), m2.substr(32, 32)});
      std::string sig(64, '\0');
      if (c.signer) sig = *keys::SignOp(c.signer->PrivateKey, std::string(kSignatureLabel) + c.role + t);
      EXPECT_TRUE(p.near->Write(sig));
    });
    auto r = Server(p.far, b.PrivateKey, b.PublicKey);
    initiator.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), c.want);
  }
}

// Client and responder on two connections with the test in the middle,
// handing on the handshake and taking the sealed frames as they travel.
struct Relayed {
  Pair a, b;  // a.near: the initiator's raw stream; b.far: the responder's
  Both hs;

  Relayed(const keys::Keypair& c, const keys::Keypair& s) : a(Connected()), b(Connected()) {
    std::jthread server([&] { hs.server = Respond(b.far, s); });
    std::jthread relay([&] {
      EXPECT_TRUE(b.near->Write(ReadRaw(*a.far, kHelloSize)));
      EXPECT_TRUE(a.far->Write(ReadRaw(*b.near, kReplySize)));
      EXPECT_TRUE(b.near->Write(ReadRaw(*a.far, kSignatureSize)));
    });
    hs.client = Client(a.near, c.PrivateKey, c.PublicKey, "");
  }
  Conn& client() { return *hs.client->conn; }
  Conn& server() { return *hs.server->conn; }
  // The next whole frame the initiator sent, length included.
  std::string Take() {
    std::string head = ReadRaw(*a.far, 4);
    const std::uint32_t len = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                              (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
    return head + ReadRaw(*a.far, len);
  }
  void Give(std::string_view bytes) { EXPECT_TRUE(b.near->Write(bytes)); }
};

std::string U32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Secure, FrameLengthsAtTheEdges) {
  const auto a = Node('a'), b = Node('b');
  {
    Relayed r(a, b);
    ASSERT_TRUE(r.hs.client && r.hs.server);
    // An empty frame is the smallest and is skipped; the largest is taken whole.
    ASSERT_TRUE(r.client().Write(""));
    ASSERT_TRUE(r.client().Write("after empty"));
    const std::string empty = r.Take();
    EXPECT_EQ(empty.substr(0, 4), U32(16));
    r.Give(empty);
    r.Give(r.Take());
    EXPECT_EQ(ReadRaw(r.server(), 11), "after empty");

    const std::string big(kMaxPlaintext, 'z');
    std::jthread w([&] { EXPECT_TRUE(r.client().Write(big)); });
    const std::string frame = r.Take();
    EXPECT_EQ(frame.substr(0, 4), U32(kMaxFrame));
    std::jthread g([&] { r.Give(frame); });
    EXPECT_TRUE(ReadRaw(r.server(), big.size()) == big);
  }
  // Lengths outside the bounds fail on the length alone: no body is ever sent.
  struct Case {
    std::uint32_t len;
    const char* want;
  } refused[] = {{15, "secure: bad frame length 15"},
                 {0, "secure: bad frame length 0"},
                 {kMaxFrame + 1, "secure: bad frame length 33554449"}};
  for (const auto& c : refused) {
    Relayed r(a, b);
    ASSERT_TRUE(r.hs.client && r.hs.server);
    r.Give(U32(c.len));
    char buf[8];
    auto bad = r.server().Read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Text(bad.error()), c.want);
    // The session is lost: a good frame after it is not read.
    ASSERT_TRUE(r.client().Write("good"));
    r.Give(r.Take());
    auto again = r.server().Read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(Text(again.error()), c.want);
  }
}

TEST(Secure, SwappedReplayedAndForeignFramesFailToOpen) {
  const auto a = Node('a'), b = Node('b');
  const std::string kAuth = "secure: frame auth failed: aes-gcm: message authentication failed";
  char buf[16];
  {
    Relayed r(a, b);
    ASSERT_TRUE(r.hs.client && r.hs.server);
    ASSERT_TRUE(r.client().Write("one"));
    ASSERT_TRUE(r.client().Write("two"));
    const std::string one = r.Take(), two = r.Take();
    r.Give(two);
    r.Give(one);
    auto bad = r.server().Read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Text(bad.error()), kAuth);
  }
  std::string first_frame;
  {
    Relayed r(a, b);
    ASSERT_TRUE(r.hs.client && r.hs.server);
    ASSERT_TRUE(r.client().Write("one"));
    first_frame = r.Take();
    r.Give(first_frame);
    r.Give(first_frame);
    EXPECT_EQ(ReadRaw(r.server(), 3), "one");
    auto bad = r.server().Read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Text(bad.error()), kAuth);
  }
  {
    // The same nodes again: fresh keys, so the same first plaintext seals
    // differently and the earlier session's frame does not open.
    Relayed r(a, b);
    ASSERT_TRUE(r.hs.client && r.hs.server);
    ASSERT_TRUE(r.client().Write("one"));
    const std::string mine = r.Take();
    EXPECT_NE(mine, first_frame);
    r.Give(first_frame);
    auto bad = r.server().Read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Text(bad.error()), kAuth);
  }
}

// Frames smaller than, as large as and larger than the reader's buffer, and
// larger than the pieces a frame is opened in, in one stream: whatever the
// buffer, the bytes come out whole and in order.
TEST(Secure, FramesOfAnySizeReadThroughAnyBuffer) {
  const auto a = Node('a'), b = Node('b');
  const std::size_t sizes[] = {1, 0, 4096, 300 * 1024, 17, 1 << 20, 3, 600 * 1024 + 5, 4096};
  std::string all;
  std::vector<std::string> frames;
  for (std::size_t n : sizes) {
    std::string f(n, '\0');
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<char>(all.size() + i * 7);
    all += f;
    frames.push_back(std::move(f));
  }
  for (std::size_t buffer : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20, std::size_t{2} << 20}) {
    SCOPED_TRACE(buffer);
    auto p = Connected();
    auto hs = Handshake(p, a, b);
    ASSERT_TRUE(hs.client && hs.server);
    std::jthread w([&] {
      for (const auto& f : frames) EXPECT_TRUE(hs.client->conn->Write(f));
    });
    std::string got, buf(buffer, '\0');
    while (got.size() < all.size()) {
      auto n = hs.server->conn->Read(buf);
      ASSERT_TRUE(n) << Text(n.error());
      ASSERT_GT(*n, 0u);
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == all);
  }
  // One byte altered far into a frame that fits the buffer: the read fails
  // and hands out nothing, nor does any read after it.
  Relayed r(a, b);
  ASSERT_TRUE(r.hs.client && r.hs.server);
  const std::string big(700 * 1024, 'q');
  std::jthread w([&] { EXPECT_TRUE(r.client().Write(big)); });
  std::string frame = r.Take();
  frame[4 + 600 * 1024] ^= 1;
  std::jthread g([&] { r.Give(frame); });
  std::string buf(1 << 20, '\0');
  auto bad = r.server().Read(buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Text(bad.error()), "secure: frame auth failed: aes-gcm: message authentication failed");
  EXPECT_FALSE(r.server().Read(buf));
}

TEST(Secure, LargeWritesSplitIntoFramesInOrder) {
  const auto a = Node('a'), b = Node('b');
  Relayed r(a, b);
  ASSERT_TRUE(r.hs.client && r.hs.server);
  std::string data(40 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  std::jthread w([&] { EXPECT_TRUE(r.client().Write(data)); });
  std::jthread relay([&] {
    const std::string f1 = r.Take();
    const std::string f2 = r.Take();
    EXPECT_EQ(f1.substr(0, 4), U32(kMaxFrame));
    EXPECT_EQ(f2.substr(0, 4), U32(8 * 1024 * 1024 + 16));
    r.Give(f1);
    r.Give(f2);
  });
  EXPECT_TRUE(ReadRaw(r.server(), data.size()) == data);
}

// A stream whose next write fails once, when asked.
class FlakyConn final : public base::net::WrapConn {
 public:
  using WrapConn::WrapConn;
  base::Result<void> Write(std::string_view data) override {
    if (fail_next) {
      fail_next = false;
      return std::unexpected(base::Error("write refused"));
    }
    return WrapConn::Write(data);
  }
  bool fail_next = false;
};

TEST(Secure, AFrameThatFailedToGoOutStillUsedItsNumber) {
  const auto a = Node('a'), b = Node('b');
  auto p = Connected();
  auto flaky_owner = std::make_unique<FlakyConn>(std::move(p.near));
  FlakyConn* flaky = flaky_owner.get();
  p.near = std::move(flaky_owner);
  auto hs = Handshake(p, a, b);
  ASSERT_TRUE(hs.client && hs.server);
  flaky->fail_next = true;
  auto w = hs.client->conn->Write("lost");
  ASSERT_FALSE(w);
  EXPECT_EQ(Text(w.error()), "write refused");
  // The next frame carries number 1, which the receiver, expecting 0, refuses.
  ASSERT_TRUE(hs.client->conn->Write("next"));
  char buf[8];
  auto r = hs.server->conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "secure: frame auth failed: aes-gcm: message authentication failed");
}

TEST(Secure, StreamFailuresComeBackUnchanged) {
  const auto a = Node('a'), b = Node('b');
  Relayed r(a, b);
  ASSERT_TRUE(r.hs.client && r.hs.server);
  ASSERT_TRUE(r.client().Write("cut short"));
  const std::string frame = r.Take();
  r.Give(frame.substr(0, 10));
  r.b.near->Close();
  char buf[16];
  auto cut = r.server().Read(buf);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::net::kUnexpectedEOF)) << Text(cut.error());
}

// The python peer is given the build's fixed bytes and plays the other role.
TEST(Secure, IndependentPeerBothRoles) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  const auto ours = Node('u'), theirs = Node('t');
  for (const std::string role : {"initiator", "responder"}) {
    SCOPED_TRACE(role);
    auto ln = base::net::Listen(0);
    ASSERT_TRUE(ln);
    std::vector<std::string> args{std::string(SECURE_TEST_DIR) + "/secure_peer.py", role, std::to_string((*ln)->Port()),
                                  util::ToHex(theirs.PrivateKey)};
    for (auto& v : testing::ScriptWire()) args.push_back(std::move(v));
    args.push_back("hello from " + role);
    zelt::testkit::ChildProcess child("/usr/bin/python3", args, {});
    auto raw = (*ln)->Accept();
    ASSERT_TRUE(raw);
    (*raw)->SetDeadline(Steady::now() + 30s);
    auto s = role == "initiator" ? Respond(*raw, ours)
                                 : Client(*raw, ours.PrivateKey, ours.PublicKey, keys::Fingerprint(theirs.PublicKey));
    ASSERT_TRUE(s) << Text(s.error()) << child.Err();
    EXPECT_EQ(s->node_id, keys::Fingerprint(theirs.PublicKey));
    const std::string want = "hello from " + role;
    EXPECT_EQ(ReadRaw(*s->conn, want.size()), want);
    ASSERT_TRUE(s->conn->Write("and back"));
    EXPECT_EQ(child.Wait(30s), 0) << child.Err();
    EXPECT_NE(child.Out().find("{\"peer\": \"" + keys::Fingerprint(ours.PublicKey) + "\"}"), std::string::npos)
        << child.Out();
    EXPECT_NE(child.Out().find("{\"got\": \"and back\"}"), std::string::npos) << child.Out();
  }
}

}  // namespace
}  // namespace kestrune::secure
