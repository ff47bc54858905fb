#include "client/testing/agent.h"

#include "base/context.h"
#include "engine/node/node.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"

namespace kestrune::client::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLibrary = "corvale";
// Each long-poll of the answer loop; a stop waits for the one running.
constexpr auto kPoll = 1s;

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::Start(AgentOptions opts) {
  node::Config cfg;
  cfg.Dir = opts.Dir;
  cfg.Library = std::string(kLibrary);
  cfg.Name = opts.Name;
  cfg.Listen = 0;
  cfg.SyncEvery = -1s;
  cfg.Log = opts.Log;
  auto n = node::Node::Start(std::move(cfg));
  if (!n) return base::Wrapf(n.error(), "the agent's node did not start");
  std::unique_ptr<Agent> a(new Agent());
  a->opts_ = std::move(opts);
  a->node_ = std::move(*n);
  a->id_ = a->node_->Repo().Config().NodeID;
  Client own(a->URL());
  if (auto opened = own.ChannelOpen(a->opts_.Channel, a->opts_.From, {}); !opened) {
    return base::Wrapf(opened.error(), "the agent could not open its channel");
  }
  a->loop_ = std::jthread([agent = a.get()] { agent->answerLoop(); });
  return a;
}

Agent::~Agent() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  loop_ = {};
  if (node_) (void)node_->Stop(base::Context());
}

int Agent::Port() const { return node_->Port(); }

std::string Agent::URL() const { return node_->Addr(); }

base::Result<std::string> Agent::Reply(const Message& prompt, const Json& body) const {
  return Client(URL()).ChannelSend(opts_.Channel, prompt.From, body, prompt.Thread, prompt.ID);
}

std::vector<Message> Agent::Prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

bool Agent::WaitPrompts(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return prompts_.size() >= n; });
}

void Agent::answerLoop() {
  const Client own(URL(), {WithTimeout(60s)});
  std::int64_t cursor = -1;
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  auto fail = [&](const std::string& what) {
    opts_.Log("agent: {}", what);
    std::unique_lock lock(mu_);
    // A node that fails at once would have the loop spin; the next look
    // waits a little, and a stop ends the wait.
    changed_.wait_for(lock, 100ms, [&] { return stop_; });
  };
  while (!stopping()) {
    auto got = own.ChannelWait(opts_.Channel, cursor, cursor < 0 ? 0s : kPoll);
    if (!got) {
      fail(got.error().Text());
      continue;
    }
    cursor = got->Cursor;
    for (const Message& m : got->Messages) {
      if (!m.InReplyTo.empty()) continue;
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(m);
      }
      changed_.notify_all();
      if (!opts_.Answer) continue;
      auto body = opts_.Answer(m, own);
      if (!body) continue;
      if (auto sent = Reply(m, *body); !sent) fail("replying to " + m.ID + ": " + sent.error().Text());
    }
  }
}

base::Result<std::unique_ptr<AgentPair>> AgentPair::Start(const std::string& dir, AgentOptions opts) {
  node::Config cfg;
  cfg.Dir = dir + "/app";
  cfg.Library = std::string(kLibrary);
  cfg.Name = "app";
  cfg.Listen = -1;
  cfg.SyncEvery = -1s;
  cfg.Log = opts.Log;
  auto n = node::Node::Start(std::move(cfg));
  if (!n) return base::Wrapf(n.error(), "the application's node did not start");
  std::unique_ptr<AgentPair> p(new AgentPair());
  p->node_ = std::move(*n);
  p->url_ = p->node_->Addr();
  p->id_ = p->node_->Repo().Config().NodeID;

  opts.Dir = dir + "/agent";
  opts.From = {p->id_};
  auto agent = Agent::Start(std::move(opts));
  if (!agent) return std::unexpected(agent.error());
  p->agent_ = std::move(*agent);
  // The application's node has no peer server, so only it needs to know where the other listens.
  if (auto known = p->node_->Repo().RememberPeer(
          repo::PeerInfo{.NodeID = p->agent_->NodeID(), .Host = "127.0.0.1", .Port = p->agent_->Port(),
                         .Name = p->agent_->Name()});
      !known) {
    return base::Wrapf(known.error(), "the application's node could not learn the agent's address");
  }
  return p;
}

AgentPair::~AgentPair() {
  StopNode();
  agent_.reset();
}

void AgentPair::StopNode() {
  if (node_) (void)node_->Stop(base::Context());
}

}  // namespace kestrune::client::testing
