#include "engine/sync/requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "engine/keys/keys.h"
#include "engine/sync/dial.h"
#include "engine/sync/push.h"
#include "engine/sync/testing/scripted.h"
#include "engine/sync/testing/served.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using testing::Served;
using zelt::testkit::ScopedEnv;

constexpr std::int64_t kMiB = 1048576;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// n bytes that are not all alike.
std::string pattern(std::int64_t n) {
  std::string block(253, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  while (static_cast<std::int64_t>(out.size()) + 253 <= n) out += block;
  out.append(block, 0, static_cast<std::size_t>(n) - out.size());
  return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

const std::vector<ViewSpec> kOneView{{.View = "t", .Hashes = {repo::testing::H('a')}, .Paths = {}, .Key = "", .From = {}}};

TEST(ViewSpec, JSONLeavesOutTheKeyAndEmptyFields) {
  const struct {
    ViewSpec v;
    std::string json;
  } cases[] = {
      {{.View = "t", .Hashes = {"h1", "h2"}, .Paths = {}, .Key = "secret", .From = {}},
       R"([{"view":"t","hashes":["h1","h2"]}])"},
      {{.View = "t", .Hashes = {}, .Paths = {"s3://b/x"}, .Key = "", .From = {{"a", "b"}}},
       R"([{"view":"t","hashes":[],"paths":["s3://b/x"],"from":{"a":"b"}}])"},
  };
  for (const auto& c : cases) {
    auto json = EncodeViews({c.v});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    auto back = ParseViews(*json);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].Hashes, c.v.Hashes);
    EXPECT_EQ((*back)[0].Paths, c.v.Paths);
    EXPECT_EQ((*back)[0].From, c.v.From);
    EXPECT_EQ((*back)[0].Key, "");
  }
  for (const char* bad : {"", "{}", "[1]", R"([{"hashes":"h"}])", R"([{"view":3}])"}) {
    EXPECT_FALSE(ParseViews(bad)) << bad;
  }
}

TEST(QueryProgressEvery, WholeNumbersAboveZeroElseTwenty) {
  const struct {
    std::optional<std::string> value;
    std::int64_t secs;
  } cases[] = {{std::nullopt, 20}, {"0", 20}, {"-5", 20}, {"x", 20}, {" 3 ", 3}};
  for (const auto& c : cases) {
    ScopedEnv env("LIRSO_QUERY_PROGRESS_EVERY", c.value);
    EXPECT_EQ(queryProgressEvery().count(), c.secs) << c.value.value_or("unset");
  }
}

TEST(Requests, ANodeOfThisSystemRefusesEach) {
  Served peer;
  peer.Start();
  const int port = peer.srv->Port();
  const std::string spill = peer.dir.Join("spill");
  auto q = QueryPeer("127.0.0.1", port, "corvale", "SELECT 1", kOneView, spill, 10s, 2, std::nullopt);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Msg, "peer does not serve SQL (serve --sql)");
  EXPECT_TRUE(q.error().Retryable);
  EXPECT_FALSE(exists(spill));

  auto e = EstimatePeer("127.0.0.1", port, "corvale", "scan", 4, 500, 10s, std::nullopt);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Take, 0);
  EXPECT_EQ(e->Seconds, -1);

  auto rep = ReplicatePeer("127.0.0.1", port, "corvale", "main.t", 10s, std::nullopt);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(*rep, "this node does not support replicate");
  auto upd = UpdateNowPeer("127.0.0.1", port, "corvale", 10s, std::nullopt);
  ASSERT_TRUE(upd) << upd.error().Text();
  EXPECT_EQ(*upd, "this node does not support update-now");
}

