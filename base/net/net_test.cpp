#include "base/net/net.h"

#ifndef _WIN32  // Windows' thread ids come with winsock2.h (sock_internal.h)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <array>

#include "base/net/sock_internal.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"

namespace base::net {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<Conn> client, server;
};

Pair Connected(Listener& ln) {
  Pair p;
  auto c = DialTCP("127.0.0.1", ln.Port(), 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  auto s = ln.Accept();
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  if (c && s) p = {std::move(*c), std::move(*s)};
  return p;
}

// Two connected TcpConns whose socket buffers are small, so that a stalled
// reader soon stops the writer.
Pair SmallBufferPair() {
  const int size = 16384;
  sock::Owned l(sock::Open(AF_INET, SOCK_STREAM));
  sock::SetOption(l.get(), SOL_SOCKET, SO_RCVBUF, size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(l.get(), 1), 0);
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  sock::Owned cs(sock::Open(AF_INET, SOCK_STREAM));
  sock::SetOption(cs.get(), SOL_SOCKET, SO_SNDBUF, size);
  // Non-blocking: the connect is under way until the accept below.
  ::connect(cs.get(), reinterpret_cast<sockaddr*>(&a), len);
  int ss = -1;
  for (const auto until = Steady::now() + 10s; ss < 0 && Steady::now() < until;) {
    pollfd p{};
    p.fd = l.get();
    p.events = POLLIN;
    if (sock::Poll(&p, 1, 1000) > 0) ss = sock::Accept(l.get());
  }
  EXPECT_GE(ss, 0);
  auto c = TcpConn::Adopt(cs.release());
  auto s = TcpConn::Adopt(ss);
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

// This thread's id, as BlockedInPoll takes it.
pid_t ThreadId() {
#ifdef _WIN32
  return static_cast<pid_t>(GetCurrentThreadId());
#else
  return static_cast<pid_t>(::syscall(SYS_gettid));
#endif
}

// True once thread tid sits in a poll system call, within a few seconds.
// Windows shows no thread's system call: there it is enough that the
// thread has started, and the cases then also cover a wake that comes
// before the wait.
bool BlockedInPoll(const std::atomic<pid_t>& tid) {
  const auto until = Steady::now() + 10s;
#ifdef _WIN32
  while (Steady::now() < until) {
    if (tid.load() != 0) return true;
    std::this_thread::yield();
  }
  return false;
#else
  while (Steady::now() < until) {
    if (pid_t t = tid.load(); t != 0) {
      std::ifstream f("/proc/self/task/" + std::to_string(t) + "/syscall");
      long nr = -1;
      if (f >> nr) {
#ifdef SYS_poll
        if (nr == SYS_poll) return true;
#endif
        if (nr == SYS_ppoll) return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
#endif
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(Net, BytesBothWaysAddressesAndEndOfStream) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln) << ln.error().Text();
  EXPECT_GT((*ln)->Port(), 0);
  auto [client, server] = Connected(**ln);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:" + std::to_string((*ln)->Port()));
  EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
  EXPECT_EQ(server->LocalAddr(), client->RemoteAddr());

  // Larger than any socket buffer, so that Write meets partial sends.
  const std::string big = Pattern(8 << 20);
  std::jthread writer([&] { EXPECT_TRUE(client->Write(big)); });
  std::string got(big.size(), '\0');
  ASSERT_TRUE(ReadFull(*server, got));
  EXPECT_TRUE(got == big);
  writer.join();

  ASSERT_TRUE(server->Write("pong"));
  char four[4];
  ASSERT_TRUE(ReadFull(*client, four));
  EXPECT_EQ(std::string_view(four, 4), "pong");

  ASSERT_TRUE(client->Close());
  char one;
  auto eof = server->Read({&one, 1});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEOF)) << eof.error().Text();
  auto after = client->Read({&one, 1});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosed)) << after.error().Text();
}

TEST(Net, ReadFullTellsAnEmptyEndFromAShortOne) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  for (std::string sent : {"", "ab"}) {
    auto [client, server] = Connected(**ln);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(client->Write(sent));
    client->Close();
    char buf[4];
    auto r = ReadFull(*server, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(sent.empty() ? kEOF : kUnexpectedEOF)) << r.error().Text();
  }
}

