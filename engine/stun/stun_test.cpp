/*
 * Checks Query, Discover and Servers at three levels. Coturn and stund processes on loopback show
 * that real servers' answers are understood. Responder sends handmade datagrams over a real UDP
 * socket, built by the helpers Attr, IPv4 and Message, to reach the parser's odd cases. FakeSocket
 * replaces the network altogether, which lets a test give each server its own mapping and record
 * every deadline set. Tests that need an installed server program name it through ZELT_NEED first.
 */
#include "engine/stun/stun.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "engine/stun/constants.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/needs.h"
#include "engine/stun/testing/servers.h"

namespace kestrune::stun {
namespace {

using namespace std::chrono_literals;
using base::net::UdpAddr;
using zelt::testkit::ChildProcess;

using namespace kestrune::stun::testing;

// RFC 3489's server, which answers with a MAPPED-ADDRESS first; it needs a
// second address and port of its own.
Server Stund() {
  return Started([](int port) {
    return std::make_unique<ChildProcess>(
        "/usr/sbin/stund",
        std::vector<std::string>{"-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port), "-o",
                                 std::to_string(zelt::testkit::ClosedUDPPort())},
        std::map<std::string, std::string>{});
  });
}

TEST(Stun, CoturnOnTwoPortsAgreesOnTheSocketsMapping) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
  zelt::testkit::TempDir dir("stun");
  const Server first = Coturn(dir), second = Coturn(dir);
  ASSERT_TRUE(first.process && second.process);
  const int a = first.port, b = second.port;
  auto conn = OpenUDP();
  ASSERT_TRUE(conn);
  UdpSocket s(*conn);
  const Discovery d = Discover(s, {Loopback(a), Loopback(b)}, 4s);
  EXPECT_EQ(d.Asked, 2);
  EXPECT_EQ(d.Answered, 2);
  ASSERT_TRUE(d.Errors.empty()) << d.Errors[0].Text();
  ASSERT_EQ(d.Mappings.size(), 1u);
  ASSERT_TRUE(d.Public);
  // Nothing translates addresses on loopback, so the mapping must be the socket's own port at
  // 127.0.0.1.
  EXPECT_EQ(*d.Public, (UdpAddr{{127, 0, 0, 1}, conn->Port()}));
}

TEST(Stun, CoturnAndStundGiveTheSameMapping) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/sbin/stund", "stun-server"));
  zelt::testkit::TempDir dir("stun");
  const Server coturn = Coturn(dir), stund = Stund();
  ASSERT_TRUE(coturn.process && stund.process);
  const int a = coturn.port, b = stund.port;
  auto conn = OpenUDP();
  ASSERT_TRUE(conn);
  UdpSocket s(*conn);
  const Discovery d = Discover(s, {Loopback(a), Loopback(b)}, 4s);
  EXPECT_EQ(d.Answered, 2);
  ASSERT_TRUE(d.Errors.empty()) << d.Errors[0].Text();
  ASSERT_TRUE(d.Public);
  EXPECT_EQ(*d.Public, (UdpAddr{{127, 0, 0, 1}, conn->Port()}));
  EXPECT_EQ(d.Mappings.size(), 1u);
}

