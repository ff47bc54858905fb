// Who may sync a node's library, with nodes in processes of their own on
// loopback, started as a user starts them, and a peer from outside the
// project's code (python3-libtorrent's bencode, python3-cryptography's keys).

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/testing/serve.h"
#include "base/manual_clock.h"
#include "engine/keys/keys.h"
#include "engine/node/node_internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/secure/testing/script_wire.h"
#include "engine/sync/messages.h"
#include "engine/sync/peek.h"
#include "engine/sync/testing/lines.h"
#include "engine/ui/server.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::node {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testkit::ChildProcess;
using zelt::testkit::TempDir;
using zelt::testkit::WaitUntil;

const std::string kInfohash = util::ToHex(sync::LibraryInfohash("corvale"));

// A node program, once it has said where it serves.
struct NodeProc {
  explicit NodeProc(const std::vector<std::string>& args) : p(TEST_NODE_BIN, args, {}) {
    if (!p.WaitForOutput("\n", 120s)) {
      ADD_FAILURE() << "the node did not come up: " << p.Err();
      return;
    }
    std::istringstream line(p.Out());
    std::string word;
    line >> word >> id >> port >> api;
    EXPECT_EQ(word, "node") << p.Out();
  }
  bool Logged(const std::string& text, std::chrono::milliseconds within = 30s) {
    return WaitUntil([&] { return p.Err().find(text) != std::string::npos; }, within);
  }

  ChildProcess p;
  std::string id;
  int port = 0;
  std::string api;
};

json Call(const std::string& method, const std::string& url, const std::string& body = "",
          const std::string& type = "application/json") {
  auto r = base::http::Do({.method = method, .url = url, .headers = {{"Content-Type", type}}, .body = body, .timeout = 30s});
  EXPECT_TRUE(r) << url << ": " << r.error().Text();
  if (!r) return nullptr;
  EXPECT_EQ(r->status, 200) << url << ": " << r->body;
  return json::parse(r->body, nullptr, false);
}

std::string Invite(const NodeProc& n) {
  return Call("POST", n.api + "/api/invite", json{{"host", "127.0.0.1:" + std::to_string(n.port)}}.dump())["link"];
}

void AddFile(const NodeProc& n, const std::string& name, const std::string& data) {
  Call("POST", n.api + "/api/add?name=" + name, data, "application/octet-stream");
}

bool Lists(const NodeProc& n, const std::string& name) {
  const json files = Call("GET", n.api + "/api/files");
  if (!files.is_array()) return false;
  for (const auto& f : files) {
    if (f.value("name", "") == name) return true;
  }
  return false;
}

json PeerOf(const std::string& api, const std::string& id) {
  const json peers = Call("GET", api + "/api/peers");
  if (peers.is_array()) {
    for (const auto& p : peers) {
      if (p.value("node_id", "") == id) return p;
    }
  }
  return nullptr;
}

std::int64_t OpsHigh(const std::string& api) { return Call("GET", api + "/api/status").value("opsHigh", -1); }

// Fresh keys of a node that no library knows.
struct Keys {
  Keys() : pair(*keys::KeypairFromSeed(*keys::RandomBytes(32))), id(keys::Fingerprint(pair.PublicKey)) {}
  keys::Keypair pair;
  std::string id;
};

// The outside peer's arguments for the secure wire, as keys.
std::vector<std::string> Secure(const Keys& k) {
  std::vector<std::string> args = secure::testing::ScriptWire();
  args.insert(args.begin(), {"--secure", util::ToHex(k.pair.PrivateKey)});
  return args;
}