TEST(Requests, HandlersAnswer) {
  Served peer;
  std::string asked;
  peer.srv.Hooks.OnEstimate = [&](const std::string& shape, std::int64_t n, std::int64_t budget) {
    asked = shape + " " + std::to_string(n) + " " + std::to_string(budget);
    return Estimate{.Take = 3, .Seconds = 1.2349};
  };
  peer.srv.Hooks.OnReplicate = [](const std::string& table) { return "replicating " + table; };
  peer.srv.Hooks.OnUpdateNow = [] { return std::string("2 update(s)"); };
  peer.Start();
  const int port = peer.srv->Port();
  auto e = EstimatePeer("127.0.0.1", port, "corvale", "scan", 4, 500, 10s, std::nullopt);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(asked, "scan 4 500");
  EXPECT_EQ(e->Take, 3);
  EXPECT_DOUBLE_EQ(e->Seconds, 1.234);  // milliseconds cut toward zero on the wire
  EXPECT_EQ(*ReplicatePeer("127.0.0.1", port, "corvale", "main.t", 10s, std::nullopt), "replicating main.t");
  EXPECT_EQ(*UpdateNowPeer("127.0.0.1", port, "corvale", 10s, std::nullopt), "2 update(s)");
}

TEST(Requests, DialFailuresAreCountedUnderEachOperation) {
  const int closed = zelt::testkit::ClosedPort();
  const std::string addr = "127.0.0.1:" + std::to_string(closed);
  auto q = QueryPeer("127.0.0.1", closed, "corvale", "SELECT 1", kOneView, "/nonexistent/spill", 2s, 0, std::nullopt);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Retryable);
  EXPECT_FALSE(EstimatePeer("127.0.0.1", closed, "corvale", "s", 1, 1, 2s, std::nullopt));
  EXPECT_FALSE(ReplicatePeer("127.0.0.1", closed, "corvale", "t", 2s, std::nullopt));
  EXPECT_FALSE(UpdateNowPeer("127.0.0.1", closed, "corvale", 2s, std::nullopt));
  std::set<std::string> ops;
  for (const auto& f : dialler().DialFailures()) {
    if (f.Peer == addr) ops.insert(f.Op);
  }
  EXPECT_EQ(ops, (std::set<std::string>{"estimate", "query", "replicate", "update-now"}));
}

TEST(Requests, OverTheSecureWire) {
  Served peer;
  auto server_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  auto client_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  ASSERT_TRUE(server_keys && client_keys);
  peer.srv.Options.PrivSeed = server_keys->PrivateKey;
  peer.srv.Options.Pub = server_keys->PublicKey;
  peer.Start();
  const int port = peer.srv->Port();
  const SecCfg good{client_keys->PrivateKey, client_keys->PublicKey, keys::Fingerprint(server_keys->PublicKey)};
  const SecCfg wrong{client_keys->PrivateKey, client_keys->PublicKey, std::string(64, 'f')};

  auto rep = ReplicatePeer("127.0.0.1", port, "corvale", "t", 10s, good);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(*rep, "this node does not support replicate");
  auto q = QueryPeer("127.0.0.1", port, "corvale", "SELECT 1", kOneView, peer.dir.Join("s"), 10s, 0, good);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Msg, "peer does not serve SQL (serve --sql)");
  PushSettings push{.Hash = repo::testing::H('a'), .Port = 0, .Sec = good, .Timeout = 10s, .Inline = std::nullopt};
  auto p = PushWith("127.0.0.1", port, "corvale", peer.store.id, *peer.store.peer, push);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "peer pull failed: push not supported");

  q = QueryPeer("127.0.0.1", port, "corvale", "SELECT 1", kOneView, peer.dir.Join("s"), 10s, 0, wrong);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Msg.starts_with("secure: ")) << q.error().Msg;
  EXPECT_TRUE(q.error().Retryable);
  push.Sec = wrong;
  p = PushWith("127.0.0.1", port, "corvale", peer.store.id, *peer.store.peer, push);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Text().starts_with("secure: ")) << p.error().Text();
}

