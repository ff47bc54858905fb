#include "engine/qtransport/endpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "engine/keys/keys.h"
#include "engine/qtransport/endpoint_internal.h"
#include "engine/qtransport/testing/open.h"
#include "engine/secure/secure.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::qtransport {
namespace {

using namespace std::chrono_literals;
using base::net::Conn;

std::string Addr(const Endpoint& e) { return "127.0.0.1:" + std::to_string(e.Port()); }
base::net::UdpAddr UdpOf(const Endpoint& e) { return {{127, 0, 0, 1}, e.Port()}; }

using testing::Open;

// A condition met within a deadline, or false.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// What a set of connections reported to the test's hooks.
struct Seen {
  std::mutex mu;
  std::vector<detail::CloseSeen> closes;
  std::vector<detail::HandshakeSeen> handshakes;

  detail::Settings Hooks(detail::Settings s = {}) {
    s.OnPeerClose = [this](const detail::CloseSeen& c) {
      std::lock_guard lock(mu);
      closes.push_back(c);
    };
    s.OnHandshake = [this](const detail::HandshakeSeen& h) {
      std::lock_guard lock(mu);
      handshakes.push_back(h);
    };
    return s;
  }
  std::vector<detail::CloseSeen> Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
  std::vector<detail::HandshakeSeen> Handshakes() {
    std::lock_guard lock(mu);
    return handshakes;
  }
};

// An endpoint that serves every stream with handler (an echo by default).
struct Server {
  std::shared_ptr<Endpoint> ep;
  base::Result<void> served = base::Ok();
  std::jthread serving;  // last, so that it ends before served goes

  static void Echo(std::unique_ptr<Conn> c) {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = c->Read(buf);
      if (!n || !c->Write({buf.data(), *n})) break;
    }
    (void)c->Close();
  }

  explicit Server(detail::Settings s = {}, Endpoint::Handler handler = Echo) : ep(Open(std::move(s))) {
    serving = std::jthread([this, handler] { served = ep->Serve({}, handler); });
  }
  ~Server() { (void)ep->Close(); }
};

base::Result<std::unique_ptr<Conn>> DialWithin(Endpoint& from, const std::string& to, std::chrono::seconds t = 10s) {
  auto [ctx, cancel] = base::Context::WithTimeout({}, t);
  return from.Dial(ctx, to);
}

// How many entries dir holds besides "." and "..": the open descriptors or
// the tasks, under /proc/self.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Endpoint, MovesSixtyFourMebibytesEachWayByteExact) {
  Server srv;
  auto cli = Open();
  EXPECT_NE(cli->Port(), 0);
  EXPECT_NE(srv.ep->Port(), 0);
  EXPECT_NE(cli->Port(), srv.ep->Port());
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  constexpr std::size_t kTotal = 64u << 20;
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& ch : block) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    for (std::size_t i = 0; i < kTotal / block.size(); ++i) {
      // Each block is shifted by its number, so a lost or repeated block shows.
      std::string b = block;
      b[0] = static_cast<char>(i);
      if (!(*c)->Write(b)) return;
    }
    wrote = true;
  });
  std::string got(block.size(), '\0');
  for (std::size_t i = 0; i < kTotal / block.size(); ++i) {
    ASSERT_TRUE(base::net::ReadFull(**c, got)) << "block " << i;
    std::string want = block;
    want[0] = static_cast<char>(i);
    ASSERT_TRUE(got == want) << "block " << i << " differs";
  }
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE((*c)->Close());
}

TEST(Endpoint, StreamRunsTheSecureWireUnchanged) {
  const auto a = keys::KeypairFromSeed(std::string(32, 'a'));
  const auto b = keys::KeypairFromSeed(std::string(32, 'b'));
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::string echoed;
  Server srv({}, [&](std::unique_ptr<Conn> raw) {
    char first;
    if (!base::net::ReadFull(*raw, std::span(&first, 1))) return;
    auto s = secure::Server(raw, b->PrivateKey, b->PublicKey);
    if (!s) return;
    char buf[5];
    if (!base::net::ReadFull(*s->conn, buf)) return;
    (void)s->conn->Write(std::string_view(buf, 5));
  });
  auto cli = Open();
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  auto s = secure::Client(*c, a->PrivateKey, a->PublicKey, "");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->conn->Write("ahoy!"));
  char buf[5];
  ASSERT_TRUE(base::net::ReadFull(*s->conn, buf));
  EXPECT_EQ(std::string_view(buf, 5), "ahoy!");
}

