// Joins of a folder from a link, each in a child program (a join sets the
// process's announced facts once), against an inviting node in this process.

#include "engine/invite/join.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/invite/testing/inviter.h"
#include "engine/invite/testing/port_lock.h"
#include "engine/repo/peers.h"
#include "engine/repo/records.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/stun/testing/servers.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::invite {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testkit::ChildProcess;

using testing::Inviter;

// What a child program left behind. A JSON field stays null when its line never came, and holds a
// discarded value when the line did not parse.
struct Joined {
  int status = -1;
  std::string out;
  json result;       // "result" line
  json after;        // "after" line
  std::string error;  // "error: " line
};

// A STUN server on loopback that nobody answers at, so that a join asks no
// server outside.
std::string Unanswered() { return stun::testing::Loopback(zelt::testkit::ClosedUDPPort()); }

// "/proc/net/udp" lists a socket bound to port.
bool UDPBound(int port) {
  std::ifstream in("/proc/net/udp");
  char want[8];
  // The table writes ports as four upper-case hex digits after a colon, so 47800 is searched for
  // as ":BAB8".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string slot, local;
    // Only the second column, the local address, is compared; a socket that merely talks to that
    // port does not count. If the table cannot be opened, the loop never runs and the answer is
    // false.
    if (f >> slot >> local && local.ends_with(want)) return true;
  }
  return false;
}

Joined RunJoin(const std::string& folder, const std::string& link, bool udp, std::string stun = "",
               std::vector<std::string> flags = {}, bool* held47800 = nullptr) {
  // Without servers of its own, a test gets one address where nothing answers, so the join learns
  // no public mapping.
  if (stun.empty()) stun = Unanswered();
  std::vector<std::string> args = std::move(flags);
  if (udp) args.push_back("-udp");
  args.insert(args.end(), {folder, link, "joiner"});
  ChildProcess p(JOIN_CHILD_BIN, args, {{"LIRSO_STUN_SERVERS", stun}});
  if (held47800) {
    // Watched from outside, so that the watch never takes the port itself.
    *held47800 = zelt::testkit::WaitUntil(
        [&] { return UDPBound(kJoinUDPPort) || zelt::testkit::WaitEnded(p.Pid(), 0ms); }, 60s) &&
                 UDPBound(kJoinUDPPort);
  }
  Joined j;
  j.status = p.Wait(120s);
  // Standard error is joined in for failure messages only; the tagged lines below are read from
  // standard output alone.
  j.out = p.Out() + p.Err();
  std::istringstream lines(p.Out());
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();  // a Windows program's line end
    // The offset is the length of the tag with its space, 7 for "result " and 6 for "after ".
    // Parsing with exceptions off lets a broken line fail the test's own checks instead of
    // throwing here. If a tag repeats, its last line wins.
    if (line.starts_with("result ")) j.result = json::parse(line.substr(7), nullptr, false);
    if (line.starts_with("after ")) j.after = json::parse(line.substr(6), nullptr, false);
    if (line.starts_with("error: ")) j.error = line.substr(7);
  }
  return j;
}

std::vector<std::string> Names(repo::Repo& r) {
  std::vector<std::string> out;
  auto files = r.Catalog().ListFiles(false);
  EXPECT_TRUE(files) << files.error().Text();
  for (const auto& f : *files) out.push_back(f.Hash + " " + f.Name);
  // Sorted so that two stores compare equal when they list the same hashes and names, whatever
  // order each catalog returns them in.
  std::sort(out.begin(), out.end());
  return out;
}

// A peer list that cannot be read counts as empty, so the result is then the same as for an
// unknown peer.
std::optional<repo::PeerInfo> KnownAs(repo::Repo& r, const std::string& id) {
  for (const auto& p : r.Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{})) {
    if (p.NodeID == id) return p;
  }
  return std::nullopt;
}

