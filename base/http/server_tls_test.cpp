// The listener's door: the accept hook, and TLS beside plain HTTP on one port.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/testing/serve.h"
#include "base/http/testing/tls.h"
#include "tests/support/raw_conn.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::Serve;
using testkit::Get;
using testkit::Url;
using zelt::testkit::RawConn;

// The body names both the transport and the path, "tls /a" or "plain /a", so a test can tell from
// the reply alone how the listener took the connection.
void Hello(Exchange& ex) {
  ex.Reply(Response::Text(200, std::string(ex.Req().tls ? "tls " : "plain ") + ex.Req().path));
}


// Counts the releases of admitted connections, for a test to wait on.
struct Releases {
  // Guards n between the callbacks that raise it and the wait in WaitFor.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // The returned callback holds a bare this, so the Releases must outlive every server that may
  // still call it. The test below declares rel before its server for that reason: locals are
  // destroyed in reverse order.
  std::function<void()> One() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  // Takes a running total, not a number of further releases: ones that came before the call count
  // too, so an early release is not missed. Returns false if the total is still short after 10 s.
  bool WaitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
};

TEST(AcceptHook, ARefusedConnectionIsClosedWithNothingWritten) {
  std::atomic<int> asked{0};
  std::string seen;
  Options o;
  o.accept = [&](const std::string& remote) {
    seen = remote;
    ++asked;
    // A default Admission is the refusal here; the other hook test has to set admitted to get its
    // client in.
    return Admission{};
  };
  auto s = Serve(Hello, o);
  RawConn c(s->Port());
  ASSERT_TRUE(c.connected());
  // The close is awaited before the hook's results are looked at, since connecting alone does not
  // show that the hook has run.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.input(), "");
  EXPECT_EQ(asked.load(), 1);
  // The client's port is picked by the system, so only the address and the colon can be compared.
  EXPECT_THAT(seen, ::testing::StartsWith("127.0.0.1:"));
}

TEST(AcceptHook, TheReleaseRunsWhenTheClientGoes) {
  Releases rel;
  Options o;
  o.accept = [&](const std::string&) { return Admission{.admitted = true, .release = rel.One()}; };
  auto s = Serve(Hello, o);
  {
    // The inner scope ends the connection: c is destroyed at its brace, and the release is
    // expected only after that.
    RawConn c(s->Port());
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Reading the reply first proves that the connection was admitted and served, so the count of
    // 0 below is not merely a hook that has yet to run.
    ASSERT_TRUE(c.ReadUntil("plain /x"));
    EXPECT_EQ(rel.n, 0);  // still open, kept alive
  }
  EXPECT_TRUE(rel.WaitFor(1));
  // One that the server itself ends is released too.
  auto r = Get(*s, "/y");
  ASSERT_TRUE(r) << r.error().Text();
  s->Stop();
  // The total is 2 because the RawConn accounts for the first release and the connection made by
  // Get for the second.
  EXPECT_TRUE(rel.WaitFor(2));
}

class DualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.tls_chain_pem = cert_.chain;
    o.tls_key_pem = cert_.key;
    s_ = Serve(Hello, o);
  }
  // Made when the fixture is constructed, which is before SetUp reads it. GoogleTest builds a new
  // fixture for each test, so no certificate or server is shared.
  testkit::TestCert cert_ = testkit::MakeCert();
  std::unique_ptr<Server> s_;
};