// Passes datagrams between one client and a server, keeping the size of the
// largest that the client sent.
struct Relay {
  std::unique_ptr<base::net::UdpConn> near, far;  // facing the client, facing the server
  base::net::UdpAddr server;
  std::mutex mu;
  base::net::UdpAddr client;
  std::size_t largest = 0;
  std::jthread up, down;

  explicit Relay(base::net::UdpAddr to) : server(to) {
    auto n = base::net::ListenUDP(0), f = base::net::ListenUDP(0);
    if (!n || !f) throw std::runtime_error("relay: listen");
    near = std::move(*n);
    far = std::move(*f);
    for (auto* u : {near.get(), far.get()}) u->SetBuffers(4 << 20);
    up = std::jthread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        auto d = near->ReadFrom(buf);
        if (!d) return;
        {
          std::lock_guard lock(mu);
          client = d->From;
          largest = std::max(largest, d->N);
        }
        (void)far->WriteTo({buf.data(), d->N}, server);
      }
    });
    down = std::jthread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        auto d = far->ReadFrom(buf);
        if (!d) return;
        std::lock_guard lock(mu);
        (void)near->WriteTo({buf.data(), d->N}, client);
      }
    });
  }
  ~Relay() {
    (void)near->Close();
    (void)far->Close();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(near->Port()); }
  std::size_t Largest() {
    std::lock_guard lock(mu);
    return largest;
  }
};

TEST(Endpoint, PathProbesRaiseThePacketSizePastTheMinimum) {
  Server srv;
  auto cli = Open();
  Relay relay(UdpOf(*srv.ep));
  auto c = DialWithin(*cli, relay.Addr());
  ASSERT_TRUE(c) << c.error().Text();
  // Packets start at QUIC's minimum of 1200 bytes; a larger probe that the
  // path carries lets them grow.
  const std::string block(64 * 1024, 'x');
  std::string back(block.size(), '\0');
  EXPECT_TRUE(Eventually([&] { return (*c)->Write(block) && base::net::ReadFull(**c, back) && relay.Largest() > 1200; }))
      << "largest datagram " << relay.Largest();
}

// A server's handler that holds each stream unread until the test lets go.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::unique_ptr<Conn>> held;

  Endpoint::Handler Handler() {
    return [this](std::unique_ptr<Conn> c) {
      std::unique_lock lock(mu);
      held.push_back(std::move(c));
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

// Lets the held handlers go before the server that runs them closes.
struct Releaser {
  Holder& h;
  ~Releaser() { h.Release(); }
};

TEST(Endpoint, DeadlinesFailWithTimeoutAndCloseWakesABlockedRead) {
  Holder h;
  Server srv({}, h.Handler());
  Releaser release{h};
  auto cli = Open();
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  Conn& conn = **c;

  // Read: nothing comes.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  char buf[16];
  auto r = conn.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::net::kTimeout)) << r.error().Text();

  // Write: the server never reads, so windows and the send buffer fill.
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  const std::string block(1 << 20, 'x');
  base::Result<void> w = base::Ok();
  for (int i = 0; i < 64 && w; ++i) w = conn.Write(block);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::net::kTimeout)) << w.error().Text();

  // A read blocked without a deadline wakes when another task closes.
  conn.SetDeadline(base::net::kNoDeadline);
  base::Result<std::size_t> blocked = 0;
  std::jthread reader([&] { blocked = conn.Read(buf); });
  std::this_thread::sleep_for(50ms);  // let the read block; the result does not depend on it
  EXPECT_TRUE(conn.Close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::net::kClosed)) << blocked.error().Text();
}

TEST(Endpoint, MovedDeadlineWakesABlockedRead) {
  Holder h;
  Server srv({}, h.Handler());
  Releaser release{h};
  auto cli = Open();
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  base::Result<std::size_t> blocked = 0;
  std::jthread reader([&] {
    char buf[4];
    blocked = (*c)->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  (*c)->SetReadDeadline(std::chrono::steady_clock::now());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::net::kTimeout)) << blocked.error().Text();
}