TEST(Stun, ADeadServerIsOneErrorAndTheOtherMappingStaysPublic) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
  zelt::testkit::TempDir dir("stun");
  const Server coturn = Coturn(dir);
  ASSERT_TRUE(coturn.process);
  const int live = coturn.port, dead = zelt::testkit::ClosedUDPPort();
  auto conn = OpenUDP();
  ASSERT_TRUE(conn);
  UdpSocket s(*conn);
  // The dead server comes first, so the live one is asked on a socket whose previous read has just
  // timed out.
  const Discovery d = Discover(s, {Loopback(dead), Loopback(live)}, 2s);
  EXPECT_EQ(d.Asked, 2);
  EXPECT_EQ(d.Answered, 1);
  ASSERT_EQ(d.Errors.size(), 1u);
  // The deadline ends the wait inside a read: the socket's own time-out.
  EXPECT_EQ(d.Errors[0].Text(), Loopback(dead) + ": read udp 0.0.0.0:" + std::to_string(conn->Port()) + ": i/o timeout");
  EXPECT_TRUE(d.Errors[0].Is(base::net::kTimeout));
  ASSERT_TRUE(d.Public);
  EXPECT_EQ(d.Public->Port, conn->Port());
  // A query leaves no deadline behind.
  auto peer = OpenUDP();
  ASSERT_TRUE(peer);
  // Declared after peer and conn, so the thread is joined before either is destroyed.
  std::jthread late([&] { (void)peer->WriteTo("x", UdpAddr{{127, 0, 0, 1}, conn->Port()}); });
  char b[8];
  EXPECT_TRUE(conn->ReadFrom(b));
}

// Wire pieces for answers real servers do not send.
std::string U16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// With len left at -1 the header gives the value's true size and the value is zero-padded to a
// multiple of four. An explicit len is written as it stands, even if it is untrue, and no padding
// is added.
std::string Attr(int type, std::string_view value, int len = -1) {
  std::string a = U16(type) + U16(len < 0 ? static_cast<int>(value.size()) : len) + std::string(value);
  while (len < 0 && a.size() % 4 != 0) a += '\0';
  return a;
}

std::string IPv4(UdpAddr a, bool xored) {
  std::string v = {'\0', static_cast<char>(kFamilyIPv4)};
  const int port = xored ? a.Port ^ 0x2112 : a.Port;
  v += U16(port);
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) v += static_cast<char>(xored ? a.IP[i] ^ cookie[i] : a.IP[i]);
  return v;
}

// At 20 bytes this passes the parser's minimum of 8, so only the family byte 2 makes the parser
// pass it over.
std::string IPv6Value() { return std::string{'\0', '\x02'} + U16(1) + std::string(16, '\x01'); }

// As in Attr, an explicit len replaces the true length, here in the message header.
std::string Message(int type, std::string_view txid, std::string_view attrs, int len = -1) {
  return U16(type) + U16(len < 0 ? static_cast<int>(attrs.size()) : len) + "\x21\x12\xA4\x42" + std::string(txid) +
         std::string(attrs);
}

const UdpAddr kA{{1, 2, 3, 4}, 5678}, kB{{9, 8, 7, 6}, 54321};

// Answers the first request it reads with the datagrams script makes of its
// transaction id.
class Responder {
 public:
  using Script = std::function<std::vector<std::string>(std::string_view txid)>;
  explicit Responder(Script script) : conn_(OpenUDP()) {
    // Bounds the thread's wait: if no request ever comes, the read fails and the destructor's join
    // can finish.
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    thread_ = std::jthread([this, script = std::move(script)] {
      char buf[1500];
      auto d = conn_->ReadFrom(buf);
      // A request without attributes is exactly the 20-byte header, with its transaction id at
      // bytes 8 to 19.
      if (!d || d->N != kHeaderSize) return;
      for (const std::string& m : script(std::string_view(buf + 8, kTransactionIDSize))) (void)conn_->WriteTo(m, d->From);
    });
  }
  int Port() const { return conn_->Port(); }

 private:
  std::unique_ptr<base::net::UdpConn> conn_;
  // Must stay the last member: it is destroyed first, which joins the thread while conn_ still
  // exists.
  std::jthread thread_;
};

