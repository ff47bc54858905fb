/*
 * Checks the stand-alone listener from its helpers up: the loopback test, the certificate names
 * and the node state file are called directly, then the Standalone fixture runs a real listener
 * over a temporary library. The fixture serves on a second thread, and its node state hook doubles
 * as the ready signal, handing Serve the address from which it takes the port. What that thread
 * writes is shared with the test under mu_. Tests on the fixture call SetUpContext first, because
 * TearDown ends the listener by cancelling that context before it joins the thread.
 */
#include "engine/ui/tls.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/http/testing/tls.h"
#include "engine/access/access.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/raw_conn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/needs.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Loopback, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true}, {"LOCALHOST", false}, {"127.0.0.1", true}, {"127.8.9.10", true}, {"[::1]", true},
      {"::1", true},       {"[127.0.0.1]", true}, {"", false},        {"0.0.0.0", false},   {"10.0.0.1", false},
      {"::", false},       {"localhost.", false}, {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Loopback(c.host), c.want) << c.host;
}

TEST(CertNames, DNSNamesThenAddresses) {
  auto cert = base::http::testkit::MakeCert({"a.example", "b.example"}, {"192.0.2.7"});
  EXPECT_EQ(certNames(cert.chain), "[a.example b.example 192.0.2.7]");
  // The brackets here are those of the list, not of the address: a single IPv4 address would be
  // shown inside them too.
  EXPECT_EQ(certNames(base::http::testkit::MakeCert({}, {"::1"}).chain), "[::1]");
  EXPECT_EQ(certNames(""), "");
  // The PEM frame is well formed but its content is no certificate, so this reaches the parse
  // failure rather than the early return for an empty chain.
  EXPECT_EQ(certNames("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"), "");
}

// The first case keeps udp and rendezvous and replaces ui, which lands between them as the key
// table orders it. The others hold no valid state, so they end with port 0 and nothing of the old
// content.
TEST(NodeStateUI, KeepsTheOtherKeysOfAValidState) {
  zelt::testkit::TempDir dir("node-state");
  std::filesystem::create_directories(dir.Join(".lirso"));
  const std::string file = dir.Join(".lirso/node-state.json");
  struct Case {
    std::string before;
    std::string keys;  // the keys after, in order
    int port;
  } cases[] = {
      {R"({"pid":1,"port":7000,"ts":5,"udp":"198.51.100.1:9","rendezvous":"r","ui":"http://old"})",
       "pid port ts udp ui rendezvous", 7000},
      {R"({"pid":1,"port":0,"ts":5,"udp":"198.51.100.1:9"})", "pid port ts ui", 0},  // port 0: not valid
      {"not json", "pid port ts ui", 0},
      {"", "pid port ts ui", 0},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so an empty before means that no state file exists, not
    // that it is empty.
    std::filesystem::remove(file);
    if (!c.before.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(file, c.before, 0644));
    }
    ASSERT_TRUE(RecordNodeStateUI(dir.Path(), "http://127.0.0.1:4242"));
    // The ordered type keeps the keys as they stand in the file; plain json would sort them and
    // hide a wrong order.
    auto got = nlohmann::ordered_json::parse(base::ReadFile(file).value());
    std::vector<std::string> names;
    for (auto it = got.begin(); it != got.end(); ++it) names.push_back(it.key());
    const std::string keys = fmt::format("{}", fmt::join(names, " "));
    EXPECT_EQ(keys, c.keys) << c.before;
    EXPECT_EQ(got["ui"], "http://127.0.0.1:4242") << c.before;
    EXPECT_EQ(got["port"], c.port) << c.before;
    EXPECT_EQ(got["pid"], ::getpid()) << c.before;
  }
  // The store folder is missing here, and the write must fail rather than create it.
  EXPECT_FALSE(RecordNodeStateUI(dir.Join("nowhere"), "http://127.0.0.1:1"));
}

