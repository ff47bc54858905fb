#include "engine/xfer/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/file.h"
#include "engine/peersync/seedhooks.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/dial.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/lines.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch_internal.h"
#include "engine/xfer/swarm_internal.h"
#include "engine/xfer/testing/bytes.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::xfer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Pattern;
using testing::ReadOrEmpty;


// The piece indices of the requests in what a connection sent upstream, in order.
std::vector<std::int64_t> requestedPieces(const std::string& up) {
  std::vector<std::int64_t> got;
  for (std::size_t at = 68; at + 4 <= up.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(up.data() + at);
    const std::size_t n = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (at + 4 + n > up.size()) break;
    if (n == 13 && p[4] == wire::kRequest) {
      got.push_back((std::int64_t{p[5]} << 24) | (p[6] << 16) | (p[7] << 8) | p[8]);
    }
    at += 4 + n;
  }
  return got;
}

// A TCP relay in front of a holder: it records what each connection sent
// upstream, and can cut everything after some bytes came back or flip one
// byte of the first connection's reply.
class Relay {
 public:
  struct Options {
    std::int64_t cutAfter = -1;  // bytes from the holder, over all connections
    std::int64_t flipAt = -1;    // offset in the first connection's reply
    // With flipAt: the flipped byte goes on only once this many other
    // connections asked for a second piece (their first is then verified and
    // recorded); the relay keeps those asks from the holder.
    int flipAfterAsked = 0;
  };
  Relay(int target, Options o) : target_(target), opts_(o) {
    auto ln = base::net::Listen(0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~Relay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    askedCv_.notify_all();
    (void)ln_->Close();
    closeAll();
    accept_ = {};
    // Joined outside the lock: a pump may be waiting for it.
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps = std::move(pumps_);
    }
  }
  int Port() const { return ln_->Port(); }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(upstream_.size());
  }
  // The piece indices each connection requested, in order.
  std::vector<std::vector<std::int64_t>> Requests() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::int64_t>> out;
    for (const std::string& up : upstream_) out.push_back(requestedPieces(up));
    return out;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      auto up = base::net::DialTCP("127.0.0.1", target_, 5s);
      if (!up) continue;
      std::lock_guard lock(mu_);
      if (cut_) continue;
      const std::size_t idx = upstream_.size();
      upstream_.emplace_back();
      std::shared_ptr<base::net::Conn> down(std::move(*c)), to(std::move(*up));
      conns_.push_back(down);
      conns_.push_back(to);
      pumps_.emplace_back([this, down, to, idx] { pump(*down, *to, idx, true); });
      pumps_.emplace_back([this, down, to, idx] { pump(*to, *down, idx, false); });
    }
  }
  void pump(base::net::Conn& from, base::net::Conn& to, std::size_t idx, bool upstream) {
    char buf[16384];
    std::int64_t off = 0;
    for (;;) {
      auto n = from.Read(std::span(buf));
      if (!n) break;
      std::string chunk(buf, *n);
      bool cut = false;
      {
        std::unique_lock lock(mu_);
        if (upstream) {
          upstream_[idx] += chunk;
          if (opts_.flipAfterAsked > 0 && idx != 0) {
            const std::vector<std::int64_t> asked = requestedPieces(upstream_[idx]);
            if (askedAgain_.contains(idx) || std::set(asked.begin(), asked.end()).size() > 1) {
              askedAgain_.insert(idx);
              askedCv_.notify_all();
              continue;
            }
          }
        } else {
          if (opts_.flipAt >= off && opts_.flipAt < off + static_cast<std::int64_t>(*n) && idx == 0) {
            chunk[static_cast<std::size_t>(opts_.flipAt - off)] ^= 0x01;
            askedCv_.wait_until(lock, Clock::now() + 60s, [this] {
              return stopping_ || static_cast<int>(askedAgain_.size()) >= opts_.flipAfterAsked;
            });
          }
          if (opts_.cutAfter >= 0) {
            const std::int64_t room = opts_.cutAfter - returned_;
            if (room < static_cast<std::int64_t>(chunk.size())) {
              chunk.resize(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
              cut = cut_ = true;
            }
            returned_ += static_cast<std::int64_t>(chunk.size());
          }
        }
      }
      off += static_cast<std::int64_t>(*n);
      if (!chunk.empty() && !to.Write(chunk)) break;
      if (cut) {
        (void)ln_->Close();
        closeAll();
        return;
      }
    }
    (void)to.Close();
    (void)from.Close();
  }
  void closeAll() {
    std::vector<std::shared_ptr<base::net::Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (auto& c : conns) (void)c->Close();
  }

  const int target_;
  const Options opts_;
  std::unique_ptr<base::net::Listener> ln_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> upstream_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<std::jthread> pumps_;
  std::int64_t returned_ = 0;
  bool cut_ = false;
  std::set<std::size_t> askedAgain_;  // connections kept from asking for a second piece
  bool stopping_ = false;
  std::condition_variable askedCv_;
  std::jthread accept_;
};