TEST(Join, AnEmptyFolderBecomesAMemberAndASecondJoinOpensIt) {
  // Joins compete for one fixed UDP port, so the lock is taken before any child starts. Declared
  // first, it is released last, after the inviter and the folder are gone.
  testing::JoinPortLock lock;
  zelt::testkit::TempDir dir("join");
  Inviter inviter(dir);
  const std::string folder = dir.Join("joined");

  const Joined first = RunJoin(folder, inviter.Link(), false);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("log: initialised library \"corvale\" here as node joiner"), std::string::npos)
      << first.out;
  // The count comes from the shape that the inviter reports in a round, which the join logs once.
  EXPECT_NE(first.out.find("log: library: 3 files ("), std::string::npos) << first.out;
  EXPECT_EQ(first.result["created"], true);
  EXPECT_EQ(first.result["peer_node"], inviter.ID());
  EXPECT_EQ(first.result["peer_name"], "inviter");
  // No STUN server answered: the hellos carry the endpoint's port, no mapping.
  EXPECT_GT(first.result["qport"], 0);
  EXPECT_EQ(first.result["qhost"], "");
  EXPECT_EQ(first.result["lport"], kJoinUDPPort);

  std::string joiner_id;
  {
    // Opened and closed within this block, so that the second child finds the store free.
    auto joined = repo::Open(folder, {.Log = {}});
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(Names(**joined), Names(*inviter.repo));
    auto known = KnownAs(**joined, inviter.ID());
    ASSERT_TRUE(known);
    EXPECT_EQ(known->Host, "127.0.0.1");
    EXPECT_EQ(known->Port, inviter.srv->Port());
    // This flag is set to 1 only when the round was secured and the answering node had the link's
    // id.
    EXPECT_EQ(known->WireTls, 1);
    joiner_id = (*joined)->Config().NodeID;
    ASSERT_TRUE((*joined)->Close());
  }
  auto joiner = KnownAs(*inviter.repo, joiner_id);
  ASSERT_TRUE(joiner);
  // This port can only come from the facts the joiner announced, since its outgoing connection
  // does not start from it.
  EXPECT_EQ(joiner->Port, kJoinUDPPort);

  // The store folder now exists, so this run takes the opening branch of Join and needs no Init.
  const Joined again = RunJoin(folder, inviter.Link(), false);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.result["created"], false);
  EXPECT_EQ(again.out.find("initialised library"), std::string::npos) << again.out;
}

TEST(Join, TheEndpointAnnouncesItsPortAndAMappingTwoServersAgreeOn) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
  testing::JoinPortLock lock;
  zelt::testkit::TempDir dir("join");
  const auto a = stun::testing::Coturn(dir), b = stun::testing::Coturn(dir);
  ASSERT_TRUE(a.process && b.process);
  const std::string both = stun::testing::Loopback(a.port) + "," + stun::testing::Loopback(b.port);
  // The second address has no server behind it, so one answer arrives, short of the two that a
  // mapping needs.
  const std::string one = stun::testing::Loopback(a.port) + "," +
                          stun::testing::Loopback(zelt::testkit::ClosedUDPPort());

  struct Case {
    std::string name;
    std::string servers;
    bool hold47800;
    bool mapping;
  };
  // Numbers the folders from joined-1 to joined-3, so each case creates a new store instead of
  // reopening the last one.
  int n = 0;
  for (const Case& c : {Case{"two answers", both, false, true}, Case{"one answer", one, false, false},
                        Case{"47800 taken", both, true, true}}) {
    SCOPED_TRACE(c.name);
    zelt::testkit::TempDir own("join-case");
    // A new inviter for each case keeps earlier joiners out of the peer list, which is read below
    // without looking for an id.
    Inviter inviter(own, "corvale");
    std::unique_ptr<base::net::UdpConn> held;
    if (c.hold47800) {
      // Joins in other test programs hold it for a moment.
      std::string why;
      EXPECT_TRUE(zelt::testkit::WaitUntil(
          [&] {
            auto u = base::net::ListenUDP(kJoinUDPPort);
            if (!u) {
              why = u.error().Text();
              return false;
            }
            // The socket lives until the end of this pass, so the port stays taken for as long as
            // the child runs.
            held = std::move(*u);
            return true;
          },
          std::chrono::seconds(60)))
          << why;
      ASSERT_TRUE(held);
    }
    const Joined j = RunJoin(dir.Join("joined-" + std::to_string(++n)), inviter.Link(), true, c.servers);
    ASSERT_EQ(j.status, 0) << j.out;
    const int qport = j.result["qport"];
    EXPECT_GT(qport, 0);
    // Only a port held by this test makes the fallback certain. In the other cases another program
    // may have it for a moment, so no exact port is demanded.
    if (c.hold47800) {
      EXPECT_NE(qport, kJoinUDPPort);
    }
    // The inviter remembers the joiner, its only peer, from its hello.
    std::optional<repo::PeerInfo> seen;
    for (const auto& p : inviter.repo->Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{})) seen = p;
    ASSERT_TRUE(seen) << j.out;
    // The listen port is 47800 in all three cases, even when the QUIC endpoint had to move
    // elsewhere.
    EXPECT_EQ(seen->Port, kJoinUDPPort);
    EXPECT_EQ(seen->QuicPort, qport);
    if (c.mapping) {
      EXPECT_EQ(seen->QuicHost, "127.0.0.1");
      // No router sits between programs on loopback, so the servers see the very port the endpoint
      // bound.
      EXPECT_EQ(seen->QuicPub, qport);
    } else {
      EXPECT_EQ(seen->QuicHost, "");
      EXPECT_EQ(seen->QuicPub, 0);
    }
  }
}

