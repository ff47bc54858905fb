// Shipping broadcast members to peer executors: the cap, the seeder and its
// limits, and the pushes, against real peer servers that pull what they are
// pushed over the wire.

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/net/net.h"
#include "engine/lake/scatter/broadcast_internal.h"
#include "engine/lake/tables/sizes.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/testing/served.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch.h"
#include "engine/xfer/testing/probe.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repo::testing::H;
using zelt::testkit::ScopedEnv;

// A peer server over a store of its own whose pulls follow a script: by
// default it fetches the pushed blob from the pusher's seeder.
class ScriptedPeer {
 public:
  using Script = std::function<base::Result<void>(const std::string& hash, const std::string& host, int port)>;

  // The hook is in place before Start, so the server cannot take a pull that goes unrecorded. The
  // script may be set later, because the hook looks at script_ on each pull. That read takes no
  // lock, so a test sets its script before it ships anything to this peer.
  explicit ScriptedPeer(std::string name) : name_(std::move(name)) {
    served_.srv.Hooks.OnPull = [this](const std::string& hash, const std::string& host, int port,
                                      const std::string&) -> base::Result<void> {
      {
        std::lock_guard lk(mu_);
        pulls_.push_back({hash, port});
      }
      // Runs after mu_ is let go: a script may block for as long as its test likes, and Pulls()
      // must still answer meanwhile.
      if (script_) return script_(hash, host, port);
      return Fetch(hash, host, port);
    };
    served_.Start();
  }

  void SetScript(Script s) { script_ = std::move(s); }
  // A swarm of one: the pusher's seeder is the sole source, so a blob that arrives in Store() came
  // from there.
  base::Result<void> Fetch(const std::string& hash, const std::string& host, int port) {
    return xfer::WireFetchSwarm(Store(), hash, {xfer::Endpoint{.Host = host, .Port = port}}, 30s);
  }
  repo::Repo& Store() { return *served_.store.repo; }
  // The port comes from the running server. NodeID is the key under which this peer shows up in
  // the shippedMap of a shipment.
  participant Participant() {
    participant p;
    p.peer = repo::PeerInfo{.NodeID = Store().Config().NodeID, .Host = "127.0.0.1", .Port = served_.srv->Port(),
                            .Name = name_};
    p.name = name_;
    return p;
  }
  struct pull {
    std::string hash;
    int port = 0;
  };
  std::vector<pull> Pulls() {
    std::lock_guard lk(mu_);
    return pulls_;
  }

 private:
  std::string name_;
  sync::testing::Served served_;
  Script script_;
  std::mutex mu_;  // guards pulls_
  std::vector<pull> pulls_;
};