TEST(Endpoint, SixteenConcurrentDialsComplete) {
  Server srv;
  auto cli = Open();
  std::vector<std::jthread> dials;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    dials.emplace_back([&, i] {
      auto c = DialWithin(*cli, Addr(*srv.ep), 20s);
      if (!c) return;
      const std::string msg = "dial " + std::to_string(i);
      std::string got(msg.size(), '\0');
      if ((*c)->Write(msg) && base::net::ReadFull(**c, got) && got == msg) ++ok;
    });
  }
  dials.clear();
  EXPECT_EQ(ok.load(), 16);
}

TEST(Endpoint, CloseLeavesNoTaskOrDescriptor) {
  {
    // The process's one deadline timer starts with the first deadline and stays.
    auto [warm, cancel] = base::Context::WithTimeout({}, 1s);
    cancel();
  }
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  {
    Server srv;
    auto cli = Open();
    std::vector<std::unique_ptr<Conn>> open;
    for (int i = 0; i < 4; ++i) {
      auto c = DialWithin(*cli, Addr(*srv.ep));
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_TRUE((*c)->Write("x"));
      char b;
      ASSERT_TRUE(base::net::ReadFull(**c, std::span(&b, 1)));
      open.push_back(std::move(*c));
    }
    base::Result<std::size_t> blocked = 0;
    std::jthread reader([&] {
      char b[4];
      blocked = open[0]->Read(b);
    });
    EXPECT_TRUE(cli->Close());
    reader.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Is(base::net::kClosed)) << blocked.error().Text();
    EXPECT_TRUE(srv.ep->Close());
    srv.serving.join();
    ASSERT_FALSE(srv.served);
    EXPECT_TRUE(srv.served.error().Is(base::net::kClosed));
    auto late = DialWithin(*cli, Addr(*srv.ep));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(base::net::kClosed)) << late.error().Text();
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") == tasks; }));
}

TEST(Endpoint, ClosesAsThePeerSeesThem) {
  struct Case {
    const char* name;
    bool server_grants_streams;
    bool server_closes_stream;
  };
  for (const Case tc : {Case{"dialled close", true, false}, Case{"served close", true, true},
                        Case{"no stream granted", false, false}}) {
    SCOPED_TRACE(tc.name);
    Seen server_seen, client_seen;
    detail::Settings ss = server_seen.Hooks();
    if (!tc.server_grants_streams) ss.MaxStreamsBidi = 0;
    Server srv(ss, [&](std::unique_ptr<Conn> c) {
      char b;
      if (base::net::ReadFull(*c, std::span(&b, 1)) && tc.server_closes_stream) (void)c->Close();
      if (!tc.server_closes_stream) Server::Echo(std::move(c));
    });
    auto cli = Open(client_seen.Hooks());
    auto c = DialWithin(*cli, Addr(*srv.ep), tc.server_grants_streams ? 10s : 1s);
    if (!tc.server_grants_streams) {
      ASSERT_FALSE(c);
      ASSERT_TRUE(Eventually([&] { return !server_seen.Closes().empty(); }));
      const auto seen = server_seen.Closes()[0];
      EXPECT_TRUE(seen.Application);
      EXPECT_EQ(seen.Code, 0u);
      EXPECT_EQ(seen.Reason, "no stream");
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->Write("x"));
    if (tc.server_closes_stream) {
      char b;
      auto eof = (*c)->Read(std::span(&b, 1));
      ASSERT_FALSE(eof);
      EXPECT_TRUE(eof.error().Is(base::net::kEOF)) << eof.error().Text();
    }
    EXPECT_TRUE((*c)->Close());
    // Our close reaches the server as one on a live connection: the served
    // close had left it open.
    ASSERT_TRUE(Eventually([&] { return !server_seen.Closes().empty(); }));
    const auto seen = server_seen.Closes()[0];
    EXPECT_TRUE(seen.Application);
    EXPECT_EQ(seen.Code, 0u);
    EXPECT_EQ(seen.Reason, "");
    EXPECT_TRUE(client_seen.Closes().empty());
  }
}