// A node holding blobs, seeding them from its peer server as the node does.
class Holder {
 public:
  Holder(const std::string& dir, const std::string& name) {
    auto r = repo::Init(dir + "/" + name, "corvale", name);
    EXPECT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    srv_.Options.Library = "corvale";
    srv_.Options.Log = lines_.Log();
    srv_.Hooks.ResolveFile = peersync::ResolveFile(*repo_);
    EXPECT_TRUE(srv_->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  ~Holder() { EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s)); }
  repo::Repo& Repo() { return *repo_; }
  int Port() { return srv_->Port(); }
  sync::testing::Lines& Lines() { return lines_; }
  Endpoint At() { return Endpoint{.Host = "127.0.0.1", .Port = srv_->Port(), .Sec = std::nullopt}; }

 private:
  std::unique_ptr<repo::Repo> repo_;
  sync::testing::Lines lines_;
  sync::testing::ServerParts srv_;
  std::jthread serve_;
};

// A holder that answers every connection's handshake with the same script of
// messages, whatever is asked of it, and keeps the connection open.
class ScriptedHolder {
 public:
  struct Msg {
    std::uint8_t id;
    std::string payload;
  };
  explicit ScriptedHolder(std::vector<Msg> script) : script_(std::move(script)) {
    auto ln = base::net::Listen(0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::shared_ptr<base::net::Conn> conn(std::move(*c));
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        serving_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~ScriptedHolder() {
    (void)ln_->Close();
    accept_ = {};
    std::vector<std::jthread> serving;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
      serving = std::move(serving_);
    }
  }
  Endpoint At() const { return Endpoint{.Host = "127.0.0.1", .Port = ln_->Port(), .Sec = std::nullopt}; }

  static Msg PieceMsg(std::uint32_t index, std::uint32_t begin, std::string_view data) {
    return {wire::kPiece, detail::requestOf(index, begin, 0).substr(0, 8) + std::string(data)};
  }

 private:
  void serve(base::net::Conn& c) {
    c.SetDeadline(Clock::now() + 60s);
    wire::Conn w(c);
    auto hs = w.ReadHandshake();
    if (!hs || !w.WriteHandshake(hs->substr(28, 20), "-FAKE00-abcdefghijkl")) return;
    for (const Msg& m : script_) {
      if (!w.WriteMessage(m.id, m.payload)) return;
    }
    while (w.ReadMessage()) {
    }
  }

  const std::vector<Msg> script_;
  std::unique_ptr<base::net::Listener> ln_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<std::jthread> serving_;
  std::jthread accept_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("b"), "corvale", "b");
    ASSERT_TRUE(r) << r.error().Text();
    b_ = std::move(*r);
  }
  // The file added at every holder, and its record replicated to B.
  std::string Share(const std::string& name, const std::string& data, std::vector<Holder*> holders) {
    const std::string src = dir_.Join("src-" + name);
    std::ofstream(src, std::ios::binary) << data;
    std::string hash;
    for (Holder* h : holders) {
      auto added = h->Repo().Files().addFileInner(src, name, "", {}, {});
      EXPECT_TRUE(added) << added.error().Text();
      hash = added->Hash;
      auto ops = h->Repo().OpsSince({});
      EXPECT_TRUE(ops);
      EXPECT_TRUE(b_->IngestOps(*ops).Err);
    }
    EXPECT_TRUE(b_->Catalog().FileRecord(hash));
    return hash;
  }
  bool Holds(const std::string& hash, const std::string& data) {
    return b_->HasBlobLocal(hash) && ReadOrEmpty(*b_->BlobPath(hash)) == data;
  }
  std::int64_t Partial(const std::string& hash) { return b_->PartialPieceCount(hash); }

  zelt::testkit::TempDir dir_{"xfer_fetch_test"};
  std::unique_ptr<repo::Repo> b_;
};