class BroadcastTest : public testing::SqlTest {
 protected:
  // The log callback holds this fixture by pointer and takes mu_, so shipping code may log from a
  // thread other than the test's.
  ScatterEnv Env() {
    return {.Repo = repo_.get(),
            .Library = "corvale",
            .Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "lib"},
            .Log = base::Logf([this](std::string_view l) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(l);
            })};
  }
  // Hands the lines over and leaves the list empty, so a check sees just what was logged since the
  // previous call.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  // The gap points at p, so the participant must outlive it; the tests keep theirs in named locals
  // for that reason. A hash without a catalogue record adds 0 bytes, which lets a gap of unknown
  // members pass any cap.
  broadcastGap Gap(const participant& p, const std::vector<std::string>& hashes) {
    broadcastGap g{.pt = &p, .views = {"t"}, .hashes = hashes};
    for (const std::string& h : hashes) {
      auto f = repo_->Catalog().FileRecord(h);
      g.bytes += f ? f->Length : 0;
    }
    return g;
  }
  // The v2 infohash cut to the length a handshake carries. The record is dereferenced unchecked,
  // so hash must be in this store's catalogue.
  std::string Wire(const std::string& hash) {
    auto f = repo_->Catalog().FileRecord(hash);
    return xfer::InfohashV2(f->Name, f->Length, f->PieceLength, *util::FromHex(hash))->substr(0, xfer::kWireInfohash);
  }
  // Paths of the transfer manifests still lying in the store's root; an empty list means the
  // shipment cleaned up after itself.
  std::vector<std::string> ManifestsLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo_->Root())) {
      if (e.path().filename().string().starts_with("xfer-manifest")) out.push_back(e.path().string());
    }
    return out;
  }

  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST(BroadcastSettings, TheCapIsTakenAsItStands) {
  // A null value stands for the variable being unset, as opposed to the row where it is set but
  // empty. "0" is a real cap of zero, while blanks around the digits, a sign or other text give
  // the default of 256 * 1024 * 1024 = 268435456.
  const struct {
    const char* value;
    std::int64_t want;
  } cases[] = {{nullptr, 268435456}, {"0", 0},          {"1048576", 1048576}, {" 5", 268435456},
               {"5 ", 268435456},    {"-1", 268435456}, {"x", 268435456},     {"", 268435456}};
  for (const auto& c : cases) {
    ScopedEnv cap("LIRSO_BROADCAST_MAX_BYTES", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(BroadcastMaxBytes(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(BroadcastSettings, TheSeederPortLiesInItsRange) {
  // Counting from the epoch makes the port predictable: 7999 ns gives 49152 + 7999 = 57151, and
  // 8001 ns has wrapped at 8000, leaving 49152 + 1.
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(seederPort(epoch), 49152);
  EXPECT_EQ(seederPort(epoch + std::chrono::nanoseconds(7999)), 57151);
  EXPECT_EQ(seederPort(epoch + std::chrono::nanoseconds(8001)), 49153);
}

TEST(BroadcastSettings, TheTransferProgramIsFoundOnlyBesideTheExecutable) {
  zelt::testkit::TempDir dir("broadcast_sidecar");
  auto file = [&](const std::string& rel) {
    fs::create_directories(fs::path(dir.Join(rel)).parent_path());
    std::ofstream(dir.Join(rel)) << "#!/bin/sh\n";
  };
  EXPECT_EQ(xferSidecarIn(dir.Path()), "");
  file("kestrune-xfer");
  EXPECT_EQ(xferSidecarIn(dir.Path()), dir.Join("kestrune-xfer"));
  // A folder of the program's name in bin, the place looked at first, must not hide the real file
  // one level up.
  fs::create_directories(dir.Join("bin/kestrune-xfer"));
  EXPECT_EQ(xferSidecarIn(dir.Path()), dir.Join("kestrune-xfer")) << "a folder is no program";
  // The folder has to go before a file of the same name can be written there. Once it is, bin wins
  // over the file beside it.
  fs::remove(dir.Join("bin/kestrune-xfer"));
  file("bin/kestrune-xfer");
  EXPECT_EQ(xferSidecarIn(dir.Path()), dir.Join("bin/kestrune-xfer"));

  // Programs planted in the working folder, and above it, are not taken.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // A precondition of the last check: a program lying beside the test executable would rightly be
  // found, and the empty result expected below would prove nothing.
  ASSERT_EQ(xferSidecarIn(self.parent_path().string()), "") << "the test program has a transfer program beside it";
  fs::create_directories(dir.Join("work/deeper"));
  file("work/deeper/kestrune-xfer");
  file("work/deeper/bin/kestrune-xfer");
  file("work/bin/kestrune-xfer");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked, and before the temporary folder under it is removed.
  const fs::path was = fs::current_path();
  fs::current_path(dir.Join("work/deeper"));
  const std::string found = XferSidecar();
  fs::current_path(was);
  EXPECT_EQ(found, "");
}

TEST_F(BroadcastTest, GapsOverTheCapAreLoggedAndSeedNothing) {
  ScriptedPeer p("P"), q("Q");
  const participant pp = p.Participant(), qp = q.Participant();
  const std::string m1 = Member(*repo_, "SELECT range AS v FROM range(100)");
  const std::string m2 = Member(*repo_, "SELECT range AS v, 'x' AS s FROM range(300)");
  // P lacks both members and Q just the second, so P's gap is the larger by m1's size and a cap
  // can fall between the two.
  const broadcastGap gp = Gap(pp, {m1, m2}), gq = Gap(qp, {m2});
  // Rebuilds the expected warning from the gap, so the sizes in it follow the blobs written above
  // rather than fixed numbers.
  const auto over = [](const broadcastGap& g, std::int64_t cap) {
    return fmt::format(
        "broadcast: {} is missing {} member(s) of t ({}), over the {} cap — raise LIRSO_BROADCAST_MAX_BYTES, or "
        "place those members on that node ahead of time",
        g.pt->name, g.hashes.size(), humanBytes(g.bytes), humanBytes(cap));
  };
  // The cap is held against each gap by itself. One byte under Q's size stops both gaps; at
  // exactly Q's size Q is served and P still gets its warning, which comes before the line about
  // what was sent.
  const struct {
    std::int64_t cap;
    std::vector<std::string> lines;
    shippedMap shipped;
  } cases[] = {
      {0, {over(gp, 0), over(gq, 0)}, {}},
      {gq.bytes - 1, {over(gp, gq.bytes - 1), over(gq, gq.bytes - 1)}, {}},
      // Exactly the cap goes; P's gap, one member more, does not.
      {gq.bytes,
       {over(gp, gq.bytes), fmt::format("broadcast: sent 1 member(s), {}, to Q", humanBytes(gq.bytes))},
       {{qp.peer->NodeID, {m2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    ScopedEnv cap("LIRSO_BROADCAST_MAX_BYTES", std::to_string(c.cap));
    EXPECT_EQ(shipBroadcast(Env(), *repo_, {gp, gq}, ""), c.shipped);
    EXPECT_EQ(Lines(), c.lines);
  }
  EXPECT_TRUE(p.Pulls().empty()) << "no seeder was asked of";
  // One pull after three rounds: the two rounds in which both gaps were over the cap pushed
  // nothing to Q either.
  ASSERT_EQ(q.Pulls().size(), 1u);
  EXPECT_TRUE(q.Store().HasBlobLocal(m2));
  EXPECT_EQ(shipBroadcast(Env(), *repo_, {}, ""), shippedMap{});
}

TEST_F(BroadcastTest, TwoPeersLackingOneMemberEachPullItFromOneSeeder) {
  ScriptedPeer p("P"), q("Q");
  const participant pp = p.Participant(), qp = q.Participant();
  const std::string m = Member(*repo_, "SELECT range AS v FROM range(1000)");
  const broadcastGap gp = Gap(pp, {m}), gq = Gap(qp, {m});
  const shippedMap got = shipBroadcast(Env(), *repo_, {gp, gq}, "");
  EXPECT_EQ(got, (shippedMap{{pp.peer->NodeID, {m}}, {qp.peer->NodeID, {m}}}));
  const std::string bytes = humanBytes(gp.bytes);
  EXPECT_EQ(Lines(), (std::vector<std::string>{fmt::format("broadcast: sent 1 member(s), {}, to P", bytes),
                                               fmt::format("broadcast: sent 1 member(s), {}, to Q", bytes)}));
  for (ScriptedPeer* peer : {&p, &q}) {
    EXPECT_TRUE(peer->Store().HasBlobLocal(m));
    ASSERT_EQ(peer->Pulls().size(), 1u);
  }
  // Each pull names the port it was told to fetch from, so equal ports mean both peers were sent
  // to the same seeder.
  EXPECT_EQ(p.Pulls()[0].port, q.Pulls()[0].port) << "one seeder for the shipment";
}

TEST_F(BroadcastTest, AFailedPushLeavesTheOthersGoing) {
  ScriptedPeer p("P"), q("Q");
  const std::string m1 = Member(*repo_, "SELECT range AS v FROM range(10)");
  const std::string m2 = Member(*repo_, "SELECT range AS v FROM range(20)");
  // Fails for m1 and fetches m2 as usual, so one peer has both a failed and a good push within a
  // single gap.
  p.SetScript([&](const std::string& hash, const std::string& host, int port) -> base::Result<void> {
    if (hash == m1) return base::Errorf("disk full");
    return p.Fetch(hash, host, port);
  });
  participant dead;
  // Nothing listens on this port, so the push itself fails; P's failure, by contrast, is reported
  // back by a peer that was reached.
  dead.peer = repo::PeerInfo{.NodeID = H('d'), .Host = "127.0.0.1", .Port = zelt::testkit::ClosedPort()};
  dead.name = "D";
  const participant pp = p.Participant(), qp = q.Participant();
  const broadcastGap gd = Gap(dead, {m1}), gp = Gap(pp, {m1, m2}), gq = Gap(qp, {m1});
  const shippedMap got = shipBroadcast(Env(), *repo_, {gd, gp, gq}, "");
  // D has no entry at all, not an empty one, since none of its members arrived. P is listed with
  // m2 alone.
  EXPECT_EQ(got, (shippedMap{{pp.peer->NodeID, {m2}}, {qp.peer->NodeID, {m1}}}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
  // The lines follow the order of the gaps: D, then P, then Q. Just the start of D's line is
  // compared, because the rest is the text of a connection error.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("broadcast: {} -> D failed: ", m1.substr(0, 10)))) << lines[0];
  EXPECT_EQ(lines[1], fmt::format("broadcast: {} -> P failed: peer pull failed: disk full", m1.substr(0, 10)));
  EXPECT_EQ(lines[2], fmt::format("broadcast: sent 1 member(s), {}, to P", humanBytes(gp.bytes)));
  EXPECT_EQ(lines[3], fmt::format("broadcast: sent 1 member(s), {}, to Q", humanBytes(gq.bytes)));
  EXPECT_TRUE(p.Store().HasBlobLocal(m2));
  EXPECT_FALSE(p.Store().HasBlobLocal(m1));
  EXPECT_TRUE(q.Store().HasBlobLocal(m1));
}

TEST_F(BroadcastTest, AHashWithoutACatalogueRecordIsLeftOut) {
  ScriptedPeer p("P");
  const participant pp = p.Participant();
  // The unknown hash counts 0 bytes and passes the cap, so it is the seeder that finds nothing to
  // serve. The shipment then ends with a log line and an empty map rather than an error.
  EXPECT_EQ(shipBroadcast(Env(), *repo_, {Gap(pp, {H('z')})}, ""), shippedMap{});
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "broadcast: cannot seed (nothing seedable) — executors without the broadcast tables stay "
                         "ineligible"});
  EXPECT_TRUE(p.Pulls().empty());

  const std::string m = Member(*repo_, "SELECT 1 AS v");
  // An empty program seeds in this process, the other path starts the transfer program; both must
  // skip the unknown hash and still serve m.
  for (const std::string& program : {std::string(), std::string(XFER_BIN)}) {
    auto s = startSeeder(*repo_, {H('z'), m}, {}, program);
    ASSERT_TRUE(s) << s.error().Text();
    // A full BitTorrent handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes, so this size means the
    // seeder knows the infohash and accepted the caller.
    EXPECT_EQ(xfer::testing::HandshakeReplyFrom("127.0.0.1", s->port, Wire(m)).size(), 68u) << program;
  }
}

TEST_F(BroadcastTest, TheProgramTakesAnotherPortWhenItsFirstIsTaken) {
  // The listener stays open until the test ends, so the port handed to startSeeder below cannot be
  // bound by the program.
  auto taken = base::net::Listen(0);
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::string m = Member(*repo_, "SELECT 1 AS v");
  auto s = startSeeder(*repo_, {m}, {}, XFER_BIN, (*taken)->Port());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(s->port, (*taken)->Port());
  // The second choice lies in the range seederPort draws from, 49152 to 49152 + 7999 = 57151.
  EXPECT_GE(s->port, 49152);
  EXPECT_LE(s->port, 57151);
  EXPECT_EQ(xfer::testing::HandshakeReplyFrom("127.0.0.1", s->port, Wire(m)).size(), 68u);
}

// The seeder in this process and the transfer program.
class BroadcastSeederTest : public BroadcastTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string Program() const { return GetParam() ? XFER_BIN : ""; }
};

TEST_P(BroadcastSeederTest, TheSeederServesOnlyTheGapToItsHostsAndEndsWithTheShipment) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  ScriptedPeer p("P");
  const participant pp = p.Participant();
  const std::string m = Member(*repo_, "SELECT range AS v, range * 2 AS w FROM range(5000)");
  // Present in the same local store but in no gap, so a seeder that offered the whole store would
  // give it away.
  const std::string other = Member(*repo_, "SELECT range AS v FROM range(7000)");

  // The pull is held open until the seeder has been looked at.
  std::mutex mu;
  std::condition_variable cv;
  int seedPort = 0;
  bool release = false;
  // Runs on the peer's side of the push. It publishes the seeder's port first and then waits,
  // which keeps the push unanswered and the seeder up while the test probes it.
  p.SetScript([&](const std::string& hash, const std::string& host, int port) {
    std::unique_lock lk(mu);
    seedPort = port;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return p.Fetch(hash, host, port);
  });
  // Runs twice when the test passes, once by hand and once from the guard; setting release again
  // changes nothing.
  const auto letGo = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  shippedMap got;
  std::jthread ship([&] { got = shipBroadcast(Env(), *repo_, {Gap(pp, {m})}, Program()); });
  // Whatever fails below, the shipment is let go before ship is joined.
  const struct onExit {
    std::function<void()> run;
    ~onExit() { run(); }
  } guard{letGo};
  int port = 0;
  {
    std::unique_lock lk(mu);
    // The predicate also covers a pull that arrived before this wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return seedPort != 0; })) << "no pull reached the peer";
    port = seedPort;
  }

  EXPECT_EQ(xfer::testing::HandshakeReplyFrom("127.0.0.1", port, Wire(m)).size(), 68u);
  EXPECT_EQ(xfer::testing::HandshakeReplyFrom("127.0.0.2", port, Wire(m)), "") << "a host no gap names";
  // Here the caller is a host the gap names, but the infohash is of a member outside it, so no
  // full handshake comes back.
  EXPECT_LT(xfer::testing::HandshakeReplyFrom("127.0.0.1", port, Wire(other)).size(), 68u);

  // libtorrent gets the gap's member, and nothing of another local blob.
  const auto download = [&](const std::string& hash, const std::string& timeout) {
    auto f = repo_->Catalog().FileRecord(hash);
    auto torrent = xfer::TorrentFile(f->Name, f->Length, f->PieceLength, *util::FromHex(hash),
                                     repo_->PieceLayer(hash).value_or(""), {});
    EXPECT_TRUE(torrent);
    const std::string file = fmt::format("{}/{}.torrent", tmp_, hash.substr(0, 10));
    EXPECT_TRUE(base::WriteFile(file, torrent.value_or("")));
    const std::string save = fmt::format("{}/lt-{}", tmp_, hash.substr(0, 10));
    fs::create_directories(save);
    return zelt::testkit::RunProgram(
        {"/usr/bin/python3", SWARM_SCRIPT, "download", std::to_string(port), save, file, "--timeout", timeout});
  };
  const auto fetched = download(m, "60");
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  // A short limit, since this download is meant to run out of time. The byte count in its message
  // tells a refusal from a transfer that was merely cut short.
  const auto refused = download(other, "5");
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(fmt::format(", 0/{} bytes", repo_->Catalog().FileRecord(other)->Length)),
            std::string::npos)
      << "not a byte of it: " << refused.err;

  // Must come before the join: the shipment waits for the pull, and the pull waits for release.
  letGo();
  ship.join();
  // got is written by the shipping thread without a lock, so it is read after the join and not
  // before.
  EXPECT_EQ(got, (shippedMap{{pp.peer->NodeID, {m}}}));
  EXPECT_TRUE(p.Store().HasBlobLocal(m));
  EXPECT_FALSE(base::net::DialTCP("127.0.0.1", port, 2s).has_value()) << "the seeder outlived its shipment";
  EXPECT_EQ(ManifestsLeft(), std::vector<std::string>{});
}

// The suffix names the way of seeding, so a failure reads as Program or InProcess instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Paths, BroadcastSeederTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Program" : "InProcess"; });

}  // namespace
}  // namespace kestrune::lake