TEST(Net, ADeadlineMovedByAnotherThreadEndsABlockedRead) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto [client, server] = Connected(**ln);
  ASSERT_TRUE(client && server);
  std::atomic<pid_t> tid{0};
  Result<std::size_t> r = 0;
  std::jthread reader([&] {
    tid = ThreadId();
    char b;
    r = server->Read({&b, 1});
  });
  ASSERT_TRUE(BlockedInPoll(tid));
  server->SetReadDeadline(Steady::now());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos);

  // Clearing the deadline makes the stream usable again.
  server->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE(client->Write("x"));
  char b;
  auto again = server->Read({&b, 1});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(b, 'x');
}

TEST(Net, CloseFromAnotherThreadEndsABlockedReadAndABlockedAccept) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto [client, server] = Connected(**ln);
  ASSERT_TRUE(client && server);

  std::atomic<pid_t> read_tid{0}, accept_tid{0};
  Result<std::size_t> read = 0;
  Result<std::unique_ptr<Conn>> accepted = nullptr;
  std::jthread reader([&] {
    read_tid = ThreadId();
    char b;
    read = server->Read({&b, 1});
  });
  std::jthread acceptor([&] {
    accept_tid = ThreadId();
    accepted = (*ln)->Accept();
  });
  ASSERT_TRUE(BlockedInPoll(read_tid));
  ASSERT_TRUE(BlockedInPoll(accept_tid));
  server->Close();
  (*ln)->Close();
  reader.join();
  acceptor.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kClosed)) << read.error().Text();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kClosed)) << accepted.error().Text();
  // The peer of the closed side sees the end of its stream.
  char b;
  auto eof = client->Read({&b, 1});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEOF)) << eof.error().Text();
}

TEST(Net, ListenAndDialFailures) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto again = Listen((*ln)->Port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp :" + std::to_string((*ln)->Port()) + ": bind: address already in use");

  const int port = zelt::testkit::ClosedPort();
  auto refused = DialTCP("127.0.0.1", port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // A closed listener refuses new connections.
  const int closed = (*ln)->Port();
  (*ln)->Close();
  EXPECT_FALSE(DialTCP("127.0.0.1", closed, 5s));
}

TEST(Net, IPv6LoopbackAddressesAreBracketed) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto c = DialTCP("::1", (*ln)->Port(), 5s);
  ZELT_NEED(zelt::testkit::Feature("an IPv6 loopback", c ? "" : c.error().Text()));
  EXPECT_EQ((*c)->RemoteAddr(), "[::1]:" + std::to_string((*ln)->Port()));
}

TEST(Net, IPText) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x7f\0\0\x01", 4), "127.0.0.1"},
      {std::string("\xc0\xa8\x01\xfe", 4), "192.168.1.254"},
      {std::string(15, '\0') + "\x01", "::1"},
      {std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05", "2001:db8::5"},
      {"", ""},
      {"\x7f\0\x01", ""},
      {std::string(5, '\x01'), ""},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(IPText(bytes), want) << want;
}

TEST(Net, JoinAndSplitHostPort) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "6881"), "[::1]:6881");
  EXPECT_EQ(JoinHostPort("", 0), ":0");
  struct Case {
    const char* addr;
    const char* host;
    const char* port;  // null: the error below
    const char* err;
  } cases[] = {
      {"10.0.0.1:80", "10.0.0.1", "80", nullptr},
      {"[::1]:6881", "::1", "6881", nullptr},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", nullptr},
      {":7", "", "7", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]::80", nullptr, nullptr, "address [::1]::80: too many colons in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.addr);
    if (c.port) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().Text();
      EXPECT_EQ(r->Host, c.host) << c.addr;
      EXPECT_EQ(r->Port, c.port) << c.addr;
      EXPECT_EQ(JoinHostPort(r->Host, r->Port), c.addr);
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Net, PrefixConnHandsOutItsBytesBeforeTheStream) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto [client, server] = Connected(**ln);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client->Write("tail"));
  prefixConn p(std::move(server), "head-");
  std::string got;
  char small[3];
  while (got.size() < 9) {
    auto n = p.Read(small);
    ASSERT_TRUE(n) << n.error().Text();
    // The prefix never joins the stream's bytes in one read.
    if (got.size() < 5) {
      EXPECT_LE(got.size() + *n, 5u);
    }
    got.append(small, *n);
  }
  EXPECT_EQ(got, "head-tail");
  ASSERT_TRUE(p.Write("back"));
  char four[4];
  ASSERT_TRUE(ReadFull(*client, four));
  EXPECT_EQ(std::string_view(four, 4), "back");
}