TEST(Endpoint, StringBracketsIPv6) {
  EXPECT_EQ((Endpoint{.Host = "10.0.0.1", .Port = 7000}).String(), "10.0.0.1:7000");
  EXPECT_EQ((Endpoint{.Host = "::1", .Port = 7000}).String(), "[::1]:7000");
  EXPECT_EQ((Endpoint{.Host = "fe80::1%eth0", .Port = 1}).String(), "[fe80::1%eth0]:1");
  EXPECT_EQ((Endpoint{.Host = "node.example", .Port = 80}).String(), "node.example:80");
}

TEST_F(FetchTest, SecForFollowsThePeerTheSettingAndTheKeys) {
  const repo::PeerInfo secure{.NodeID = std::string(64, 'e'), .Host = "h", .Port = 1, .WireTls = 1};
  auto sec = SecFor(*b_, secure);
  ASSERT_TRUE(sec);
  EXPECT_EQ(util::ToHex(sec->PrivSeed), b_->Config().PrivateKey);
  EXPECT_EQ(util::ToHex(sec->Pub), b_->Config().PublicKey);
  EXPECT_EQ(sec->ExpectNodeID, secure.NodeID);
  for (int tls : {-1, 0}) {
    repo::PeerInfo p = secure;
    p.WireTls = tls;
    EXPECT_FALSE(SecFor(*b_, p)) << tls;
  }
  {
    zelt::testkit::ScopedEnv off("LIRSO_WIRE_TLS", "0");
    EXPECT_FALSE(SecFor(*b_, secure));
  }
  {
    zelt::testkit::ScopedEnv on("LIRSO_WIRE_TLS", "00");
    EXPECT_TRUE(SecFor(*b_, secure));
  }
  ASSERT_TRUE(b_->Peers().RememberPeer({.NodeID = secure.NodeID, .Host = "10.1.1.1", .Port = 7000, .WireTls = 1}));
  ASSERT_TRUE(SecForNodeID(*b_, secure.NodeID));
  EXPECT_FALSE(SecForNodeID(*b_, std::string(64, 'f')));
  const std::string key = b_->Config().PrivateKey;
  repo::testing::Internals::Config(*b_).PrivateKey = "not hex";
  EXPECT_FALSE(SecFor(*b_, secure));
  repo::testing::Internals::Config(*b_).PrivateKey = key;
}

TEST(PieceQueue, HighestFirstGivenBackNextEndGameLeastHeld) {
  detail::pieceQueue q({0, 1, 2});
  EXPECT_EQ(q.next(), 2);
  EXPECT_EQ(q.next(), 1);
  q.giveBack(1);
  EXPECT_EQ(q.next(), 1);
  EXPECT_EQ(q.next(), 0);
  // The end game: every piece is out; the least held goes out again.
  EXPECT_TRUE(q.complete(2));
  EXPECT_FALSE(q.complete(2));
  const auto again = q.next();
  ASSERT_TRUE(again == 0 || again == 1);
  const auto other = q.next();
  EXPECT_EQ(*other, *again == 0 ? 1 : 0);
  q.giveBack(*again);  // held twice: one hold given back, still out
  q.giveBack(2);       // done: nothing
  EXPECT_TRUE(q.complete(0));
  EXPECT_TRUE(q.complete(1));
  EXPECT_FALSE(q.next());
}

TEST_F(FetchTest, OnePieceFromTheFirstHolderThatServesIt) {
  Holder a(dir_.Path(), "a");
  const std::string data = Pattern(40000);
  const std::string hash = Share("one.bin", data, {&a});
  auto closed = base::net::Listen(0);
  ASSERT_TRUE(closed);
  const int dead = (*closed)->Port();
  closed->reset();
  const Endpoint nobody{.Host = "127.0.0.1", .Port = dead};
  const Endpoint other_library{.Host = "127.0.0.1", .Port = a.Port() + 0};

  auto failed = WireFetchSwarm(*b_, hash, {nobody, nobody}, 5s);
  ASSERT_FALSE(failed);
  const std::string one = fmt::format("127.0.0.1:{}: ", dead);
  EXPECT_EQ(failed.error().Text().find(one), 0u) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("; " + one), std::string::npos) << failed.error().Text();
  EXPECT_FALSE(b_->HasBlobLocal(hash));
  EXPECT_FALSE(std::filesystem::exists(*b_->PartPath(hash)));

  ASSERT_TRUE(WireFetchSwarm(*b_, hash, {nobody, nobody, other_library}, 5s));
  EXPECT_TRUE(Holds(hash, data));
  EXPECT_NE(a.Lines().Wait("seeded 40000 byte(s) of one.bin"), "");
}