TEST(Stun, ScriptedAnswersAreReadWithinTheDatagram) {
  struct Case {
    const char* name;
    Responder::Script script;
    std::optional<UdpAddr> want;  // nullopt: the query times out
  };
  const std::string other(kTransactionIDSize, 'z');
  // The well-formed answer carries kB while the datagrams sent ahead of it carry kA, so the result
  // tells which one was accepted.
  auto good = [](std::string_view t) { return Message(kBindingSuccess, t, Attr(kMappedAddress, IPv4(kB, false))); };
  const Case cases[] = {
      {"an IPv6 XOR-MAPPED-ADDRESS is passed over for the IPv4 MAPPED-ADDRESS after it",
       [](std::string_view t) {
         return std::vector{Message(kBindingSuccess, t,
                                    Attr(kXorMappedAddress, IPv6Value()) + Attr(kMappedAddress, IPv4(kA, false)))};
       },
       kA},
      {"an XOR-MAPPED-ADDRESS is unmasked",
       [](std::string_view t) { return std::vector{Message(kBindingSuccess, t, Attr(kXorMappedAddress, IPv4(kA, true)))}; },
       kA},
      {"the first address attribute wins",
       [](std::string_view t) {
         return std::vector{Message(kBindingSuccess, t,
                                    Attr(kXorMappedAddress, IPv4(kA, true)) + Attr(kMappedAddress, IPv4(kB, false)))};
       },
       kA},
      {"a value shorter than 8 bytes is passed over",
       [](std::string_view t) {
         // The cut value is 4 bytes with a matching length, so the parser steps from offset 20 to
         // 28 and finds the second attribute there.
         return std::vector{
             Message(kBindingSuccess, t, Attr(kMappedAddress, IPv4(kA, false).substr(0, 4)) + Attr(kMappedAddress, IPv4(kB, false)))};
       },
       kB},
      {"another transaction id is skipped and the query waits on",
       [&](std::string_view t) {
         return std::vector{Message(kBindingSuccess, other, Attr(kMappedAddress, IPv4(kA, false))), good(t)};
       },
       kB},
      {"a Binding error response is skipped",
       [&](std::string_view t) {
         return std::vector{Message(kBindingError, t, Attr(kMappedAddress, IPv4(kA, false))), good(t)};
       },
       kB},
      {"an attribute longer than the datagram ends that response's parse",
       [&](std::string_view t) {
         // The datagram is 32 bytes, so the header's 600 is cut back to that. The value starts at
         // 24 with 8 bytes left, fewer than the 12 declared, and the parse gives up.
         return std::vector{Message(kBindingSuccess, t, Attr(kMappedAddress, IPv4(kA, false), 12), 600), good(t)};
       },
       kB},
      {"attributes end where the header's length says",
       [&](std::string_view t) { return std::vector{Message(kBindingSuccess, t, Attr(kMappedAddress, IPv4(kA, false)), 0), good(t)}; },
       kB},
      {"a short datagram and a wrong cookie are no match",
       [&](std::string_view t) {
         std::string bad_cookie = good(t);
         // Byte 4 is the first of the cookie, after the type and length. The 19-byte piece sent
         // before it is one byte short of a header.
         bad_cookie[4] = 'x';
         return std::vector{good(t).substr(0, 19), bad_cookie, good(t)};
       },
       kB},
      {"a lone error response leaves the query waiting until its deadline",
       [](std::string_view t) { return std::vector{Message(kBindingError, t, Attr(kMappedAddress, IPv4(kA, false)))}; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.script);
    auto conn = OpenUDP();
    ASSERT_TRUE(conn);
    UdpSocket s(*conn);
    // The case without an answer has to sit out its whole timeout, so it gets a short one; the
    // others return as soon as the right datagram arrives.
    auto got = Query(s, Loopback(r.Port()), c.want ? 10s : 300ms);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The wait ends inside a blocked read, so the error is the socket's own timeout and not
      // Query's "did not answer" text.
      EXPECT_TRUE(got.error().Is(base::net::kTimeout)) << got.error().Text();
    }
  }
}