TEST(Endpoint, PeersSeeIdleTimeoutAndNoGreasedQuicBit) {
  Seen server_seen, client_seen;
  Server srv(server_seen.Hooks());
  auto cli = Open(client_seen.Hooks());
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(Eventually([&] { return !server_seen.Handshakes().empty(); }));
  for (const auto& h : {server_seen.Handshakes()[0], client_seen.Handshakes()[0]}) {
    SCOPED_TRACE(h.Server ? "server's view of the client" : "client's view of the server");
    EXPECT_EQ(h.PeerIdleTimeoutNs, 90'000'000'000u);
    EXPECT_FALSE(h.PeerGreaseQuicBit);
    EXPECT_EQ(h.ALPN, "lirso/1");
  }
}

TEST(Endpoint, CertificateIsFreshSelfSignedP256ForLirso) {
  ZELT_NEED(zelt::testkit::ProgramAt(zelt::testkit::ToolPath("openssl"), "openssl"));
  zelt::testkit::TempDir dir;
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    Seen seen;
    Server srv;
    auto cli = Open(seen.Hooks());
    auto c = DialWithin(*cli, Addr(*srv.ep));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_EQ(seen.Handshakes().size(), 1u);
    const std::string der = seen.Handshakes()[0].PeerCertificate;
    ASSERT_FALSE(der.empty());
    const std::string path = dir.Join("cert" + std::to_string(i) + ".der");
    std::ofstream(path, std::ios::binary) << der;
    auto r = zelt::testkit::RunProgram({zelt::testkit::ToolPath("openssl"), "x509", "-inform", "der", "-noout", "-text", "-in", path});
    ASSERT_EQ(r.status, 0) << r.err;
    texts.push_back(r.out);
  }
  for (const std::string& t : texts) {
    EXPECT_NE(t.find("Subject: CN = lirso"), std::string::npos) << t;
    EXPECT_NE(t.find("Issuer: CN = lirso"), std::string::npos) << t;
    EXPECT_NE(t.find("NIST CURVE: P-256"), std::string::npos) << t;
    EXPECT_NE(t.find("ecdsa-with-SHA256"), std::string::npos) << t;
    EXPECT_EQ(t.find("X509v3 extensions"), std::string::npos) << t;
    // Valid from an hour ago for 87,600 hours: ten years less the leap days' slack.
    const auto from = t.find("Not Before: "), to = t.find("Not After : ");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const int y0 = std::stoi(t.substr(t.find(' ', t.find_first_not_of(' ', from + 12) + 12) + 1, 4));
    const int y1 = std::stoi(t.substr(t.find(' ', t.find_first_not_of(' ', to + 12) + 12) + 1, 4));
    EXPECT_EQ(y1 - y0, 10) << t;
  }
  auto field = [](const std::string& t, const std::string& name) {
    const auto at = t.find(name);
    return at == std::string::npos ? std::string() : t.substr(at, t.find("\n", t.find("\n", at) + 1) - at);
  };
  EXPECT_NE(field(texts[0], "Serial Number"), field(texts[1], "Serial Number"));
  EXPECT_NE(field(texts[0], "pub:"), field(texts[1], "pub:"));
}

TEST(Endpoint, AnyOtherALPNFailsTheHandshakeBothWays) {
  for (const bool odd_server : {true, false}) {
    SCOPED_TRACE(odd_server ? "server offers another ALPN" : "client offers another ALPN");
    detail::Settings odd;
    odd.ALPN = "other/1";
    Seen server_seen;
    Server srv(server_seen.Hooks(odd_server ? odd : detail::Settings{}));
    auto cli = Open(odd_server ? detail::Settings{} : odd);
    auto c = DialWithin(*cli, Addr(*srv.ep), 20s);
    ASSERT_FALSE(c);
    // A handshake failure, not the context's end: the close said why at once.
    EXPECT_FALSE(c.error().Text().find("deadline") != std::string::npos) << c.error().Text();
    EXPECT_NE(c.error().Text().find("0x178"), std::string::npos) << c.error().Text();
  }
}