TEST_F(FetchTest, AOnePieceFetchKeepsNothingItCouldNotVerify) {
  Holder a(dir_.Path(), "a");
  const std::string data = Pattern(40000);
  const std::string hash = Share("one.bin", data, {&a});
  std::string wrong = data;
  wrong[20000] ^= 1;
  using S = ScriptedHolder;
  const struct {
    const char* name;
    std::vector<S::Msg> script;
    std::string err;
  } cases[] = {
      {"choked", {{wire::kBitfield, "\x80"}, {wire::kChoke, ""}}, "choked mid-download"},
      {"short piece", {{wire::kUnchoke, ""}, {wire::kPiece, std::string(7, '\0')}}, "short piece message"},
      {"past the end", {{wire::kUnchoke, ""}, S::PieceMsg(0, 39999, "ab")}, "piece overruns file"},
      {"wrong bytes", {{wire::kUnchoke, ""}, S::PieceMsg(0, 0, wrong)}, "verification failed: root mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S holder(c.script);
    auto got = WireFetchEndpoint(*b_, hash, holder.At(), 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_FALSE(b_->HasBlobLocal(hash));
    EXPECT_FALSE(std::filesystem::exists(*b_->PartPath(hash)));
  }
  // A holder that sends the right bytes, in blocks of its own choosing, is taken.
  S right({{wire::kUnchoke, ""}, S::PieceMsg(0, 30000, data.substr(30000)), S::PieceMsg(0, 0, data.substr(0, 30000))});
  ASSERT_TRUE(WireFetchEndpoint(*b_, hash, right.At(), 10s));
  EXPECT_TRUE(Holds(hash, data));
}

// One piece over a connection whose holder sends a fixed script.
TEST(FetchOnePiece, ChokesShortPiecesAndStrayBlocks) {
  constexpr std::uint8_t kHave = 4;
  const std::string data = Pattern(40000);
  using S = ScriptedHolder;
  const struct {
    const char* name;
    std::vector<S::Msg> script;
    bool abandoned;
    std::string err;  // "" for the piece
  } cases[] = {
      {"choked before any request", {{wire::kBitfield, "\x80"}, {wire::kChoke, ""}}, false,
       "choked before any request"},
      {"choked mid-download", {{wire::kUnchoke, ""}, S::PieceMsg(3, 0, "x"), {wire::kChoke, ""}}, false,
       "choked mid-download"},
      {"short piece", {{wire::kUnchoke, ""}, {wire::kPiece, std::string(7, '\0')}}, false, "short piece message"},
      {"abandoned", {{wire::kUnchoke, ""}}, true, "abandoned: another stream failed"},
      {"stray blocks are skipped",
       {{wire::kUnchoke, ""}, {kHave, std::string(4, '\0')}, S::PieceMsg(2, 0, data), S::PieceMsg(3, 39999, "zz"),
        S::PieceMsg(3, 7, ""), S::PieceMsg(3, 0, data.substr(0, 20000)), S::PieceMsg(3, 20000, data.substr(20000))},
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S holder(c.script);
    auto conn = base::net::DialTCP("127.0.0.1", holder.At().Port, 5s);
    ASSERT_TRUE(conn);
    (*conn)->SetDeadline(Clock::now() + 20s);
    wire::Conn w(**conn);
    ASSERT_TRUE(w.Handshake(std::string(20, 'i'), wire::FetcherPeerID()));
    ASSERT_TRUE(w.WriteMessage(wire::kInterested, ""));
    std::string buf(65536, '\0');
    bool unchoked = false;
    const std::atomic<bool> abandoned{c.abandoned};
    auto got = detail::fetchOnePiece(w, **conn, 3, 40000, buf, unchoked, 20s, abandoned);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(buf.substr(0, 40000) == data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST_F(FetchTest, RefusalsBeforeDialling) {
  Holder a(dir_.Path(), "a");
  const std::string big = Share("big.bin", Pattern(2500000), {&a});
  const std::int64_t pl = b_->Catalog().FileRecord(big)->PieceLength;
  Relay watch(a.Port(), {});
  const Endpoint at{.Host = "127.0.0.1", .Port = watch.Port()};

  auto multi = WireFetchEndpoint(*b_, big, at, 5s);
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().Text(), "multi-piece file: use the sidecar fetch");

  const std::string layer = *b_->PieceLayer(big);
  const std::string no_layer = "no piece layer for " + big.substr(0, 10) + " — sync metadata first";
  const struct {
    const char* name;
    std::optional<std::string> layer;
  } cases[] = {
      {"none stored", std::nullopt},
      {"one hash short", layer.substr(32)},
      {"forged: its root is not the hash", std::string(layer.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b_->DB().Exec("DELETE FROM piece_layers WHERE hash = ?", big));
    if (c.layer) {
      ASSERT_TRUE(b_->DB().Exec("INSERT INTO piece_layers (hash, layer) VALUES (?, ?)", big, *c.layer));
    }
    auto got = WireFetchSwarm(*b_, big, {at}, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), no_layer);
  }
  ASSERT_TRUE(b_->DB().Exec("UPDATE piece_layers SET layer = ? WHERE hash = ?", layer, big));

  // Rows a peer's catalogue could hold that no fetch may act on.
  const std::string upper = [&] {
    std::string s = big;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  ASSERT_TRUE(b_->DB().Exec("INSERT INTO files (hash, name, length, piece_length) VALUES (?, 'u', 5, ?)", upper, pl));
  ASSERT_TRUE(b_->DB().Exec("INSERT INTO files (hash, name, length, piece_length) VALUES (?, 'z', 5, 0)",
                            std::string(64, 'c')));
  ASSERT_TRUE(b_->DB().Exec("INSERT INTO files (hash, name, length, piece_length) VALUES (?, 'o', 5, 24576)",
                            std::string(64, 'd')));
  for (const std::string& h : {upper, std::string(64, 'c'), std::string(64, 'd'), std::string("../../x")}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(WireFetchEndpoint(*b_, h, at, 5s));
    EXPECT_FALSE(WireFetchSwarm(*b_, h, {at}, 5s));
  }
  auto zero = WireFetchSwarm(*b_, std::string(64, 'c'), {at}, 5s);
  EXPECT_EQ(zero.error().Text(), "piece length 0 must be a power-of-two multiple of 16384");
  EXPECT_EQ(WireFetchSwarm(*b_, big, {}, 5s).error().Text(), "no holder to fetch from");
  EXPECT_EQ(watch.Connections(), 0);
}

TEST_F(FetchTest, SwarmOverTwoHolders) {
  Holder a(dir_.Path(), "a"), c(dir_.Path(), "c");
  const std::string data = Pattern(2500000);  // three pieces of 1 MiB
  const std::string hash = Share("s.bin", data, {&a, &c});
  Relay ra(a.Port(), {}), rc(c.Port(), {});
  ASSERT_TRUE(WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = ra.Port()}, {.Host = "127.0.0.1", .Port = rc.Port()}}, 30s));
  EXPECT_TRUE(Holds(hash, data));
  EXPECT_EQ(Partial(hash), 0);
  // Three missing pieces start three streams: 0 and 2 at the first holder.
  EXPECT_EQ(ra.Connections(), 2);
  EXPECT_EQ(rc.Connections(), 1);
  EXPECT_FALSE(std::filesystem::exists(*b_->PartPath(hash)));
}

TEST_F(FetchTest, AStoppedHolderLeavesAPartialThatTheNextFetchCompletes) {
  Holder a(dir_.Path(), "a"), c(dir_.Path(), "c");
  const std::string data = Pattern(2500000);
  const std::string hash = Share("s.bin", data, {&a, &c});
  const std::int64_t pl = b_->Catalog().FileRecord(hash)->PieceLength;
  {
    // About one and a half pieces come back before the holder goes.
    Relay ra(a.Port(), {.cutAfter = 3 * pl / 2});
    auto got = WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = ra.Port()}}, 10s);
    ASSERT_FALSE(got);
    const std::string want = fmt::format("mid-fetch ({}/3 pieces, partial kept for resume): ", Partial(hash));
    EXPECT_EQ(got.error().Text().find(want), 0u) << got.error().Text();
  }
  std::set<std::int64_t> kept;
  auto rows = b_->DB().Query("SELECT idx FROM partial_pieces WHERE hash = ?", hash);
  ASSERT_TRUE(rows);
  while (rows->Next()) kept.insert(rows->Current().Int(0));
  ASSERT_LT(kept.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(*b_->PartPath(hash)));
  Relay rc(c.Port(), {});
  ASSERT_TRUE(WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = rc.Port()}}, 30s));
  EXPECT_TRUE(Holds(hash, data));
  // The second fetch asked C only for the pieces the first did not keep.
  std::set<std::int64_t> asked;
  for (const auto& conn : rc.Requests()) asked.insert(conn.begin(), conn.end());
  for (std::int64_t p = 0; p < 3; ++p) EXPECT_NE(asked.contains(p), kept.contains(p)) << p;
}