// A socket without a network: a request to a server in answers gets a
// success response with that server's mapping; every other read hands out
// a stray datagram at once, so a query ends by its deadline between reads.
class FakeSocket final : public Socket {
 public:
  explicit FakeSocket(std::map<int, UdpAddr> answers) : answers_(std::move(answers)) {}
  base::Result<base::net::Datagram> ReadFrom(std::span<char> buf) override {
    // Taking the pending answer also empties it, so each response is delivered once. "stray" is 5
    // bytes, too short for a header, so the parser refuses it and Query reads again.
    std::string m = pending_.empty() ? std::string("stray") : std::exchange(pending_, "");
    m.copy(buf.data(), buf.size());
    // The sender is none of the servers asked, which Query accepts because it matches answers by
    // transaction id alone.
    return base::net::Datagram{std::min(m.size(), buf.size()), UdpAddr{{10, 0, 0, 1}, 1}};
  }
  base::Result<void> SetReadDeadline(base::net::TimePoint t) override {
    deadlines.push_back(t);
    return base::Ok();
  }
  base::Result<std::size_t> WriteTo(std::string_view data, const UdpAddr& to) override {
    // Servers are told apart by port only. For an unknown port nothing becomes pending, and the
    // query sees strays until its time is up.
    if (auto it = answers_.find(to.Port); it != answers_.end()) {
      pending_ = Message(kBindingSuccess, data.substr(8, kTransactionIDSize), Attr(kXorMappedAddress, IPv4(it->second, true)));
    }
    return data.size();
  }
  std::vector<base::net::TimePoint> deadlines;

 private:
  std::map<int, UdpAddr> answers_;
  std::string pending_;
};

TEST(Stun, DiscoverKeepsDistinctMappingsInOrderAndNamesEachFailure) {
  const UdpAddr mapped{{203, 0, 113, 7}, 40000}, other_port{{203, 0, 113, 7}, 40001};
  FakeSocket s({{1, mapped}, {2, other_port}, {3, mapped}});
  const Discovery d =
      Discover(s, {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:9", "127.0.0.1:3", "[::1]:3478"}, 500ms);
  EXPECT_EQ(d.Asked, 5);
  EXPECT_EQ(d.Answered, 3);
  // Ports 1 and 3 report the same mapping, so three answers leave two entries, in the order first
  // seen.
  EXPECT_EQ(d.Mappings, (std::vector<UdpAddr>{mapped, other_port}));
  EXPECT_FALSE(d.Public) << "a mapping that depends on the destination is not public";
  ASSERT_EQ(d.Errors.size(), 2u);
  // The server appears twice because Discover puts its name before an error text in which Query
  // already names it.
  EXPECT_EQ(d.Errors[0].Text(), "127.0.0.1:9: 127.0.0.1:9 did not answer in 500ms");
  EXPECT_EQ(d.Errors[1].Text(), "[::1]:3478: resolve [::1]:3478: address ::1: no suitable address found");
  // Every query that set a deadline removed it again.
  ASSERT_EQ(s.deadlines.size(), 8u);
  // Four of the five queries reach the socket and each records a set and a removal, making 8. The
  // IPv6 one fails while resolving, before any deadline is set. Removals therefore sit at the odd
  // indexes.
  for (std::size_t i = 1; i < s.deadlines.size(); i += 2) EXPECT_EQ(s.deadlines[i], base::net::kNoDeadline);
}

TEST(Stun, ServersComeFromTheEnvironmentElseTheDefaults) {
  // Written out instead of read from kDefaultServers, so a change to that list or its order has to
  // be made here too.
  const std::vector<std::string> defaults = {"stun.l.google.com:19302", "stun.cloudflare.com:3478",
                                             "stun.nextcloud.com:443"};
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {" , ", defaults},
      {"127.0.0.1:3478", {"127.0.0.1:3478"}},
      {" a:1, b:2 ,,", {"a:1", "b:2"}},
  };
  // Pieces that are blank after trimming are dropped: " a:1, b:2 ,," leaves two servers, while " ,
  // " leaves none and so falls back to the defaults.
  for (const Case& c : cases) {
    zelt::testkit::ScopedEnv env(std::string(kServersEnv), c.env);
    EXPECT_EQ(Servers(), c.want) << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kestrune::stun
