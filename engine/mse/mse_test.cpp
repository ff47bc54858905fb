#include "engine/mse/mse.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"

namespace kestrune::mse {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string Hex(std::string_view b) { return util::ToHex(b); }

TEST(RC4, KeystreamsOfRFC6229) {
  struct Case {
    const char* key;
    std::size_t offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 1008, "45129048e6a0ed0b56b490338f078da5"},
      {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
      {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
  };
  for (const auto& c : cases) {
    RC4 rc4(*util::FromHex(c.key));
    rc4.Discard(c.offset);
    std::string block(16, '\0');
    rc4.Apply(block);
    EXPECT_EQ(Hex(block), c.stream) << c.key << " at " << c.offset;
  }
}

TEST(RC4, MatchesPythonCryptographyInUnevenPieces) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  const std::string key = "a twenty byte key..!";
  const auto r = zelt::testkit::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
       "e = Cipher(algorithms.ARC4(sys.argv[1].encode()), mode=None).encryptor()\n"
       "e.update(bytes(1024))\n"
       "print(e.update(bytes(3000)).hex())\n",
       key});
  ASSERT_EQ(r.status, 0) << r.err;
  RC4 rc4(key);
  rc4.Discard(kDiscard);
  std::string ks(3000, '\0');
  for (std::size_t at = 0, step = 1; at < ks.size(); at += step, step = step * 3 % 997 + 1) {
    rc4.Apply(std::span(ks).subspan(at, std::min(step, ks.size() - at)));
  }
  EXPECT_EQ(Hex(ks) + "\n", r.out);
}

const std::string kServed = "served infohash 20 b";
const std::string kOther = "another infohash 20b";

// A listener that runs Accept, as the peer server does, on the connection of
// the scripted initiator started with args.
struct Scripted {
  std::unique_ptr<base::net::Listener> ln;
  std::unique_ptr<zelt::testkit::ChildProcess> child;
  std::unique_ptr<base::net::Conn> raw;
  base::Result<Accepted> accepted = std::unexpected(base::Error("not run"));

  Scripted(const std::string& infohash, std::vector<std::string> args) {
    auto l = base::net::Listen(0);
    EXPECT_TRUE(l);
    ln = std::move(*l);
    args.insert(args.begin(), {std::string(MSE_TEST_DIR) + "/mse_initiator.py", std::to_string(ln->Port()), Hex(infohash)});
    child = std::make_unique<zelt::testkit::ChildProcess>("/usr/bin/python3", args, std::map<std::string, std::string>{});
    auto c = ln->Accept();
    EXPECT_TRUE(c);
    raw = std::move(*c);
    raw->SetDeadline(Steady::now() + 30s);
    std::string sniffed(20, '\0');
    EXPECT_TRUE(base::net::ReadFull(*raw, sniffed));
    accepted = Accept(raw, sniffed, [] { return std::vector<std::string>{kOther, kServed}; });
  }
  // Ends the connection (the caller's part) and the script.
  int Finish() {
    if (accepted) {
      accepted->conn->Close();
    } else if (raw) {
      raw->Close();
    }
    return child->Wait(30s);
  }
};

TEST(MSE, RefusalsName) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  struct Case {
    std::string infohash;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {kServed, {"--pad-c", "513"}, "PadC of 513 exceeds the 512-byte limit"},
      {kServed, {"--ia", std::string(2 * 2049, 'a')}, "IA of 2049 is implausible"},
      // req1 ends at byte 4097 after their key.
      {kServed, {"--pad-a", "4077"}, "req1 never arrived: not found within 4096 bytes"},
      {"not served by us 20b", {}, "no infohash this node serves matches the encrypted request"},
      {kServed, {"--vc", "0000000000000001"}, "VC did not decrypt to zero — wrong key or not MSE"},
      {kServed, {"--provide", "0"}, "peer offered neither RC4 nor plaintext (provide=0)"},
      {kServed, {"--provide", "12"}, "peer offered neither RC4 nor plaintext (provide=12)"},
  };
  for (const auto& c : cases) {
    Scripted r(c.infohash, c.args);
    ASSERT_FALSE(r.accepted) << c.want;
    EXPECT_EQ(r.accepted.error().Text(), c.want);
    ASSERT_TRUE(r.raw);  // left with the caller
    r.Finish();
  }
}

struct Flow {
  const char* name;
  std::vector<std::string> args;
  int select;
};

void CheckFlow(const Flow& f) {
  SCOPED_TRACE(f.name);
  const std::string ia = "the initial payload: normally their handshake";
  const std::string after = "sent after the handshake";
  std::vector<std::string> args = f.args;
  bool custom_ia = false;
  for (const auto& a : args) custom_ia |= a == "--ia";
  if (!custom_ia) args.insert(args.end(), {"--ia", Hex(ia)});
  args.insert(args.end(), {"--expect", "5", "--after", Hex(after)});
  Scripted r(kServed, args);
  ASSERT_TRUE(r.accepted) << r.accepted.error().Text() << r.child->Err();
  EXPECT_EQ(r.accepted->infohash, kServed);
  base::net::Conn& c = *r.accepted->conn;

  // The initial payload comes in small pieces, none of them from the stream
  // (whose passed deadline would fail any read).
  std::string want_ia = ia;
  if (custom_ia) {
    auto it = std::find(f.args.begin(), f.args.end(), "--ia");
    want_ia = *util::FromHex(*(it + 1));
  }
  c.SetReadDeadline(Steady::now() - 1s);
  std::string got;
  char buf[7];
  while (got.size() < want_ia.size()) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, want_ia);
  EXPECT_FALSE(c.Read(buf));
  c.SetReadDeadline(Steady::now() + 30s);

  // Both streams go on where the handshake left them, or in the clear.
  ASSERT_TRUE(c.Write("hello"));
  std::string back(after.size(), '\0');
  ASSERT_TRUE(base::net::ReadFull(c, back));
  EXPECT_EQ(back, after);
  EXPECT_EQ(r.Finish(), 0) << r.child->Err();
  const std::string out = r.child->Out();
  EXPECT_NE(out.find("{\"select\": " + std::to_string(f.select) + ","), std::string::npos) << out;
  EXPECT_NE(out.find("{\"got\": \"" + Hex("hello") + "\"}"), std::string::npos) << out;
}