json Outside(std::vector<std::string> args, std::chrono::seconds within = 120s) {
  args.insert(args.begin(), {"/usr/bin/python3", OUTSIDE_PEER});
  auto run = zelt::testkit::RunProgram(args, {}, within);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return json::parse(run.out, nullptr, false);
}

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::int64_t Memory(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

constexpr std::int64_t kMiB = 1024 * 1024;

TEST(NodeAdmission, AnInvitedNodeJoinsOnceAndThenSyncsBothWays) {
  TempDir tmp("node-admission");
  NodeProc ann({"-dir", tmp.Join("ann"), "-library", "corvale", "-name", "ann", "-sync-every-ms", "300"});
  const std::string link = Invite(ann);
  ASSERT_NE(link.find("inv="), std::string::npos) << link;

  NodeProc ben({"-dir", tmp.Join("ben"), "-join", link, "-name", "ben", "-sync-every-ms", "300"});
  ASSERT_FALSE(ben.id.empty());
  EXPECT_TRUE(ann.Logged("peer server: admitted " + ben.id.substr(0, 8) + " by invitation")) << ann.p.Err();
  const json known = PeerOf(ann.api, ben.id);
  ASSERT_FALSE(known.is_null()) << "the invited node is one of the library's peers";
  EXPECT_EQ(known["wire_tls"], 1);

  AddFile(ann, "from-ann.txt", "written on ann");
  EXPECT_TRUE(WaitUntil([&] { return Lists(ben, "from-ann.txt"); }, 60s)) << ben.p.Err();
  AddFile(ben, "from-ben.txt", "written on ben");
  EXPECT_TRUE(WaitUntil([&] { return Lists(ann, "from-ben.txt"); }, 60s)) << ann.p.Err();

  // The same link again, by another node: its token has admitted one already.
  auto again = zelt::testkit::RunProgram({TEST_NODE_BIN, "-dir", tmp.Join("dan"), "-join", link, "-name", "dan"}, {}, 90s);
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(again.err.find(fmt::format("node.Start: joining \"corvale\": reaching 127.0.0.1:{}: ", ann.port)),
            std::string::npos)
      << again.err;
  EXPECT_TRUE(ann.Logged("not a member of this library: the invitation was used already")) << ann.p.Err();
  EXPECT_FALSE(ben.p.Err().find("sync with ann") != std::string::npos) << "the member's rounds go through";
}

// A library made here, holding one file, for a node program to serve.
std::string LibraryWithAFile(TempDir& tmp, const std::string& name, repo::FileRec* file = nullptr,
                             const std::vector<ops::Op>& also = {}) {
  const std::string dir = tmp.Join(name);
  auto r = repo::Init(dir, "corvale", name);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return dir;
  const std::string src = tmp.Join(name + "-kept.txt");
  std::ofstream(src, std::ios::binary) << std::string(40000, 'k');
  auto added = (*r)->Files().addFileInner(src, "kept.txt", "", {}, {});
  EXPECT_TRUE(added);
  if (added && file) *file = *(*r)->Catalog().FileRecord(added->Hash);
  if (!also.empty()) {
    EXPECT_EQ((*r)->IngestOps(also).Applied, static_cast<std::int64_t>(also.size()));
  }
  (void)(*r)->Close();
  return dir;
}

TEST(NodeAdmission, AStrangerIsRefusedAndNothingItSendsLands) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  ZELT_NEED(zelt::testkit::PythonCryptography());
  TempDir tmp("node-admission");
  repo::FileRec kept;
  NodeProc ann({"-dir", LibraryWithAFile(tmp, "ann", &kept), "-name", "ann", "-sync-every-ms", "300"});

  // A node of the library's name with keys of its own, which knows ann.
  NodeProc cat({"-dir", tmp.Join("cat"), "-library", "corvale", "-name", "cat", "-know",
                ann.id + "@127.0.0.1:" + std::to_string(ann.port), "-sync-every-ms", "300"});
  AddFile(cat, "from-cat.txt", "written on cat");
  EXPECT_TRUE(ann.Logged(fmt::format("peer server: refused {} from 127.0.0.1:", cat.id.substr(0, 8)))) << ann.p.Err();
  EXPECT_TRUE(ann.Logged(": not a member of this library\n"));
  EXPECT_TRUE(cat.Logged("sync with known: ")) << cat.p.Err();
  EXPECT_FALSE(Lists(ann, "from-cat.txt"));
  EXPECT_TRUE(PeerOf(ann.api, cat.id).is_null());

  // A validly signed removal of ann's file by an author of its own.
  repo::testing::Author stranger;
  const std::string ops_file = tmp.Join("rm.json");
  std::ofstream(ops_file) << *ops::EncodeList(std::vector{stranger.Make(1, "file_rm", {{"hash", kept.Hash}})});
  const std::int64_t high = OpsHigh(ann.api);
  Keys fresh;
  for (bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "over the secure wire with a fresh key" : "plain");
    std::vector<std::string> args{"probe", std::to_string(ann.port), kInfohash, "--node", secured ? fresh.id : stranger.ID(),
                                  "--ask", "vector,shape,snapshot,ops", "--ops", ops_file};
    if (secured) {
      auto s = Secure(fresh);
      args.insert(args.end(), s.begin(), s.end());
    }
    const json out = Outside(args);
    EXPECT_EQ(out["got"], json::array()) << out.dump();
    EXPECT_EQ(out["closed"], true);
    if (secured) {
      EXPECT_EQ(out["proven"], ann.id);
    }
  }
  EXPECT_EQ(OpsHigh(ann.api), high) << "no operation of theirs was ingested";
  EXPECT_TRUE(Lists(ann, "kept.txt"));

  // Made-up ids saying hello over and over are never peers.
  const json hellos = Outside({"hellos", std::to_string(ann.port), kInfohash, "8", "3", "0.3"});
  EXPECT_EQ(hellos["closed"], 24);
  const json peers = Call("GET", ann.api + "/api/peers");
  EXPECT_EQ(peers.size(), 0u) << peers.dump();
}