// Records the size of every write and whether a fresh write deadline came
// before it, passing everything on to the real connection.
class RecordingConn final : public WrapConn {
 public:
  using WrapConn::WrapConn;
  Result<void> Write(std::string_view data) override {
    writes.push_back(data.size());
    fresh_deadline.push_back(std::exchange(deadline_set_, false));
    return WrapConn::Write(data);
  }
  void SetWriteDeadline(TimePoint t) override {
    deadline_set_ = t > Steady::now();
    WrapConn::SetWriteDeadline(t);
  }

  std::vector<std::size_t> writes;
  std::vector<bool> fresh_deadline;

 private:
  bool deadline_set_ = false;
};

TEST(Net, IdleConnKeepsASlowReaderAndDropsAStalledOne) {
  // The reader takes about 240 ms a piece and 3.8 s in all: a margin of five
  // on the side that a loaded machine (or wine) narrows.
  constexpr auto kIdle = 1200ms;
  const std::string data = Pattern(4 << 20);
  {
    auto [writer, reader] = SmallBufferPair();
    auto* rec = new RecordingConn(std::move(writer));
    idleConn idle(std::unique_ptr<Conn>(rec), kIdle);
    std::string got;
    std::jthread slow([&] {
      std::vector<char> buf(16384);
      while (got.size() < data.size()) {
        std::this_thread::sleep_for(15ms);
        auto n = reader->Read(buf);
        if (!n) return;
        got.append(buf.data(), *n);
      }
    });
    const auto start = Steady::now();
    auto w = idle.Write(data);
    const auto took = Steady::now() - start;
    // A failed write would leave the reader waiting for the rest.
    if (!w) (void)idle.Close();
    slow.join();
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_GT(took, kIdle) << "the reader was not slow enough to show anything";
    EXPECT_TRUE(got == data);
    EXPECT_EQ(rec->writes, std::vector<std::size_t>(16, 262144));
    EXPECT_EQ(rec->fresh_deadline, std::vector<bool>(16, true));
  }
  {
    auto [writer, reader] = SmallBufferPair();
    idleConn idle(std::move(writer), kIdle);
    const auto start = Steady::now();
    auto w = idle.Write(data);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(kTimeout)) << w.error().Text();
    EXPECT_GE(Steady::now() - start, kIdle);
  }
}

TEST(Net, IdleConnReadsUnderTheIdleTimeAndPassesThroughWithoutOne) {
  auto ln = Listen(0);
  ASSERT_TRUE(ln);
  auto [client, server] = Connected(**ln);
  ASSERT_TRUE(client && server);
  idleConn idle(std::move(server), 100ms);
  ASSERT_TRUE(client->Write("ok"));
  char two[2];
  ASSERT_TRUE(ReadFull(idle, two));
  const auto start = Steady::now();
  char b;
  auto r = idle.Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_GE(Steady::now() - start, 100ms);

  // Switched off, the caller's own deadline holds, well past the idle time.
  idle.SetReadIdle(false);
  idle.SetReadDeadline(Steady::now() + 5s);
  std::jthread late([&] {
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(client->Write("x"));
  });
  auto quiet = idle.Read({&b, 1});
  ASSERT_TRUE(quiet) << quiet.error().Text();
  EXPECT_EQ(b, 'x');

  auto [c2, s2] = Connected(**ln);
  ASSERT_TRUE(c2 && s2);
  auto* rec = new RecordingConn(std::move(c2));
  idleConn none(std::unique_ptr<Conn>(rec), 0ns);
  const std::string big = Pattern(600000);
  std::jthread drain([&] {
    std::string got(big.size(), '\0');
    EXPECT_TRUE(ReadFull(*s2, got));
  });
  ASSERT_TRUE(none.Write(big));
  EXPECT_EQ(rec->writes, std::vector<std::size_t>{600000});
}