// coturn that logs each Binding request it handles.
stun::testing::Server VerboseCoturn(const zelt::testkit::TempDir& dir) {
  // The log goes to standard output because Bindings counts requests there. The port in the pid
  // and database names keeps two servers in one folder apart.
  return stun::testing::Started([&](int port) {
    const std::string p = std::to_string(port);
    return std::make_unique<ChildProcess>(
        "/usr/bin/turnserver",
        std::vector<std::string>{"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1",
                                 "--listening-port", p, "--pidfile", dir.Join("coturn-" + p + ".pid"), "--db",
                                 dir.Join("turndb-" + p), "--log-file", "stdout", "-V"},
        std::map<std::string, std::string>{});
  });
}

std::size_t Bindings(const stun::testing::Server& s) {
  const std::string out = s.process->Out();
  std::size_t n = 0;
  // Stepping one character past each hit keeps the search from finding it again; the end marker
  // stops the loop before that step.
  for (std::size_t at = 0; (at = out.find("handle_turn_binding:", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(Join, ItsQUICEndpointHolds47800AsksSTUNThroughItAndLeavesADeadHook) {
  ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
  testing::JoinPortLock lock;
  zelt::testkit::TempDir dir("join");
  const auto a = VerboseCoturn(dir), b = VerboseCoturn(dir);
  ASSERT_TRUE(a.process && b.process);
  const std::string both = stun::testing::Loopback(a.port) + "," + stun::testing::Loopback(b.port);
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "47800 taken" : "47800 free");
    zelt::testkit::TempDir own("join-case");
    Inviter inviter(own, "corvale");
    std::unique_ptr<base::net::UdpConn> held;
    // The free case runs first; the second holds the port here, so the join must fall back to one
    // the system chooses.
    if (taken) {
      auto u = base::net::ListenUDP(kJoinUDPPort);
      ASSERT_TRUE(u) << u.error().Text();
      held = std::move(*u);
    }
    // Both servers outlive the two cases and their output only grows, so each case compares with
    // the counts from before its own join.
    const std::size_t asked_a = Bindings(a), asked_b = Bindings(b);
    bool saw47800 = false;
    // The port is watched only in the free case; in the other one this process holds it, and the
    // table would show it as bound whatever the child does.
    const Joined j =
        RunJoin(own.Join("joined"), inviter.Link(), false, both, {"-then-round"}, taken ? nullptr : &saw47800);
    ASSERT_EQ(j.status, 0) << j.out;
    const int qport = j.result["qport"];
    if (taken) {
      EXPECT_NE(qport, kJoinUDPPort);
      EXPECT_GT(qport, 0);
    } else {
      EXPECT_TRUE(saw47800);
      // This can be exact because the port was seen bound while the child was running.
      EXPECT_EQ(qport, kJoinUDPPort);
    }
    // Each server was asked once more, through the endpoint's socket.
    EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return Bindings(a) > asked_a && Bindings(b) > asked_b; }, 5s));
    std::optional<repo::PeerInfo> seen;
    for (const auto& p : inviter.repo->Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{})) seen = p;
    ASSERT_TRUE(seen) << j.out;
    EXPECT_EQ(seen->QuicPort, qport);
    EXPECT_EQ(seen->QuicHost, "127.0.0.1");
    EXPECT_EQ(seen->QuicPub, qport);
    // The hook's endpoint has closed: QUIC fails, and TCP wins after the head start.
    ASSERT_TRUE(j.after.is_object()) << j.out;
    EXPECT_EQ(j.after["ok"], true) << j.out;
    // A faster round would mean that TCP had not waited for the QUIC attempt.
    EXPECT_GE(j.after["ms"].get<int>(), 300);
    EXPECT_EQ(j.after["tcp"], 1);
    EXPECT_EQ(j.after["quic"], 0);
  }
}