TEST(NodeAdmission, AClaimOnAMembersIdChangesNothingAndHoldsNoPlace) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  ZELT_NEED(zelt::testkit::PythonCryptography());
  TempDir tmp("node-admission");
  repo::FileRec kept;
  Keys member;
  NodeProc ann({"-dir", LibraryWithAFile(tmp, "ann", &kept), "-name", "ann", "-know", member.id + "@127.0.0.1:7777",
                "-sync-every-ms", "-1"});
  const json before = PeerOf(ann.api, member.id);
  ASSERT_FALSE(before.is_null());

  const json claim = Outside({"probe", std::to_string(ann.port), kInfohash, "--from", "127.0.0.2", "--node", member.id,
                              "--port", "9999", "--ask", "shape"});
  EXPECT_EQ(claim["got"], json::array()) << claim.dump();
  json after = PeerOf(ann.api, member.id);
  for (const char* k : {"host", "port", "wire_tls", "quic", "name"}) EXPECT_EQ(after[k], before[k]) << k;

  // libtorrent asking for the file from that host gets nothing; from loopback it gets it.
  const std::string magnet = "magnet:?xt=urn:btmh:1220" +
                             util::ToHex(*xfer::InfohashV2(kept.Name, kept.Length, kept.PieceLength, *util::FromHex(kept.Hash)));
  auto download = [&](const std::string& from, const std::string& save) {
    std::filesystem::create_directories(tmp.Join(save));
    return zelt::testkit::RunProgram({"/usr/bin/python3", SWARM_SCRIPT, "download", std::to_string(ann.port),
                                      tmp.Join(save), magnet, "--bind", from, "--timeout", "8"},
                                     {}, 60s);
  };
  EXPECT_EQ(download("127.0.0.2", "claimed").status, 4) << "not seeded to the claimed host";

  // 300 connections that say nothing, from one source, while another source syncs and fetches.
  ChildProcess idle("/usr/bin/python3", {OUTSIDE_PEER, "idle", std::to_string(ann.port), "300", "--from", "127.0.0.2"},
                    {});
  ASSERT_TRUE(idle.WaitForOutput("{\"open\": 300}", 60s)) << idle.Err();
  std::vector<std::string> args{"probe", std::to_string(ann.port), kInfohash, "--from", "127.0.0.3", "--node", member.id,
                                "--ask", "vector,shape"};
  auto s = Secure(member);
  args.insert(args.end(), s.begin(), s.end());
  const json synced = Outside(args);
  EXPECT_EQ(synced["got"], (json{sync::kMsgVector.Wire(), sync::kMsgHave.Wire(), sync::kMsgOps.Wire(), sync::kMsgShape.Wire()})) << synced.dump();
  const auto fetched = download("127.0.0.1", "fetched");
  EXPECT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  idle.Signal(SIGTERM);
}

