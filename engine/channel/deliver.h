#pragma once
// Moving channel messages between the hubs of two nodes over secured
// sessions: a push task that sends each recipient what is pending for it,
// collect tasks that long-poll the peers a channel collects from, and the
// two calls a peer server makes for a peer's "chan-put" and "chan-wait".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/sync/identity.h"

namespace kestrune::channel {

class Hub;

// The kind of the failure by which a session reports that the other hub
// answered with a refusal ("err"); such a failure keeps the session.
inline constexpr std::string_view kChanRefused = "channel refused";

// One secured session with a peer that proved its node id.
class Session {
 public:
  virtual ~Session() = default;
  // Hands the peer a batch (a JSON array text); the acknowledged ids text.
  virtual base::Result<std::string> ChanPut(const std::string& channel, std::string msgs,
                                            std::chrono::milliseconds timeout) = 0;
  // Asks the peer for what it holds above after, waiting up to wait; the
  // messages text.
  virtual base::Result<std::string> ChanWait(const std::string& channel, std::int64_t after,
                                             std::chrono::milliseconds wait) = 0;
  // Ends the session; safe to call from another task while a request waits,
  // which then fails, and more than once.
  virtual void Close() = 0;
};

// What Run needs to reach peers.
struct Dialer {
  std::string Library;  // sessions are opened on this library
  sync::Identity ID;    // this node in the hello
  // A secured session with the node peer at host:port, which must prove
  // that node id, within timeout.
  std::function<base::Result<std::unique_ptr<Session>>(const std::string& host, int port, const std::string& peer,
                                                       std::chrono::milliseconds timeout)>
      Open;
};

// Runs the push task and one collect task per wanted (channel, peer) until
// ctx ends; every task started has ended and closed its sessions on return.
void Run(const base::Context& ctx, const std::shared_ptr<Hub>& hub, const Dialer& dialer);

// A peer's "chan-put": (reply text, error text); the sender is the node id
// the secured connection proved.
std::pair<std::string, std::string> ServePut(Hub& hub, const std::string& sender, const std::string& channel,
                                             const std::string& msgs);
// A peer's "chan-wait": (reply text, error text); wait is already bounded
// by the peer server. The end of ctx (the node stopping) ends the wait.
std::pair<std::string, std::string> ServeWait(Hub& hub, const std::string& collector, const std::string& channel,
                                              std::int64_t after, std::int64_t waitMs,
                                              const base::Context& ctx = {});

}  // namespace kestrune::channel