TEST_F(DualTest, TLSAndPlainHTTPShareThePort) {
  auto plain = Get(*s_, "/api/status");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->body, "plain /api/status");

  // The request asks for Connection: close because TLSRequest reads until the server closes; on a
  // kept-alive connection it would sit out its 10 s limit.
  auto tls = testkit::TLSRequest(s_->Port(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(tls.handshake);
  EXPECT_EQ(tls.alpn, "http/1.1");
  EXPECT_THAT(tls.response, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(tls.response, HasSubstr("tls /api/status"));
}

TEST_F(DualTest, PipelinedRequestsOverTLSAreAllAnswered) {
  // Both requests leave in one write, so the second may already be waiting while the first is
  // answered. Only the second asks for the close, and the first reply must leave the connection
  // open.
  auto tls = testkit::TLSRequest(s_->Port(),
                                 "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                 "GET /b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(tls.handshake);
  EXPECT_THAT(tls.response, HasSubstr("tls /a"));
  EXPECT_THAT(tls.response, HasSubstr("tls /b"));
}

TEST_F(DualTest, OldVersionsAreRefusedAndOnlyHTTP11IsAgreedTo) {
  struct Case {
    const char* name;
    // A max of 0 sets no upper bound, so OpenSSL offers its highest version. TLSRequest lowers the
    // client's own security level so that it is willing to offer TLS 1.1.
    int min, max;
    std::vector<std::string> alpn;
    bool handshake;
    // Empty when no protocol was agreed. The "h2 only" row expects the handshake to succeed all
    // the same: a lack of common protocols leaves the choice empty and does not end the
    // connection.
    std::string chosen;
  } cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, {"http/1.1"}, false, ""},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, {"http/1.1"}, true, "http/1.1"},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, {"http/1.1"}, true, "http/1.1"},
      {"h2 only", TLS1_2_VERSION, 0, {"h2"}, true, ""},
      {"h2 first", TLS1_2_VERSION, 0, {"h2", "http/1.1"}, true, "http/1.1"},
      {"no ALPN", TLS1_2_VERSION, 0, {}, true, ""},
  };
  for (const auto& c : cases) {
    // With an empty request TLSRequest stops after the handshake and neither writes nor reads.
    auto got = testkit::TLSRequest(s_->Port(), "", c.min, c.max, c.alpn);
    EXPECT_EQ(got.handshake, c.handshake) << c.name;
    EXPECT_EQ(got.alpn, c.chosen) << c.name;
  }
}

TEST_F(DualTest, ASilentClientHoldsUpNobody) {
  // Connected first and left without a byte sent, so the server has nothing yet by which to tell
  // TLS from plain HTTP on it.
  RawConn silent(s_->Port());
  ASSERT_TRUE(silent.connected());
  auto r = Get(*s_, "/second");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "plain /second");
  EXPECT_FALSE(silent.WaitClosed(0ms));  // answered while the first is still open
}

TEST(Dual, AClientSilentPastTheSniffTimeOutIsDropped) {
  auto cert = testkit::MakeCert();
  Options o;
  o.tls_chain_pem = cert.chain;
  o.tls_key_pem = cert.key;
  o.sniff_timeout = 100ms;
  auto s = Serve(Hello, o);
  RawConn c(s->Port());
  EXPECT_TRUE(c.WaitClosed());
  // The drop is silent: neither an HTTP error nor a TLS alert is written to a client whose
  // protocol is unknown.
  EXPECT_EQ(c.input(), "");
}

TEST(Dual, AKeyThatDoesNotLoadFailsTheStart) {
  auto cert = testkit::MakeCert();
  auto other = testkit::MakeCert();
  struct Case {
    // The last row pairs a well-formed key with another certificate. Its err is only the start of
    // a message, which is enough for HasSubstr.
    std::string chain, key, err;
  } cases[] = {
      {"not a certificate", cert.key, "tls: the certificate chain does not load"},
      {cert.chain, "", "tls: the private key does not load"},
      {cert.chain, other.key, "tls: the private key does not "},
  };
  for (const auto& c : cases) {
    Options o;
    o.tls_chain_pem = c.chain;
    o.tls_key_pem = c.key;
    // Built directly, because Serve expects Start to succeed and would record a failure here.
    Server s(o, Hello);
    auto started = s.Start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), HasSubstr(c.err));
    // "PRIVATE KEY" stands in the header line of a PEM key, so finding it would mean that the
    // key's text had been copied into the error.
    EXPECT_THAT(started.error().Message(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

}  // namespace
}  // namespace base::http