TEST(MSE, ChoiceAndStreams) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  const Flow flows[] = {
      {"both offered", {"--provide", "3"}, 2},
      {"rc4 only", {"--provide", "2"}, 2},
      {"plaintext only", {"--provide", "1"}, 1},
      {"plaintext among unknown bits", {"--provide", "13"}, 1},
  };
  for (const auto& f : flows) CheckFlow(f);
}

TEST(MSE, LimitsAccepted) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  const Flow flows[] = {
      {"PadC of 512", {"--pad-c", "512"}, 2},
      {"IA of 2048", {"--ia", std::string(2 * 2048, 'b')}, 2},
      // req1 ends exactly at byte 4096 after their key.
      {"req1 at the end of the window", {"--pad-a", "4076"}, 2},
  };
  for (const auto& f : flows) CheckFlow(f);
}

std::mutex trace_mu;
std::vector<std::string> trace_lines;

TEST(MSE, TraceNeverSeesTheSecret) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  SetTrace([](std::string_view line) {
    std::lock_guard lock(trace_mu);
    trace_lines.emplace_back(line);
  });
  Scripted r(kServed, {"--pad-a", "100", "--ia", Hex("x")});
  SetTrace(nullptr);
  ASSERT_TRUE(r.accepted) << r.accepted.error().Text();
  EXPECT_EQ(r.Finish(), 0) << r.child->Err();
  const std::string out = r.child->Out();
  const auto at = out.find("\"secret\": \"");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string secret = out.substr(at + 11, 192);
  std::lock_guard lock(trace_mu);
  ASSERT_EQ(trace_lines.size(), 2u);
  EXPECT_EQ(trace_lines[0].rfind("their key ", 0), 0u) << trace_lines[0];
  EXPECT_EQ(trace_lines[1], "req1 found after 100 bytes of PadA");
  for (const auto& line : trace_lines) {
    for (std::size_t i = 0; i + 16 <= secret.size(); i += 16) {
      EXPECT_EQ(line.find(secret.substr(i, 16)), std::string::npos) << line;
    }
  }
}

TEST(MSE, LibtorrentConnectsEncrypted) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  const std::string infohash = "0123456789abcdefghij";
  for (const std::string level : {"rc4", "plaintext"}) {
    SCOPED_TRACE(level);
    auto ln = base::net::Listen(0);
    ASSERT_TRUE(ln);
    zelt::testkit::ChildProcess child("/usr/bin/python3",
                                      {std::string(MSE_TEST_DIR) + "/libtorrent_mse_peer.py",
                                       std::to_string((*ln)->Port()), Hex(infohash), level,
                                       std::string(wire::kClientVersion)},
                                      {});
    base::Result<std::string> theirs = std::unexpected(base::Error("no connection"));
    base::Result<wire::Ext> ext = std::unexpected(base::Error("no connection"));
    std::string accept_error;
    std::jthread peer([&] {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::unique_ptr<base::net::Conn> raw = std::move(*c);
      raw->SetDeadline(Steady::now() + 60s);
      std::string sniffed(20, '\0');
      if (!base::net::ReadFull(*raw, sniffed)) return;
      auto a = Accept(raw, sniffed, [&] { return std::vector<std::string>{infohash}; });
      if (!a) {
        accept_error = a.error().Text();
        return;
      }
      wire::Conn w(*a->conn);
      theirs = w.ReadHandshake();
      if (!theirs) return;
      auto id = wire::FreshPeerID();
      if (!w.WriteHandshake(infohash, *id)) return;
      ext = w.ReadExt();
      if (!ext) return;
      if (!w.ExtHandshake({{"lirso_sync", 1}})) return;
      while (w.ReadMessage()) {
      }
    });
    const int status = child.Wait(60s);
    (*ln)->Close();
    peer.join();
    EXPECT_EQ(status, 0) << child.Out() << child.Err();
    EXPECT_EQ(accept_error, "");
    const std::string flags = level == "rc4" ? "\"rc4\": true, \"plaintext\": false"
                                             : "\"rc4\": false, \"plaintext\": true";
    EXPECT_NE(child.Out().find("{\"client\": \"kestrune 0.1\", " + flags + "}"), std::string::npos) << child.Out();
    ASSERT_TRUE(theirs) << theirs.error().Text();
    EXPECT_EQ(theirs->substr(28, 20), infohash);
    ASSERT_TRUE(ext) << ext.error().Text();
    EXPECT_EQ(ext->ID, wire::kExtHandshakeID);
  }
}

}  // namespace
}  // namespace kestrune::mse