TEST(Endpoint, IndependentClientWithAnotherALPNHearsNoApplicationProtocol) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/gtlsclient", "ngtcp2-client"));
  Server srv;
  // Left to its own idle time-out, the client would give up only after this.
  constexpr auto kClientIdle = 30s;
  const auto start = std::chrono::steady_clock::now();
  const std::string port = std::to_string(srv.ep->Port());
  auto r = zelt::testkit::RunProgram({"/usr/bin/gtlsclient", "--timeout=" + std::to_string(kClientIdle.count()) + "s",
                                      "127.0.0.1", port, "https://127.0.0.1:" + port + "/"},
                                     {}, 2 * kClientIdle);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string all = r.out + r.err;
  // The frame dump's line of the close it received.
  std::string line;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    const std::string l = all.substr(at, end - at);
    if (l.find("frm rx") != std::string::npos && l.find("CONNECTION_CLOSE") != std::string::npos) line = l;
    at = end + 1;
  }
  EXPECT_NE(line.find("error_code=CRYPTO_ERROR(0x178)"), std::string::npos) << all;
  // Told at once, not idled out: loose enough for a loaded machine, far
  // below the client's own time-out.
  EXPECT_LT(took, kClientIdle / 3) << all;
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(took).count()));
}

struct DatagramCase {
  const char* name;
  std::string data;
  bool queued;
};

TEST(Endpoint, RawDatagramsReachTheQueueAndQUICNeverDoes) {
  Server srv;
  auto other = base::net::ListenUDP(0);
  ASSERT_TRUE(other);
  const std::vector<DatagramCase> cases = {
      {"STUN request", std::string("\x00\x01\x00\x00", 4) + "\x21\x12\xa4\x42" + std::string(12, 'T'), true},
      {"STUN response", std::string("\x01\x01\x00\x00", 4) + "\x21\x12\xa4\x42" + std::string(12, 'R'), true},
      {"punch probe", std::string("!PNCH\x00\x00\x00\x07", 9), true},
      {"short header junk", std::string("\x40", 1) + std::string(40, 'j'), false},
      {"long header junk", std::string("\xc0\x00\x00\x00\x01", 5) + std::string(40, 'J'), false},
  };
  // Sent before anyone reads, while a transfer runs.
  auto cli = Open();
  auto c = DialWithin(*cli, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  std::jthread transfer([&] {
    const std::string block(256 << 10, 'q');
    std::string back(block.size(), '\0');
    for (int i = 0; i < 16; ++i)
      if (!(*c)->Write(block) || !base::net::ReadFull(**c, back)) return;
  });
  for (const auto& tc : cases) ASSERT_TRUE((*other)->WriteTo(tc.data, UdpOf(*srv.ep))) << tc.name;
  transfer.join();
  for (const auto& tc : cases) {
    if (!tc.queued) continue;
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::Context::WithTimeout({}, 10s);
    std::vector<char> buf(1500);
    auto d = srv.ep->ReadNonQUIC(ctx, buf);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(std::string(buf.data(), d->N), tc.data);
    EXPECT_EQ(d->From.Port, (*other)->Port());
  }
  // Nothing else: QUIC packets and junk never reached the queue.
  auto [ctx, cancel] = base::Context::WithTimeout({}, 200ms);
  std::vector<char> buf(1500);
  auto none = srv.ep->ReadNonQUIC(ctx, buf);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("deadline"), std::string::npos) << none.error().Text();
  // The junk made no connection: the endpoint still serves.
  auto again = DialWithin(*cli, Addr(*srv.ep));
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(Endpoint, WriteToSendsRawDatagrams) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a->WriteTo("!PNCH\x01\x02\x03\x04", UdpOf(*b)));
  auto [ctx, cancel] = base::Context::WithTimeout({}, 10s);
  char buf[64];
  auto d = b->ReadNonQUIC(ctx, buf);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(std::string_view(buf, d->N), "!PNCH\x01\x02\x03\x04");
  EXPECT_EQ(d->From.Port, a->Port());
  EXPECT_EQ(&a->PacketConn(), &a->PacketConn());
  EXPECT_EQ(a->PacketConn().Port(), a->Port());
}