// A raw sync client: both handshakes, then messages under the server's id.
class RawClient {
 public:
  explicit RawClient(int port) {
    auto c = base::net::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
    conn_->SetDeadline(std::chrono::steady_clock::now() + 60s);  // a bound for a stuck server, not a timing claim
    w_ = std::make_unique<wire::Conn>(*conn_);
    EXPECT_TRUE(w_->Handshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
    auto ext = w_->ReadExt();
    EXPECT_TRUE(ext);
    ext_ = static_cast<std::uint8_t>(IntKey(*ext->Dict["m"].AsDict(), "lirso_sync"));
    EXPECT_TRUE(w_->ExtHandshake({{"lirso_sync", 1}}));
  }
  void Send(const bencode::Dict& d) { EXPECT_TRUE(w_->WriteExt(ext_, d)); }
  // The next message that is not the hello.
  bencode::Dict Next() {
    for (;;) {
      auto e = w_->ReadExt();
      EXPECT_TRUE(e) << e.error().Text();
      if (!e) return {};
      if (TypeOf(e->Dict) != kMsgHello) return e->Dict;
    }
  }

 private:
  std::unique_ptr<base::net::Conn> conn_;
  std::unique_ptr<wire::Conn> w_;
  std::uint8_t ext_ = 0;
};

// A peer whose partial gives a file of the given size.
struct QueryServed {
  explicit QueryServed(std::int64_t size) {
    served.srv.Hooks.OnQuery = [this, size](const std::string& sql, const std::vector<ViewSpec>& views,
                                      int threads, const std::string&) -> std::expected<PartialResult, QueryError> {
      asked = sql + " " + std::to_string(memberCount(views)) + " " + std::to_string(threads);
      std::ofstream(result, std::ios::binary) << pattern(size);
      return PartialResult{.Path = result, .InRows = 7};
    };
    served.Start();
  }
  Served served;
  const std::string result = served.dir.Join("result");
  std::string asked;
};

TEST(QueryPeer, ResultStreamsInPartsIntoTheSpillFile) {
  QueryServed peer(20 * kMiB);
  const std::vector<ViewSpec> views{
      {.View = "a", .Hashes = {"h1", "h2", "h3"}, .Paths = {"p1", "p2"}, .Key = "", .From = {}}};
  std::string expected;
  {
    RawClient c(peer.served.srv->Port());
    c.Send({{"t", kMsgQuery}, {"id", 9}, {"sql", "SELECT x"}, {"views", *EncodeViews(views)}});
    for (std::int64_t seq = 0; seq < 3; ++seq) {
      const bencode::Dict part = c.Next();
      EXPECT_EQ(TypeOf(part), kMsgQueryPart);
      EXPECT_EQ(IntKey(part, "id"), 9);
      EXPECT_EQ(IntKey(part, "seq"), seq);
      EXPECT_EQ(static_cast<std::int64_t>(TextKey(part, "data").size()), seq < 2 ? 8 * kMiB : 4 * kMiB);
      expected += TextKey(part, "data");
    }
    const bencode::Dict res = c.Next();
    EXPECT_EQ(TypeOf(res), kMsgQueryResult);
    EXPECT_EQ(IntKey(res, "ok"), 1);
    EXPECT_EQ(IntKey(res, "spilled"), 1);
    EXPECT_EQ(IntKey(res, "bytes"), 20 * kMiB);
    EXPECT_EQ(IntKey(res, "members"), 5);
    EXPECT_EQ(IntKey(res, "inRows"), 7);
    EXPECT_EQ(peer.asked, "SELECT x 5 0");
    EXPECT_FALSE(exists(peer.result));
    // Only hashes count in the log line.
    EXPECT_NE(peer.served.lines.Wait("peer server: sql partial: 3 member(s)"), "");

    c.Send({{"t", kMsgQuery}, {"id", 2}, {"sql", "SELECT x"}, {"views", "not json"}});
    const bencode::Dict bad = c.Next();
    EXPECT_EQ(TextKey(bad, "error"), "bad views");
    EXPECT_EQ(IntKey(bad, "id"), 2);
  }
  const std::string spill = peer.served.dir.Join("spill");
  auto r = QueryPeer("127.0.0.1", peer.served.srv->Port(), "corvale", "SELECT x", views, spill, 10s, 4, std::nullopt);
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_EQ(r->Bytes, 20 * kMiB);
  EXPECT_EQ(r->InRows, 7);
  EXPECT_EQ(peer.asked, "SELECT x 5 4");
  EXPECT_TRUE(readFile(spill) == expected);
  EXPECT_TRUE(expected == pattern(20 * kMiB));
  struct stat st {};
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(QueryPeer, EmptyResultCreatesNoSpillFile) {
  QueryServed peer(0);
  const std::string spill = peer.served.dir.Join("spill");
  auto r = QueryPeer("127.0.0.1", peer.served.srv->Port(), "corvale", "SELECT 1", kOneView, spill, 10s, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_FALSE(exists(spill));
}

TEST(QueryPeer, HandlerFailureArrivesCutAndMarked) {
  Served peer;
  const std::string long_msg = std::string(3990, 'e') + "0123456789abcdef";
  peer.srv.Hooks.OnQuery = [&](const std::string&, const std::vector<ViewSpec>&, int, const std::string&)
      -> std::expected<PartialResult, QueryError> { return std::unexpected(QueryError{long_msg, true}); };
  peer.Start();
  auto r = QueryPeer("127.0.0.1", peer.srv->Port(), "corvale", "SELECT 1", kOneView, peer.dir.Join("s"), 10s, 0,
                     std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg, long_msg.substr(0, 4000));
  EXPECT_TRUE(r.error().Retryable);
}

TEST(QueryPeer, ProgressKeepsALongPartialAlive) {
  ScopedEnv every("LIRSO_QUERY_PROGRESS_EVERY", "1");
  QueryServed peer(10);
  auto inner = peer.served.srv.Hooks.OnQuery;
  peer.served.srv.Hooks.OnQuery = [&](const std::string& sql, const std::vector<ViewSpec>& views, int threads,
                                      const std::string& proven) {
    std::this_thread::sleep_for(6s);  // a partial that outlasts the caller's time-out
    return inner(sql, views, threads, proven);
  };
  // Each progress message, a second apart, leaves two seconds to spare.
  auto r = QueryPeer("127.0.0.1", peer.served.srv->Port(), "corvale", "SELECT 1", kOneView, peer.served.dir.Join("s"),
                     3s, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_EQ(r->Bytes, 10);
}

// The caller's reading of the peer's result, against scripted answers.
TEST(QueryPeer, ResultChecks) {
  zelt::testkit::TempDir dir("query_results");
  const std::vector<ViewSpec> mixed{{.View = "a", .Hashes = {"h1", "h2", "h3"}, .Paths = {"p1", "p2"}, .Key = "k", .From = {}}};
  const std::vector<ViewSpec> hashes{{.View = "a", .Hashes = {"h1", "h2", "h3"}, .Paths = {}, .Key = "", .From = {}}};
  const bencode::Dict ok{{"t", kMsgQueryResult}, {"id", 1}, {"ok", 1}, {"spilled", 1}, {"bytes", 4}, {"inRows", 11}};
  auto with = [](bencode::Dict d, const char* k, bencode::Value v) {
    d[k] = std::move(v);
    return d;
  };
  const struct {
    const char* name;
    const std::vector<ViewSpec>& views;
    bencode::Dict result;
    std::string err;  // "" for success
    bool retry;
    bool spillKept;
  } cases[] = {
      {"members agree", mixed, with(ok, "members", 5), "", false, true},
      {"a member dropped", mixed, with(ok, "members", 4),
       "peer bound 4 of 5 member(s) — it dropped part of the query", false, true},
      {"members unreported", mixed, ok,
       "peer did not report which members it bound — it is too old to understand this query and would answer for a "
       "subset of it",
       false, true},
      {"hashes alone are not checked", hashes, with(ok, "members", 4), "", false, true},
      {"retryable failure", hashes, {{"t", kMsgQueryResult}, {"error", "busy"}, {"retry", 1}}, "busy", true, false},
      {"final failure", hashes, {{"t", kMsgQueryResult}, {"error", "bad sql"}}, "bad sql", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bencode::Dict request;
    testing::Scripted peer([&](testing::Side& s) {
      auto q = s.Next();
      if (q) request = *q;
      s.Send({{"t", kMsgQueryProgress}, {"id", 1}});
      s.Send({{"t", kMsgQueryPart}, {"id", 1}, {"seq", 0}, {"data", "ab"}});
      s.Send({{"t", kMsgQueryPart}, {"id", 1}, {"seq", 1}, {"data", "cd"}});
      s.Send(c.result);
      s.Next();
    });
    const std::string spill = dir.Join("spill");
    auto r = QueryPeer("127.0.0.1", peer.Port(), "lib", "SELECT 2", c.views, spill, 10s, 0, std::nullopt);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Msg;
      EXPECT_EQ(r->Bytes, 4);
      EXPECT_EQ(r->InRows, 11);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Msg, c.err);
      EXPECT_EQ(r.error().Retryable, c.retry);
    }
    EXPECT_EQ(exists(spill), c.spillKept);
    if (c.spillKept) {
      EXPECT_EQ(readFile(spill), "abcd");
    }
    std::filesystem::remove(spill);
    peer.Got();
    EXPECT_EQ(TypeOf(request), kMsgQuery);
    EXPECT_EQ(IntKey(request, "id"), 1);
    EXPECT_FALSE(request.contains("threads"));
    EXPECT_EQ(TextKey(request, "views"), *EncodeViews(c.views));
    EXPECT_EQ(TextKey(request, "views").find("\"k\""), std::string::npos);
  }
}

TEST(QueryPeer, TransportFailuresMayBeRetried) {
  zelt::testkit::TempDir dir("query_transport");
  {
    testing::Scripted peer([](testing::Side&) {}, false);
    auto r = QueryPeer("127.0.0.1", peer.Port(), "lib", "SELECT 1", kOneView, dir.Join("s"), 5s, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Msg, "peer does not support lirso_sync");
    EXPECT_TRUE(r.error().Retryable);
  }
  {  // the peer hangs up after one part: the spill file stays for the caller
    testing::Scripted peer([](testing::Side& s) {
      s.Next();
      s.Send({{"t", kMsgQueryPart}, {"id", 1}, {"seq", 0}, {"data", "ab"}});
    });
    auto r = QueryPeer("127.0.0.1", peer.Port(), "lib", "SELECT 1", kOneView, dir.Join("s"), 5s, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Msg.starts_with("mid-query: ")) << r.error().Msg;
    EXPECT_TRUE(r.error().Retryable);
    EXPECT_EQ(readFile(dir.Join("s")), "ab");
  }
  {  // a spill file that cannot be made
    testing::Scripted peer([](testing::Side& s) {
      s.Next();
      s.Send({{"t", kMsgQueryPart}, {"id", 1}, {"seq", 0}, {"data", "ab"}});
      s.Next();
    });
    auto r = QueryPeer("127.0.0.1", peer.Port(), "lib", "SELECT 1", kOneView, dir.Join("none/s"), 5s, 0,
                       std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Msg.starts_with("spill create: ")) << r.error().Msg;
    EXPECT_TRUE(r.error().Retryable);
  }
}

TEST(EstimatePeer, AnErrorInAnotherMessageFails) {
  testing::Scripted peer([](testing::Side& s) {
    s.Next();
    s.Send({{"t", kMsgHello}});
    s.Send({{"t", "nope"}, {"error", "cannot bid"}});
    s.Next();
  });
  auto r = EstimatePeer("127.0.0.1", peer.Port(), "lib", "s", 1, 1, 5s, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot bid");
}

}  // namespace
}  // namespace kestrune::sync