TEST_F(FetchTest, AFlippedByteFailsTheWholeFetchAndVerifiedPiecesStay) {
  ZELT_NEED(zelt::testkit::Feature("three fetch streams (LIRSO_FETCH_STREAMS unset or 3 or more)",
                                    FetchStreams() < 3 ? fmt::format("LIRSO_FETCH_STREAMS gives {}", FetchStreams()) : ""));
  Holder c(dir_.Path(), "c");
  const std::string data = Pattern(2500000);
  const std::string hash = Share("s.bin", data, {&c});
  // The wrong byte arrives after the other two streams verified a piece each
  // and before the end game could fetch the third elsewhere.
  Relay flip(c.Port(), {.flipAt = 100000, .flipAfterAsked = 2});
  auto got = WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = flip.Port()}}, 30s);
  ASSERT_FALSE(got);
  const std::string text = got.error().Text();
  EXPECT_EQ(text.find("mid-fetch (2/3 pieces, partial kept for resume): piece "), 0u) << text;
  EXPECT_TRUE(text.ends_with(fmt::format(" from 127.0.0.1:{} failed verification", flip.Port()))) << text;
  EXPECT_FALSE(b_->HasBlobLocal(hash));
  EXPECT_EQ(Partial(hash), 2);
}

TEST_F(FetchTest, ASwarmWhoseHolderRefusesFailsOnceEveryStreamDied) {
  const std::string data = Pattern(2500000);
  Holder a(dir_.Path(), "a");
  const std::string hash = Share("s.bin", data, {&a});
  auto closed = base::net::Listen(0);
  ASSERT_TRUE(closed);
  const int dead = (*closed)->Port();
  closed->reset();
  auto got = WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = dead}}, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().find("mid-fetch (0/3 pieces, partial kept for resume): "), 0u) << got.error().Text();
  bool recorded = false;
  for (const auto& s : sync::dialler().DialFailures()) recorded |= s.Op == "fetch" && s.Peer == fmt::format("127.0.0.1:{}", dead);
  EXPECT_TRUE(recorded);
}