TEST(Endpoint, StunSocketTimesOutAndEndsWithTheEndpoint) {
  auto e = Open();
  auto stun = e->StunSocket();
  char buf[64];
  ASSERT_TRUE(stun->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  auto past = stun->ReadFrom(buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "read: i/o timeout");
  EXPECT_TRUE(past.error().Is(base::net::kTimeout));

  ASSERT_TRUE(stun->SetReadDeadline(base::net::kNoDeadline));
  base::Result<base::net::Datagram> waiting = base::net::Datagram{};
  std::jthread reader([&] { waiting = stun->ReadFrom(buf); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(e->Close());
  reader.join();
  ASSERT_FALSE(waiting);
  EXPECT_FALSE(waiting.error().Is(base::net::kTimeout)) << waiting.error().Text();
  EXPECT_TRUE(waiting.error().Is(base::net::kClosed)) << waiting.error().Text();
}

TEST(Endpoint, ReadNonQUICEndsWithItsContext) {
  auto e = Open();
  auto [ctx, cancel] = base::Context::WithCancel({});
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  char buf[8];
  auto d = e->ReadNonQUIC(ctx, buf);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "context canceled");
}

TEST(Endpoint, InitialsBeyondTheCapAreDropped) {
  detail::Settings s;
  s.MaxServerConns = 2;
  Server srv(s);
  auto cli = Open();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = DialWithin(*cli, Addr(*srv.ep));
    ASSERT_TRUE(c) << c.error().Text();
    held.push_back(std::move(*c));
  }
  auto third = DialWithin(*cli, Addr(*srv.ep), 1s);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Text().find("deadline"), std::string::npos) << third.error().Text();
}

TEST(Endpoint, DialFailsForAnAddressWithoutIPv4) {
  auto e = Open();
  for (const char* addr : {"[::1]:4000", "no-port"}) {
    SCOPED_TRACE(addr);
    auto c = DialWithin(*e, addr);
    EXPECT_FALSE(c);
  }
}

TEST(Endpoint, ARefusalReachesTheDiallerAsRefusedWhateverTheReason) {
  for (const char* reason : {"", "address not on the list", "refused"}) {
    SCOPED_TRACE(reason);
    auto ep = Open();
    std::atomic<int> asked{0};
    std::mutex mu;
    std::string remote_seen;
    ep->SetAdmit([&](const std::string& remote) {
      std::lock_guard lock(mu);
      remote_seen = remote;
      ++asked;
      return Admission{.Release = [] { ADD_FAILURE() << "a refusal has nothing to release"; },
                       .Allowed = false, .Reason = reason};
    });
    std::atomic<int> handled{0};
    std::jthread serving([&] { (void)ep->Serve({}, [&](std::unique_ptr<Conn>) { ++handled; }); });
    Seen cli_seen;
    auto cli = Open(cli_seen.Hooks());
    auto c = DialWithin(*cli, Addr(*ep), 3s);
    if (c) (void)(*c)->Write("x");
    ASSERT_TRUE(Eventually([&] { return !cli_seen.Closes().empty(); }));
    const auto seen = cli_seen.Closes()[0];
    EXPECT_TRUE(seen.Application);
    EXPECT_EQ(seen.Code, 1u);
    EXPECT_EQ(seen.Reason, "refused");
    EXPECT_EQ(asked.load(), 1);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(remote_seen, Addr(*cli));
    }
    EXPECT_EQ(handled.load(), 0);
    (void)ep->Close();
  }
}

TEST(Endpoint, AnAdmittedConnectionsReleaseRunsOnceWhenItEnds) {
  enum class End { kPeerCloses, kServeContextEnds, kEndpointCloses };
  for (const End end : {End::kPeerCloses, End::kServeContextEnds, End::kEndpointCloses}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto ep = Open();
    std::atomic<int> released{0};
    ep->SetAdmit([&](const std::string&) {
      return Admission{.Release = [&] { ++released; }, .Allowed = true, .Reason = ""};
    });
    auto [ctx, cancel] = base::Context::WithCancel({});
    std::jthread serving([&, ctx = ctx] { (void)ep->Serve(ctx, Server::Echo); });
    auto cli = Open();
    auto c = DialWithin(*cli, Addr(*ep));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->Write("ping"));
    char b[4];
    ASSERT_TRUE(base::net::ReadFull(**c, b));
    EXPECT_EQ(released.load(), 0);  // held while the connection lives
    switch (end) {
      case End::kPeerCloses: (void)(*c)->Close(); break;
      case End::kServeContextEnds: cancel(); break;
      case End::kEndpointCloses: (void)ep->Close(); break;
    }
    ASSERT_TRUE(Eventually([&] { return released.load() > 0; }));
    (void)(*c)->Close();
    (void)ep->Close();
    EXPECT_EQ(released.load(), 1);
  }
}

}  // namespace
}  // namespace kestrune::qtransport
