#pragma once
// For tests and benchmarks of the channel road: an agent, a real engine node
// with its peer server on loopback that answers each prompt on its channel
// through its own API (wait, then send the reply back), as an agent of this
// system would; and the node the application runs beside it, with no peer
// server, which joins the agent's library from its invitation link and then
// reaches the agent only by collecting from it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"
#include "client/client.h"

namespace kestrune::node {
class Node;
}

namespace kestrune::client::testing {

// The body of the reply to one prompt, or nullopt to leave it unanswered.
// own is a client of the agent's node, to fetch the prompt's attachments.
using Answerer = std::function<std::optional<Json>(const Message& prompt, const Client& own)>;

struct AgentOptions {
  std::string Dir;  // the agent's library folder
  std::string Name = "agent";
  std::string Channel = "corvale";
  std::vector<std::string> From;  // the nodes that may prompt it (and collect its replies)
  Answerer Answer;                // null answers nothing
  base::Logf Log;                  // both nodes' lines, and the answer loop's failures
};

// Joins the library of link through the node API at api ("http://host:port"),
// waiting for the "join" job to end.
base::Result<void> JoinThrough(const std::string& api, const std::string& link);

class Agent {
 public:
  // Starts the node on opts.Dir (making a library there when it holds
  // none) with a peer server on a port the system picks, opens the channel
  // to opts.From and starts answering.
  static base::Result<std::unique_ptr<Agent>> Start(AgentOptions opts);
  // Stops answering, then stops the node.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& NodeID() const { return id_; }
  const std::string& Name() const { return opts_.Name; }
  // The peer server's port on 127.0.0.1.
  int Port() const;
  // The agent's own API.
  std::string URL() const;
  // An invitation link to the agent's library at its peer port on 127.0.0.1.
  base::Result<std::string> Link() const;
  // Sends body to the sender of prompt as its reply.
  base::Result<std::string> Reply(const Message& prompt, const Json& body) const;
  // The prompts it has received, oldest first.
  std::vector<Message> Prompts() const;
  // True once it has received at least n prompts, within the deadline.
  bool WaitPrompts(std::size_t n, std::chrono::milliseconds deadline) const;

 private:
  Agent() = default;
  void answerLoop();

  AgentOptions opts_;
  std::unique_ptr<node::Node> node_;
  std::string id_;
  std::jthread loop_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stop_ = false;
  std::vector<Message> prompts_;
};

// The node the application runs in its own process (no peer server, its API
// on loopback), which has joined the library of an agent that it may prompt.
class AgentPair {
 public:
  // Both libraries go under dir; opts.Dir and opts.From are filled in.
  static base::Result<std::unique_ptr<AgentPair>> Start(const std::string& dir, AgentOptions opts = {});
  ~AgentPair();
  AgentPair(const AgentPair&) = delete;
  AgentPair& operator=(const AgentPair&) = delete;

  // The application's node's API.
  const std::string& URL() const { return url_; }
  const std::string& NodeID() const { return id_; }
  Agent& TheAgent() const { return *agent_; }
  // Stops the application's node; its URL then reaches nobody.
  void StopNode();

 private:
  AgentPair() = default;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<Agent> agent_;
  std::string url_, id_;
};

}  // namespace kestrune::client::testing