// A stand-alone listener over a real library, serving on a task of its own
// until the test ends.
class Standalone : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "box", {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    // The options hold a bare pointer, so repo_ has to outlive the listener; TearDown closes it
    // only after the join.
    opts_.Repo = repo_.get();
    opts_.Log = base::Logf([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    // Stands in for the file writer. ListenAndServeOn calls it after the port is open and before
    // it blocks, so once the address is here a test can connect.
    hooks_.NodeStateUI = [this](const std::string& folder, const std::string& ui) {
      std::lock_guard lock(mu_);
      folder_ = folder;
      recorded_ = ui;
      cv_.notify_all();
      return base::Ok();
    };
  }
  // The order matters: cancelling releases the listener's wait, the join lets it finish stopping,
  // and only then is the library it serves from closed.
  void TearDown() override {
    cancel_();
    if (serving_.joinable()) serving_.join();
    if (repo_) (void)repo_->Close();
  }
  // Serves on bind; the port it got, 0 when it never recorded an address.
  std::uint16_t Serve(const std::string& bind) {
    ui_ = std::make_unique<Server>(opts_, hooks_);
    serving_ = std::thread([this, bind] {
      auto r = ui_->ListenAndServeOn(bind, 0, ctx_);
      std::lock_guard lock(mu_);
      result_ = r ? "" : r.error().Message();
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Also wakes when the listener has ended, so a refused bind fails at once with its message in
    // result_ instead of using up the 30 seconds.
    cv_.wait_for(lock, 30s, [&] { return !recorded_.empty() || ended_; });
    auto colon = recorded_.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(recorded_.substr(colon + 1)));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Saves the lists under the fixture's access.json, the path that the refusal message is expected
  // to name. Guards made in one test share that file.
  std::shared_ptr<access::Guard> NewGuard(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
    auto g = std::make_shared<access::Guard>(dir_.Join("access.json"));
    EXPECT_TRUE(g->Save(allow, deny, 0, 0, 0, ""));
    return g;
  }
  // "Connection: close" makes the server end the connection after its answer, which a reader that
  // reads until the close depends on.
  static std::string StatusRequest(const std::string& host) {
    return "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  }

  zelt::testkit::TempDir dir_{"ui-tls"};
  std::unique_ptr<repo::Repo> repo_;
  ServerOptions opts_;
  ServerHooks hooks_;
  std::unique_ptr<Server> ui_;
  base::Context ctx_;
  // Does nothing until SetUpContext replaces it, so TearDown can call it even when set-up failed
  // early.
  base::Context::CancelFunc cancel_ = [] {};
  std::thread serving_;
  std::mutex mu_;  // guards what the serving task and the log write
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string folder_, recorded_, result_;
  bool ended_ = false;

  // Must run before the listener starts: without it cancel_ does nothing and TearDown would wait
  // for a thread that never ends.
  void SetUpContext() { std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context{}); }
};

TEST_F(Standalone, TLSAndPlainShareThePortAndPortZeroIsRecorded) {
  SetUpContext();
  auto cert = base::http::testkit::MakeCert();
  opts_.TLS = std::make_shared<TLSCert>(TLSCert{cert.chain, cert.key});
  // An empty allow list is enough here only because CheckBind lets loopback through before it
  // looks at the guard.
  opts_.Access = NewGuard({});
  const auto port = Serve("127.0.0.1");
  ASSERT_NE(port, 0) << result_;
  EXPECT_EQ(recorded_, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(folder_, dir_.Join("lib")) << "the library's folder, as the node state's readers are given";

  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The same request goes to the same port twice, first plain and then over TLS, so both answers
  // must come from the one listener.
  auto plain = zelt::testkit::RawExchange(port, StatusRequest(host));
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_THAT(plain.body, HasSubstr("\"library\""));
  auto tls = base::http::testkit::TLSRequest(port, StatusRequest(host));
  ASSERT_TRUE(tls.handshake);
  EXPECT_THAT(tls.response, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(tls.response, HasSubstr("\"library\""));

  auto lines = Lines();
  EXPECT_THAT(lines, ::testing::Contains("ui: https://127.0.0.1:" + std::to_string(port) +
                                         "/ (certificate for [localhost 127.0.0.1]; plain http on the same port for "
                                         "local tools)"));
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("WARNING"))));
}

// The listener's own writer rewrites the node state in the library's store
// folder, where the routes that read the state find it again.
TEST_F(Standalone, TheRecordedAddressLandsInTheStateTheReadersRead) {
  SetUpContext();
  // With the hook cleared the listener falls back to RecordNodeStateUI and writes the real file.
  hooks_.NodeStateUI = {};
  // Root() is already the store folder, so the listener has to pass its parent. Passing Root()
  // itself would point at a second .lirso inside the first, which the exists check below rules
  // out.
  const std::string file = repo_->Root() + "/node-state.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"pid":1,"port":47910,"ts":1,"public":"203.0.113.7:47910"})", 0644));
  ui_ = std::make_unique<Server>(opts_, hooks_);
  // Started by hand because Serve waits for the hook's address, which never comes in this test.
  serving_ = std::thread([this] { (void)ui_->ListenAndServeOn("127.0.0.1", 0, ctx_); });
  nlohmann::json state;
  ASSERT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        // Parsing without exceptions turns a missing or unreadable file into a value that is no
        // object, so the poll simply tries again.
        state = nlohmann::json::parse(base::ReadFile(file).value_or(""), nullptr, false);
        return state.is_object() && state.contains("ui");
      },
      30s))
      << "lines: " << fmt::format("{}", fmt::join(Lines(), " | "));
  EXPECT_THAT(state["ui"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(state["pid"], ::getpid());
  const auto read = readNodeStateFile(dir_.Join("lib"));
  ASSERT_TRUE(read) << "the rewritten state still reads";
  // The peer port from before the rewrite must survive: it is separate from the API's own port,
  // which shows only in ui.
  EXPECT_EQ(read->Port, 47910);
  EXPECT_EQ(read->Public, "203.0.113.7:47910");
  EXPECT_FALSE(std::filesystem::exists(repo_->Root() + "/.lirso"));
  EXPECT_THAT(Lines(), Not(::testing::Contains(HasSubstr("recording the API's address"))));
}

TEST_F(Standalone, AnEmptyBindWarnsThreeTimesAndServesBehindTheGuard) {
  SetUpContext();
  opts_.Access = NewGuard({"192.0.2.0/24"});
  const auto port = Serve("");
  ASSERT_NE(port, 0) << result_;
  EXPECT_EQ(recorded_, "http://127.0.0.1:" + std::to_string(port));
  auto lines = Lines();
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ui: WARNING — 0.0.0.0 is reachable from other machines and the UI has NO");
  EXPECT_EQ(lines[1], "ui:           authentication. Anyone who can reach port " + std::to_string(port) +
                          " can add and delete");
  EXPECT_EQ(lines[2], "ui:           files, run SQL, and write to any object store this node can reach.");
  EXPECT_EQ(lines[3], "ui: http://0.0.0.0:" + std::to_string(port) + "/");
  // This machine is always let in.
  auto r = zelt::testkit::RawExchange(port, StatusRequest("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(r.status, 200) << r.body;
}

// In the last case the message shows ":::" because the address "::" is followed by the sentence's
// own colon.
TEST_F(Standalone, AnAddressOffLoopbackNeedsAGuardWithAnAllowList) {
  SetUpContext();
  struct Case {
    const char* bind;
    bool guard;
    std::string err;
  } cases[] = {
      {"0.0.0.0", false, "refusing to serve the node API on 0.0.0.0 without a connection guard"},
      {"", false, "refusing to serve the node API on 0.0.0.0 without a connection guard"},
      {"192.0.2.1", false, "refusing to serve the node API on 192.0.2.1 without a connection guard"},
      {"::", true, "refusing to serve the node API on ::: its connection guard allows every source"},
  };
  for (const auto& c : cases) {
    opts_.Access = c.guard ? NewGuard({}) : nullptr;
    auto r = Server(opts_, hooks_).ListenAndServeOn(c.bind, 0, ctx_);
    ASSERT_FALSE(r) << c.bind;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.err)) << c.bind;
    if (c.guard) {
      EXPECT_THAT(r.error().Message(), HasSubstr("allow list of " + dir_.Join("access.json")));
    }
  }
  EXPECT_TRUE(Lines().empty());
}

#ifndef _WIN32  // only for the network namespace below
// Connects from the address from to to:port, sends request and reads until
// the server closes; nullopt when the connection cannot be made.
std::optional<std::string> ExchangeFrom(const std::string& from, const std::string& to, std::uint16_t port,
                                        const std::string& request) {
  namespace kit = zelt::testkit;
  // The source address is chosen too, since the guard judges a connection by where it comes from.
  const int fd = kit::DialLoopbackFrom(from, port, to);
  if (fd < 0) return std::nullopt;
  (void)kit::SendSome(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  // Ends on a close, an error or ten seconds of silence, so an empty result means that no byte was
  // ever received.
  for (long n; kit::Readable(fd, std::chrono::seconds(10)) && (n = kit::RecvSome(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  kit::CloseSocket(fd);
  return got;
}

// A network of this process's own whose loopback device also holds
// 10.1.0.5 and 10.2.0.5; the reason when it cannot be made.
std::string OwnNetwork() {
  // The plain call needs privileges. Without them a user namespace is entered along with the
  // network one, which the kernel allows only while the process has a single thread, so this must
  // run before Serve starts one. Threads started later inherit the new network.
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the switch, because inside a user namespace without a mapping these calls no
    // longer return the real ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    // An unprivileged process may write gid_map only after setgroups is denied, so this line has
    // to come first.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps the current user to 0 inside the namespace: uid 1000 writes "0 1000 1". That gives the
    // ip commands below the rights they need.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // A new network namespace starts with its loopback device down, so it is brought up before the
  // addresses are added.
  for (std::vector<std::string> args : {std::vector<std::string>{"link", "set", "lo", "up"},
                                        {"addr", "add", "10.1.0.5/32", "dev", "lo"},
                                        {"addr", "add", "10.2.0.5/32", "dev", "lo"}}) {
    args.insert(args.begin(), "/usr/sbin/ip");
    auto r = zelt::testkit::RunProgram(args);
    if (r.status != 0) return "ip " + args[1] + ": " + r.err;
  }
  return "";
}

// Linux alone: it needs a network namespace of its own.
TEST_F(Standalone, TheGuardRefusesADeniedNetworkOnARealAddress) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/sbin/ip", "iproute2"));
  ZELT_NEED(zelt::testkit::Feature("a network namespace of its own", OwnNetwork()));
  SetUpContext();
  opts_.Access = NewGuard({"10.0.0.0/8"}, {"10.1.0.0/16"});
  const auto port = Serve("0.0.0.0");
  ASSERT_NE(port, 0) << result_;
  const std::string host = "10.2.0.5:" + std::to_string(port);

  auto refused = ExchangeFrom("10.1.0.5", "10.2.0.5", port, StatusRequest(host));
  ASSERT_TRUE(refused);
  // The connection itself succeeds and is then ended without a byte: a refused source gets no HTTP
  // answer.
  EXPECT_EQ(*refused, "");
  EXPECT_EQ(opts_.Access->Stats().denied["10.1.0.5"].reason, "denied by 10.1.0.0/16");

  auto served = ExchangeFrom("10.2.0.5", "10.2.0.5", port, StatusRequest(host));
  ASSERT_TRUE(served);
  EXPECT_THAT(*served, ::testing::StartsWith("HTTP/1.1 200 OK"));

  // An allow list emptied while serving opens nothing: only this machine's
  // loopback gets in.
  ASSERT_TRUE(opts_.Access->Save({}, {}, 0, 0, 0, ""));
  auto emptied = ExchangeFrom("10.2.0.5", "10.2.0.5", port, StatusRequest(host));
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, "");
  auto local = ExchangeFrom("127.0.0.1", "127.0.0.1", port, StatusRequest("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(local);
  EXPECT_THAT(*local, ::testing::StartsWith("HTTP/1.1 200 OK"));
}
#endif

}  // namespace
}  // namespace kestrune::ui