std::unique_ptr<UdpConn> OpenUDP() {
  auto u = ListenUDP(0);
  EXPECT_TRUE(u) << (u ? "" : u.error().Text());
  return u ? std::move(*u) : nullptr;
}

UdpAddr Loopback(int port) { return UdpAddr{{127, 0, 0, 1}, port}; }

TEST(Udp, DatagramsBothWaysWithTheirSenders) {
  auto a = OpenUDP(), b = OpenUDP();
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->Port(), 0);
  EXPECT_NE(a->Port(), b->Port());
  EXPECT_EQ(a->LocalAddr(), "0.0.0.0:" + std::to_string(a->Port()));
  a->SetReadDeadline(Steady::now() + 10s);
  b->SetReadDeadline(Steady::now() + 10s);

  auto w = a->WriteTo("ping", Loopback(b->Port()));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 4u);
  char buf[1500];
  auto d = b->ReadFrom(buf);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(std::string_view(buf, d->N), "ping");
  EXPECT_EQ(d->From, Loopback(a->Port()));
  EXPECT_EQ(d->From.String(), "127.0.0.1:" + std::to_string(a->Port()));

  // Datagrams keep their bounds; one longer than the buffer is cut to it.
  ASSERT_TRUE(b->WriteTo("", d->From));
  ASSERT_TRUE(b->WriteTo("0123456789", d->From));
  auto empty = a->ReadFrom(buf);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->N, 0u);
  char four[4];
  auto cut = a->ReadFrom(four);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(std::string_view(four, cut->N), "0123");
}

TEST(Udp, SegmentedWritesArriveAsDatagramsReadInBatches) {
  auto a = OpenUDP(), b = OpenUDP();
  ASSERT_TRUE(a && b);
  a->SetBuffers(1 << 20);
  b->SetReadDeadline(Steady::now() + 10s);
  struct Case {
    std::string data;
    std::size_t segment;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"aaaabbbbcc", 4, {"aaaa", "bbbb", "cc"}},
      {"aaaabbbb", 4, {"aaaa", "bbbb"}},
      {"one", 8, {"one"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data);
    auto w = a->WriteSegments(tc.data, tc.segment, Loopback(b->Port()));
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, tc.data.size());
    // Each datagram into its own slot of 3 bytes: longer ones are cut to it.
    std::vector<std::string> got;
    char buf[3 * 8];
    std::array<Datagram, 8> out;
    while (got.size() < tc.want.size()) {
      auto n = b->ReadBatch(buf, 3, out);
      ASSERT_TRUE(n) << n.error().Text();
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(out[i].From, Loopback(a->Port()));
        got.emplace_back(buf + 3 * i, std::min<std::size_t>(out[i].N, 3));
      }
    }
    std::vector<std::string> want;
    for (const auto& x : tc.want) want.push_back(x.substr(0, 3));
    EXPECT_EQ(got, want);
  }
  // A batch with no room reads nothing and does not wait.
  char none[2];
  std::array<Datagram, 1> one;
  auto n = b->ReadBatch(none, 3, one);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(Udp, JoinedReadsPartWhereTheSenderSegmented) {
  auto a = OpenUDP(), b = OpenUDP();
  ASSERT_TRUE(a && b);
  const bool joined = b->JoinReads();
  b->SetReadDeadline(Steady::now() + 10s);
  struct Case {
    std::string data;
    std::size_t segment;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"aaaabbbbcc", 4, {"aaaa", "bbbb", "cc"}},
      {"aaaabbbb", 4, {"aaaa", "bbbb"}},
      {"one", 8, {"one"}},
  };
  constexpr std::size_t kSlot = UdpConn::kMaxJoined;
  std::vector<char> buf(4 * kSlot);
  std::array<Datagram, 4> out;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data);
    auto w = a->WriteSegments(tc.data, tc.segment, Loopback(b->Port()));
    ASSERT_TRUE(w) << w.error().Text();
    std::vector<std::string> got;
    std::size_t reads = 0;
    while (got.size() < tc.want.size()) {
      auto n = b->ReadBatch(buf, kSlot, out);
      ASSERT_TRUE(n) << n.error().Text();
      ++reads;
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(out[i].From, Loopback(a->Port()));
        const std::size_t seg = out[i].Segment == 0 ? out[i].N : out[i].Segment;
        EXPECT_LT(out[i].Segment, out[i].N);
        for (std::size_t off = 0; off < out[i].N; off += seg)
          got.emplace_back(buf.data() + i * kSlot + off, std::min(seg, out[i].N - off));
      }
    }
    EXPECT_EQ(got, tc.want);
    // Loopback hands a segmented write over whole to a joining socket.
    if (joined) {
      EXPECT_EQ(reads, 1u);
    }
  }
  // Without joining, a segmented write arrives as its datagrams.
  auto c = OpenUDP();
  ASSERT_TRUE(c);
  c->SetReadDeadline(Steady::now() + 10s);
  ASSERT_TRUE(a->WriteSegments("aaaabbbb", 4, Loopback(c->Port())));
  std::vector<std::string> plain;
  while (plain.size() < 2) {
    auto n = c->ReadBatch(buf, kSlot, out);
    ASSERT_TRUE(n) << n.error().Text();
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(out[i].Segment, 0u);
      plain.emplace_back(buf.data() + i * kSlot, out[i].N);
    }
  }
  EXPECT_EQ(plain, (std::vector<std::string>{"aaaa", "bbbb"}));
}