TEST(Join, AWrongNodeOrLibraryFailsWithoutTouchingTheFolder) {
  testing::JoinPortLock lock;
  zelt::testkit::TempDir dir("join");
  Inviter inviter(dir);
  Inviter other(dir, "lumen");
  // A folder that already holds the library "lumen".
  const std::string lumen = dir.Join("lumen-here");
  // Closed at once, because the child program has to open the same store.
  ASSERT_TRUE(repo::Init(lumen, "lumen", "here", {.Log = {}}).value()->Close());

  struct Case {
    std::string name;
    std::string folder;
    std::string link;
    std::string error;
    bool store_after;
  };
  // This id is not the inviter's, so the link leads to a live server that fails the identity
  // check.
  const std::string stranger(64, 'c');
  for (const Case& c : {
           Case{"another id", dir.Join("wrong-id"), inviter.LinkFor(stranger),
                "reaching 127.0.0.1:" + std::to_string(inviter.srv->Port()) +
                    ": secure: secure handshake: server identity mismatch",
                true},
           Case{"another library", lumen, inviter.Link(),
                "this directory holds library \"lumen\"; the link is for \"corvale\" — run join in a fresh directory "
                "(one library per circle)",
                true},
       }) {
    SCOPED_TRACE(c.name);
    const Joined j = RunJoin(c.folder, c.link, false);
    EXPECT_EQ(j.status, 1) << j.out;
    // The first error comes from the handshake, wrapped with the address dialled. The second
    // arises before any dialling, when Join compares library names.
    EXPECT_EQ(j.error, c.error) << j.out;
    auto opened = repo::Open(c.folder, {.Log = {}});
    // Both folders hold a store afterwards: "lumen" had one from the start, and "wrong-id" got its
    // own before the first round failed.
    ASSERT_EQ(static_cast<bool>(opened), c.store_after);
    // Nothing came over: no files and no inviter among the known peers.
    EXPECT_TRUE(Names(**opened).empty());
    EXPECT_FALSE(KnownAs(**opened, inviter.ID()));
    ASSERT_TRUE((*opened)->Close());
  }
}

TEST(Join, APeerSendingInEveryRoundStopsAtTheRoundLimit) {
  testing::JoinPortLock lock;
  zelt::testkit::TempDir dir("join");
  // A chatty inviter sends something in each round, so the loop never meets its usual end, a round
  // that moves nothing.
  Inviter inviter(dir, "corvale", /*chatty=*/true);
  const Joined j = RunJoin(dir.Join("joined"), inviter.Link(), false);
  // Running into the limit still counts as a successful join, with the totals gathered so far.
  ASSERT_EQ(j.status, 0) << j.out;
  // The count includes the first round that Join runs itself, so exactly 50 are reported. With at
  // least one item received in each, the total below cannot be less than 50.
  EXPECT_EQ(j.result["rounds"], kMaxRounds);
  EXPECT_GE(j.result["received"].get<int>(), kMaxRounds);
}

}  // namespace
}  // namespace kestrune::invite