TEST(NodeAdmission, AnInflatingFrameCostsAMemberAtMostTwiceItsTextAndAStrangerNothing) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  ZELT_NEED(zelt::testkit::PythonCryptography());
  TempDir tmp("node-admission");
  Keys member;
  NodeProc ann({"-dir", LibraryWithAFile(tmp, "ann"), "-name", "ann", "-know", member.id + "@127.0.0.1:7777",
                "-sync-every-ms", "-1"});
  const pid_t pid = ann.p.Pid();
  const std::int64_t rss = Memory(pid, "VmRSS");
  const json stranger = Outside({"bomb", std::to_string(ann.port), kInfohash, "1024", "--node", std::string(64, 'e')});
  EXPECT_GT(stranger["frame"].get<std::int64_t>(), 512 * 1024);
  EXPECT_LT(stranger["frame"].get<std::int64_t>(), 2 * kMiB);
  EXPECT_EQ(stranger["closed"], true);
  EXPECT_LT(Memory(pid, "VmHWM") - rss, 100 * kMiB) << "a stranger's frame is never inflated";

  std::vector<std::string> args{"bomb", std::to_string(ann.port), kInfohash, "1024", "--node", member.id};
  auto s = Secure(member);
  args.insert(args.end(), s.begin(), s.end());
  const json admitted = Outside(args, 300s);
  EXPECT_EQ(admitted["closed"], true) << "a list of zeros is no operation list";
  EXPECT_LT(Memory(pid, "VmHWM") - rss, 2560 * kMiB);
  EXPECT_GT(OpsHigh(ann.api), 0) << "the node serves on";
}

// An in-process node whose clock the test sets, for the age of its tokens.
struct Inviter {
  Inviter(TempDir& tmp, const std::string& name, std::shared_ptr<base::Clock> clock) {
    Config c;
    c.Dir = tmp.Join(name);
    c.Library = "corvale";
    c.Name = name;
    c.Listen = 0;
    c.SyncEvery = -1s;
    c.Log = lines.Log();
    detail::Seams seams;
    seams.clock = std::move(clock);
    auto n = detail::startWith(c, seams);
    EXPECT_TRUE(n) << n.error().Text();
    if (n) node = std::move(*n);
  }
  std::string Link() {
    return Call("POST", node->Addr() + "/api/invite", json{{"host", "127.0.0.1:" + std::to_string(node->Port())}}.dump())["link"];
  }
  sync::testing::Lines lines;
  std::unique_ptr<Node> node;
};

TEST(NodeAdmission, ATokenOlderThanADayOrNeverIssuedAdmitsNone) {
  TempDir tmp("node-admission");
  auto later = std::make_shared<base::ManualClock>(base::SystemClock()->Now() + 25h);
  Inviter aged(tmp, "aged", later);
  Inviter fresh(tmp, "fresh", base::SystemClock());
  const std::string stale = aged.Link();
  std::string forged = fresh.Link();
  const auto inv = forged.find("inv=");
  ASSERT_NE(inv, std::string::npos);
  forged.replace(inv + 4, 32, std::string(32, 'a'));
  for (auto [what, inviter, link] : {std::tuple{"issued 25 hours before", &aged, stale},
                                     std::tuple{"never issued", &fresh, forged}}) {
    SCOPED_TRACE(what);
    auto joined = zelt::testkit::RunProgram(
        {TEST_NODE_BIN, "-dir", tmp.Join(std::string("joiner-") + inviter->node->Repo().Config().NodeName), "-join", link},
        {}, 90s);
    EXPECT_EQ(joined.status, 1) << joined.err;
    EXPECT_NE(inviter->lines.Wait("not a member of this library: the invitation is not one this node issued, or it is "
                                  "older than 24 hours"),
              "");
    auto peers = inviter->node->Repo().Peers().KnownPeers(0);
    ASSERT_TRUE(peers);
    EXPECT_TRUE(peers->empty());
  }
}

// A stand-in for a rendezvous service's directory: it takes every entry
// published or withdrawn, or fails every request while it is down.
class Directory {
 public:
  std::string Base() const { return base::http::testkit::Url(*server_, ""); }
  void Down(bool down) { down_ = down; }

 private:
  std::atomic<bool> down_{false};
  std::unique_ptr<base::http::Server> server_ = base::http::testkit::Serve([this](base::http::Exchange& ex) {
    if (down_) return ex.Reply(base::http::Response{500, {}, "down for repairs"});
    ex.Reply(base::http::Response::Json(200, "{}"));
  });
};