TEST(Udp, ReadDeadlinesPastMovedAndRemoved) {
  auto u = OpenUDP();
  ASSERT_TRUE(u);
  char buf[16];
  u->SetReadDeadline(Steady::now() - 1s);
  auto past = u->ReadFrom(buf);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(kTimeout));
  EXPECT_EQ(past.error().Text(), "read udp 0.0.0.0:" + std::to_string(u->Port()) + ": i/o timeout");

  // A read blocked without a deadline ends when another thread sets one.
  u->SetReadDeadline(kNoDeadline);
  std::atomic<pid_t> tid{0};
  Result<Datagram> r = Datagram{};
  std::jthread reader([&] {
    tid = ThreadId();
    r = u->ReadFrom(buf);
  });
  ASSERT_TRUE(BlockedInPoll(tid));
  u->SetReadDeadline(Steady::now());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().Text();

  // Removed again, the socket reads what comes.
  u->SetReadDeadline(kNoDeadline);
  auto sender = OpenUDP();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->WriteTo("x", Loopback(u->Port())));
  auto got = u->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->N, 1u);
}

TEST(Udp, CloseEndsABlockedReadAndLaterCalls) {
  auto u = OpenUDP();
  ASSERT_TRUE(u);
  std::atomic<pid_t> tid{0};
  Result<Datagram> r = Datagram{};
  std::jthread reader([&] {
    tid = ThreadId();
    char buf[16];
    r = u->ReadFrom(buf);
  });
  ASSERT_TRUE(BlockedInPoll(tid));
  ASSERT_TRUE(u->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kClosed)) << r.error().Text();
  EXPECT_TRUE(u->Close());
  auto w = u->WriteTo("x", Loopback(9));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kClosed)) << w.error().Text();
}

TEST(Udp, ListenFailures) {
  auto u = OpenUDP();
  ASSERT_TRUE(u);
  auto again = ListenUDP(u->Port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "listen udp 0.0.0.0:" + std::to_string(u->Port()) + ": bind: address already in use");
  EXPECT_FALSE(ListenUDP(65536));
}

TEST(Udp, ResolveUDPAddr) {
  struct Case {
    const char* addr;
    const char* want;  // null: the error below
    const char* err;
  } cases[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478", nullptr},
      {"localhost:19302", "127.0.0.1:19302", nullptr},
      {":0", "0.0.0.0:0", nullptr},
      {"[::1]:3478", nullptr, "address ::1: no suitable address found"},
      {"127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", nullptr, "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:x", nullptr, "address 127.0.0.1:x: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = ResolveUDPAddr(c.addr);
    if (c.want) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace base::net