TEST_F(FetchTest, AHolderThatSendsAWrongPieceIsDroppedAndTheOthersFinish) {
  ZELT_NEED(zelt::testkit::Feature("three fetch streams (LIRSO_FETCH_STREAMS unset or 3 or more)",
                                    FetchStreams() < 3 ? fmt::format("LIRSO_FETCH_STREAMS gives {}", FetchStreams()) : ""));
  Holder a(dir_.Path(), "a"), c(dir_.Path(), "c");
  const std::string data = Pattern(2500000);
  const std::string hash = Share("s.bin", data, {&a, &c});
  Relay flip(a.Port(), {.flipAt = 100000}), good(c.Port(), {});
  std::mutex mu;
  std::int64_t most = 0, total = 0;
  auto got = WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = flip.Port()}, {.Host = "127.0.0.1", .Port = good.Port()}},
                            30s, [&](std::int64_t held, std::int64_t all) {
                              std::lock_guard lock(mu);
                              most = std::max(most, held);
                              total = all;
                            });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Holds(hash, data));
  EXPECT_EQ(most, 3);
  EXPECT_EQ(total, 3);
  // Streams 0 and 2 started at the holder that flipped a byte, and none went back to it.
  EXPECT_EQ(flip.Connections(), 2);
}

TEST_F(FetchTest, AFailedSwarmNamesEveryHolderWithWhy) {
  Holder a(dir_.Path(), "a");
  const std::string hash = Share("s.bin", Pattern(2500000), {&a});
  const int one = zelt::testkit::ClosedPort(), two = zelt::testkit::ClosedPort();
  auto got = WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = one}, {.Host = "127.0.0.1", .Port = two}}, 5s);
  ASSERT_FALSE(got);
  const std::string text = got.error().Text();
  EXPECT_EQ(text.find("mid-fetch (0/3 pieces, partial kept for resume): "), 0u) << text;
  const auto first = text.find(fmt::format("127.0.0.1:{}", one)), second = text.find(fmt::format("127.0.0.1:{}", two));
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.find("; ", first), std::string::npos) << text;
}

