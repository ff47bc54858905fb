// The invitation routes on two real nodes on loopback: an agent with a peer
// server, and a node without one (as the application runs it) that joins it.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/net/net.h"
#include "engine/invite/invite.h"
#include "engine/invite/rendezvous.h"
#include "engine/ui/invites_internal.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"
#include "engine/ui/testing/api_node.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::Reply;
using testing::StartNode;

Reply Post(const node::Node& n, const std::string& path, const std::string& body) {
  return testing::Send(n, "POST", path, body);
}
json BodyOf(const node::Node& n, const std::string& path) { return testing::Get(n, path).body; }

// The "join" job once it is no longer running.
json Finished(const node::Node& n) {
  json job;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    job = BodyOf(n, "/api/jobs").value("join", json());
    if (job.value("status", "") != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  return job;
}

class InviteRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = StartNode(dir.Join("agent"), "agent", 0);
    app = StartNode(dir.Join("app"), "app", -1);
    ASSERT_TRUE(agent && app);
    // The agent has something to share.
    const std::string path = dir.Join("notes.txt");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("agent notes", f);
    std::fclose(f);
    ASSERT_TRUE(agent->Repo().Files().AddFileFull(path, {}));
  }

  std::string AgentLink() {
    const Reply r = Post(*agent, "/api/invite", json{{"host", " 127.0.0.1:" + std::to_string(agent->Port()) + " "}}.dump());
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("link", "");
  }

  zelt::testkit::TempDir dir{"invite_routes"};
  std::unique_ptr<node::Node> agent, app;
};

TEST_F(InviteRoutes, AnInviteWithAForwardedHostIsALinkToThisNode) {
  const Reply r = Post(*agent, "/api/invite", json{{"host", "127.0.0.1:" + std::to_string(agent->Port())}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["note"], "");
  auto inv = invite::Parse(r.body.value("link", ""));
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_EQ(inv->Host, "127.0.0.1");
  EXPECT_EQ(inv->Port, agent->Port());
  EXPECT_EQ(inv->Library, "corvale");
  EXPECT_EQ(inv->NodeID, agent->Repo().Config().NodeID);
  EXPECT_EQ(inv->Secret.size(), 32u);
  // The token is kept in the library's own store folder, for nobody else to read.
  struct stat st {};
  ASSERT_EQ(stat((agent->Repo().Root() + "/invites.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Reply none = Post(*agent, "/api/invite", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(none.body.value("error", "").starts_with("no node is running here — ")) << none.body.dump();
}

TEST_F(InviteRoutes, RefusalsOfJoinAndAccept) {
  struct Case {
    std::string path, body, error;
  };
  for (const Case& c : {
           Case{"/api/join", "{}", "that is not an invite link: not a lirso:// link"},
           Case{"/api/join", "not json", "that is not an invite link: not a lirso:// link"},
           Case{"/api/invite/accept", json{{"code", invite::FormatReply("203.0.113.5:4000", std::string(64, 'd'), 9)}}.dump(),
                "no node is running here to punch with"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = Post(*app, c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("error", ""), c.error);
  }
}

TEST_F(InviteRoutes, AJoinRunsAsAJobUntilTheAgentIsAKnownPeer) {
  const std::string link = AgentLink();
  const Reply started = Post(*app, "/api/join", json{{"link", link}}.dump());
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_EQ(started.body["note"], "connecting to 127.0.0.1");
  const json job = Finished(*app);
  ASSERT_EQ(job.value("status", ""), "done") << job.dump();
  const std::string agent_id = agent->Repo().Config().NodeID;
  const std::string note = job.value("note", "");
  EXPECT_TRUE(note.starts_with("joined agent (" + agent_id.substr(0, 10) + "…): sent ")) << note;
  EXPECT_NE(note.find("; took the catalog as a snapshot of 1 file(s) — library: 1 files ("), std::string::npos)
      << note;
  EXPECT_FALSE(job.contains("code"));

  bool listed = false;
  for (const auto& p : BodyOf(*app, "/api/peers")) {
    if (p.value("node_id", "") == agent_id) {
      listed = true;
      EXPECT_EQ(p["wire_tls"], 1) << p.dump();
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(InviteRoutes, AJoinWhileOneRunsAnswersTheRunningJob) {
  // A node that takes connections and never answers keeps the first join
  // running for its whole first round.
  auto silent = base::net::Listen(0);
  ASSERT_TRUE(silent) << silent.error().Text();
  const int port = (*silent)->Port();
  const std::string stuck =
      invite::Format("127.0.0.1", port, "corvale", agent->Repo().Config().NodeID);
  const Reply first = Post(*app, "/api/join", json{{"link", stuck}}.dump());
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const Reply again = Post(*app, "/api/join", json{{"link", AgentLink()}}.dump());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);

  const json job = Finished(*app);
  EXPECT_EQ(job.value("status", ""), "error") << job.dump();
  EXPECT_TRUE(job.value("error", "").starts_with("reaching 127.0.0.1:" + std::to_string(port) + ": ")) << job.dump();
  EXPECT_EQ(job.value("note", ""), "connecting to 127.0.0.1") << "a failure leaves the note as it was";
}

TEST(JoinRendezvous, DHTMeetingPointsAskTheLinksContacts) {
  auto dht = std::make_shared<invite::DHTMeet>(nullptr, std::vector<std::string>{"198.51.100.1:6881"});
  auto other = std::make_shared<invite::Multi>(std::vector<std::shared_ptr<invite::Rendezvous>>{});
  auto several = std::make_shared<invite::Multi>(std::vector<std::shared_ptr<invite::Rendezvous>>{dht, other});
  const invite::Invite with{.DHT = {"203.0.113.2:6881"}};

  auto copy = std::dynamic_pointer_cast<invite::Multi>(meetFor(several, with));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, several);
  ASSERT_EQ(copy->Members().size(), 2u);
  auto asked = std::dynamic_pointer_cast<invite::DHTMeet>(copy->Members()[0]);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Contacts(), with.DHT);
  EXPECT_EQ(asked->D(), dht->D());
  EXPECT_EQ(copy->Members()[1], other);
  EXPECT_EQ(dht->Contacts(), std::vector<std::string>{"198.51.100.1:6881"}) << "the server's own stays as it was";

  EXPECT_EQ(meetFor(several, invite::Invite{}), several);
  EXPECT_EQ(meetFor(dht, with), dht) << "one meeting point is used as it is";
  EXPECT_EQ(meetFor(nullptr, with), nullptr);
}

}  // namespace
}  // namespace kestrune::ui
