#pragma once
// A stand-in for a Kestrune node's HTTP API on the loopback address, for tests
// of its clients: documents kept in memory per collection, channels with their
// messages and attachments, status, files and blobs. It can play the agent at
// the other end of a channel, and a test can deliver messages itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::fake {

using Json = nlohmann::json;

// A node id (64 lower-case hex digits) made from a name, for test peers.
std::string NodeIDFor(std::string_view name);

struct NodeOptions {
  std::uint16_t port = 0;  // 0 lets the system pick
  std::string name = "fake";
  std::string node_id = NodeIDFor("fake");
  // Peers that names resolve to, as the node's known peers would.
  std::map<std::string, std::string> peers = {{"agent", NodeIDFor("agent")}};
  // When set, every /api/ request must carry it as the query parameter "key".
  std::string key;
  // A library without keys has no channels: every channel route refuses.
  bool channels = true;
  // When above zero, a channel wait answers empty after at most this long,
  // so that tests can make replies arrive between two waits.
  std::chrono::milliseconds poll_cap{0};
};

// What the agent answers to one prompt.
struct AgentReply {
  Json body;
  std::string from;  // sender node id; empty: the node the prompt went to
};
using Agent = std::function<std::optional<AgentReply>(const Json& prompt)>;

class FakeNode {
 public:
  explicit FakeNode(NodeOptions opts = {});
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // Listens on 127.0.0.1.
  base::Result<void> Start();
  void Stop();
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  const NodeOptions& Options() const;

  // The documents of a collection, newest version of each, in first-put order.
  std::vector<Json> Documents(std::string_view collection) const;

  // Opens a channel as the API's open call would (names resolved, "any" kept alone).
  base::Result<void> OpenChannel(std::string_view channel, const std::vector<std::string>& from,
                                 const std::vector<std::string>& collect_from);
  // Stores a message as received on the channel from msg's "from" (fields
  // "from", "from_name", "body", "thread", "in_reply_to", "attachments" with
  // base64 "data"); refused when the channel is closed or its "from" does
  // not admit the sender. Returns the stored message.
  base::Result<Json> Deliver(std::string_view channel, Json msg);
  // Answers every prompt sent on the channel ("" for every channel) through
  // agent, at once, before the send call returns.
  void PlayAgent(std::string channel, Agent agent);
  // The messages sent on the channel, oldest first.
  std::vector<Json> Sent(std::string_view channel) const;
  // Waits until the channel has at least n sent messages.
  bool WaitSent(std::string_view channel, std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n waits on the channel (from a cursor, not the
  // cursor probe) have answered with no messages.
  bool WaitEmptyPolls(std::string_view channel, int n, std::chrono::milliseconds timeout) const;

  // Adds a catalogue file with its blob (entry holds "name" and "hash"; it is
  // listed without all=1 only when current).
  void AddFile(Json entry, std::string bytes, bool current = true);
  // Answers method and path (without query) with this reply instead.
  void SetReply(std::string method, std::string path, int status, std::string body);

  // Every request target ("GET /api/status?key=..."), in arrival order.
  std::vector<std::string> Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::fake