// Run with LIRSO_FETCH_STREAMS=1 in a process of its own.
TEST_F(FetchTest, OneStreamTakesTheMissingPiecesFromTheTop) {
  ZELT_NEED(zelt::testkit::Feature("LIRSO_FETCH_STREAMS=1 when the process starts",
                                    FetchStreams() != 1 ? fmt::format("this process fetches with {} streams", FetchStreams()) : ""));
  Holder a(dir_.Path(), "a");
  const std::string data = Pattern(2500000);
  const std::string hash = Share("s.bin", data, {&a});
  const std::int64_t pl = b_->Catalog().FileRecord(hash)->PieceLength;
  // Piece 1 is already held from an earlier try.
  const std::string part = *b_->PartPath(hash);
  std::filesystem::create_directories(std::filesystem::path(part).parent_path());
  {
    std::ofstream out(part, std::ios::binary);
    out.seekp(pl);
    out << data.substr(static_cast<std::size_t>(pl), static_cast<std::size_t>(pl));
  }
  ASSERT_TRUE(b_->DB().Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)", hash, 1));
  Relay ra(a.Port(), {});
  ASSERT_TRUE(WireFetchSwarm(*b_, hash, {{.Host = "127.0.0.1", .Port = ra.Port()}}, 30s));
  EXPECT_TRUE(Holds(hash, data));
  const auto reqs = ra.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::int64_t> pieces;
  for (std::int64_t p : reqs[0]) {
    if (pieces.empty() || pieces.back() != p) pieces.push_back(p);
  }
  EXPECT_EQ(pieces, (std::vector<std::int64_t>{2, 0}));
}

TEST_F(FetchTest, FromLibtorrentSeedingTheSameBytes) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  Holder a(dir_.Path(), "a");
  const struct {
    const char* name;
    std::size_t size;
    bool swarm;
  } cases[] = {{"small.bin", 5, false}, {"large.bin", 5 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, 7);
    const std::string hash = Share(c.name, data, {&a});
    const auto rec = b_->Catalog().FileRecord(hash);
    const std::string seed_dir = dir_.Join(std::string("lt-") + c.name);
    std::filesystem::create_directories(seed_dir);
    std::ofstream(seed_dir + "/" + c.name, std::ios::binary) << data;
    zelt::testkit::ChildProcess seeder("/usr/bin/python3",
                                       {std::string(XFER_TEST_DIR) + "/libtorrent_swarm.py", "seed",
                                        seed_dir + "/" + c.name, std::to_string(rec->PieceLength)},
                                       {});
    ASSERT_TRUE(seeder.WaitForOutput("}", 30s)) << seeder.Err();
    const auto said = nlohmann::json::parse(seeder.Out().substr(0, seeder.Out().find('\n')));
    EXPECT_EQ(said["infohash"], util::ToHex(*InfohashV2(c.name, rec->Length, rec->PieceLength, mustHex(hash))));
    const Endpoint lt{.Host = "127.0.0.1", .Port = said["port"].get<int>()};
    auto got = c.swarm ? WireFetchSwarm(*b_, hash, {lt}, 30s) : WireFetchEndpoint(*b_, hash, lt, 30s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(Holds(hash, data));
  }
}

}  // namespace
}  // namespace kestrune::xfer
