#pragma once
// The backend that hands the prompt and the frame to an agent node over a
// channel of a Kestrune node and waits for the agent's reply.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/client.h"
#include "internal/ai/backend_internal.h"

namespace zelt::ai {

// The channel used when the configuration names none.
inline constexpr std::string_view kDefaultChannel = "corvale";

class channelBackend final : public backend {
 public:
  // Prompts go to agent (a node id or name) on channel through node.
  channelBackend(kestrune::client::Client node, std::string channel, std::string agent);

  // Asks in a task of its own, so a call whose ctx ends returns at once and
  // leaves the ask to finish by itself; the task owns everything it uses.
  Completion complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                      std::string_view model) override;
  std::string_view name() const override { return "channel"; }

  // The agent's node id or name, as configured or as the node paired it.
  const std::string& agent() const { return agent_; }

 private:
  const kestrune::client::Client node_;
  const std::string channel_;
  const std::string agent_;
};

// The backend on cfg.Channel's node (the loopback node at port 7480 when
// empty) and channel ("corvale" when empty), with the configured agent or
// else the one the node's channel is paired with. Opens the channel so that
// only the agent may send on it and only the agent is collected from.
base::Result<std::unique_ptr<backend>> newChannelBackend(const Config& cfg);

// The agent the node's channel is paired with: the single node of its
// "collect_from", else of its "from". key may be empty.
base::Result<std::string> pairedAgent(std::string_view node_url, std::string_view key, std::string_view channel);

// The usage of one answered call as the reply body reports it; measured only
// when the body carries a "usage" object.
ai::Usage channelUsage(const nlohmann::json& body);

}  // namespace zelt::ai