TEST(NodeAdmission, APublishedLibraryLetsAnyNodeReadItUntilWithdrawn) {
  TempDir tmp("node-admission");
  Directory directory;
  Config c;
  c.Dir = LibraryWithAFile(tmp, "ann");
  c.Listen = 0;
  c.SyncEvery = -1s;
  c.TuneAPI = [&](ui::ServerOptions& o, ui::ServerHooks&) { o.Rendezvous = directory.Base(); };
  sync::testing::Lines lines;
  c.Log = lines.Log();
  auto ann = Node::Start(c);
  ASSERT_TRUE(ann) << ann.error().Text();
  const int port = (*ann)->Port();
  auto publish = [&](const json& body) {
    auto r = base::http::Do({.method = "POST", .url = (*ann)->Addr() + "/api/library/publish",
                             .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .timeout = 30s});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->status : 0;
  };
  // Whether a node that this library never heard of is served a shape.
  Keys fresh;
  auto readsIt = [&] {
    return sync::Peek("127.0.0.1", port, "corvale", {.NodeID = fresh.id, .NodeName = "fresh"}, 10s,
                      sync::SecCfg{.PrivSeed = fresh.pair.PrivateKey, .Pub = fresh.pair.PublicKey, .ExpectNodeID = ""},
                      false)
        .has_value();
  };
  const json at = {{"address", "127.0.0.1:" + std::to_string(port)}};
  EXPECT_FALSE(readsIt()) << "not published yet";

  ASSERT_EQ(publish(at), 200);
  NodeProc guest({"-dir", tmp.Join("guest"), "-library", "corvale", "-name", "guest", "-know",
                  (*ann)->Repo().Config().NodeID + "@127.0.0.1:" + std::to_string(port), "-sync-every-ms", "300"});
  AddFile(guest, "from-guest.txt", "written by a guest");
  EXPECT_TRUE(WaitUntil([&] { return Lists(guest, "kept.txt"); }, 60s)) << guest.p.Err();
  auto files = (*ann)->Repo().Catalog().ListFilesNamed("from-guest.txt");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty()) << "a guest writes nothing into the library";
  auto peers = (*ann)->Repo().Peers().KnownPeers(0);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty()) << "a guest is not remembered";

  const struct {
    const char* what;
    bool down;
    int status;
  } cases[] = {
      {"the directory takes the withdrawal", false, 200},
      {"the directory is down", true, 502},
  };
  for (const auto& w : cases) {
    SCOPED_TRACE(w.what);
    directory.Down(false);
    ASSERT_EQ(publish(at), 200);
    EXPECT_TRUE(readsIt());
    directory.Down(w.down);
    const std::size_t seen = guest.p.Err().size();
    EXPECT_EQ(publish({{"unpublish", true}}), w.status);
    EXPECT_FALSE(readsIt()) << "withdrawn, a fresh node is a stranger again";
    EXPECT_TRUE(WaitUntil([&] { return guest.p.Err().find("sync with ann: ", seen) != std::string::npos; }, 30s))
        << "the guest's rounds are refused";
  }
}

TEST(NodeAdmission, MadeUpHelloIdsLeaveTheRealMemberInTheSyncLoop) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  TempDir tmp("node-admission");
  Config c;
  c.Dir = tmp.Join("ann");
  c.Library = "corvale";
  c.Name = "ann";
  c.Listen = 0;
  c.SyncEvery = 300ms;
  sync::testing::Lines lines;
  c.Log = lines.Log();
  auto ann = Node::Start(c);
  ASSERT_TRUE(ann) << ann.error().Text();
  // A member that never dials: its changes reach ann only by ann's own loop.
  NodeProc ben({"-dir", tmp.Join("ben"), "-library", "corvale", "-name", "ben", "-know",
                (*ann)->Repo().Config().NodeID + "@127.0.0.1:" + std::to_string((*ann)->Port()), "-sync-every-ms",
                "-1"});
  ASSERT_TRUE((*ann)->Repo().Peers().RememberPeer({.NodeID = ben.id, .Host = "127.0.0.1", .Port = ben.port, .Name = "ben",
                                            .WireTls = 1}));

  const json hellos = Outside({"hellos", std::to_string((*ann)->Port()), kInfohash, "8", "3", "0.3"});
  EXPECT_EQ(hellos["closed"], 24);
  AddFile(ben, "from-ben.txt", "written on ben");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto files = (*ann)->Repo().Catalog().ListFilesNamed("from-ben.txt");
        return files && !files->empty();
      },
      60s))
      << "ben's change still arrives";
  auto peers = (*ann)->Repo().Peers().KnownPeers(0);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->front().NodeID, ben.id);
}

}  // namespace
}  // namespace kestrune::node
