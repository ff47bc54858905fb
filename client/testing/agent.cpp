#include "client/testing/agent.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/client.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"

namespace kestrune::client::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLibrary = "corvale";
// Each long-poll of the answer loop; a stop waits for the one running.
constexpr auto kPoll = 1s;
constexpr auto kJoinWithin = 60s;
constexpr auto kJoinPoll = 50ms;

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

base::Result<std::string> Agent::Link() const { return node_->Invite("127.0.0.1:" + std::to_string(Port())); }

base::Result<void> JoinThrough(const std::string& api, const std::string& link) {
  auto started = base::http::Do({.method = "POST",
                                 .url = api + "/api/join",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = nlohmann::json{{"link", link}}.dump(),
                                 .timeout = 30s});
  if (!started) return std::unexpected(started.error());
  if (started->status != 200) return base::Errorf("POST /api/join answered {}: {}", started->status, started->body);
  const auto until = std::chrono::steady_clock::now() + kJoinWithin;
  while (std::chrono::steady_clock::now() < until) {
    auto jobs = base::http::Do({.url = api + "/api/jobs", .timeout = 30s});
    if (!jobs) return std::unexpected(jobs.error());
    const auto job = nlohmann::json::parse(jobs->body, nullptr, false).value("join", nlohmann::json::object());
    const std::string status = job.value("status", "");
    if (status == "done") return base::Ok();
    if (status == "error") return base::Errorf("{}", job.value("error", ""));
    std::this_thread::sleep_for(kJoinPoll);
  }
  return base::Errorf("the join did not end within {} s", kJoinWithin.count());
}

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
  // The application's node has no peer server: it learns where the agent
  // listens by joining the agent's library, as its user would.
  auto link = p->agent_->Link();
  if (!link) return base::Wrapf(link.error(), "the agent could not make an invitation link");
  if (auto joined = JoinThrough(p->url_, *link); !joined) {
    return base::Wrapf(joined.error(), "the application's node could not join the agent's library");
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
