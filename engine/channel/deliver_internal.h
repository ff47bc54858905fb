#pragma once
// The two kinds of delivery task, opened up so that tests can step them on
// an injected clock.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "engine/channel/channel.h"
#include "engine/channel/deliver.h"

namespace kestrune::channel::detail {

inline constexpr auto kPushIdle = std::chrono::seconds(40);
inline constexpr auto kPushDial = std::chrono::seconds(20);
inline constexpr auto kPutBase = std::chrono::seconds(20);
inline constexpr std::size_t kPutBlock = 65536;
inline constexpr auto kBackoffFirst = std::chrono::seconds(1);
inline constexpr auto kBackoffCap = std::chrono::seconds(60);
inline constexpr auto kCollectDial = std::chrono::seconds(30);
inline constexpr auto kLongPoll = std::chrono::seconds(25);
inline constexpr auto kNoAddressPause = std::chrono::seconds(5);
inline constexpr auto kRefusedPause = std::chrono::seconds(10);
inline constexpr auto kRecheck = std::chrono::seconds(2);

// The reply time-out of a "chan-put" whose "msgs" text has n bytes.
std::chrono::milliseconds putTimeout(std::size_t n);

// The first known address of the peer with a host and a port above 0.
std::optional<std::pair<std::string, int>> address(Hub& hub, const std::string& peer);

// The push task: its session and backoff tables, keyed by recipient.
class Pusher {
 public:
  Pusher(Hub& hub, const Dialer& dialer) : hub_(hub), dialer_(dialer) {}
  ~Pusher() { CloseAll(); }

  // One pass over every open channel and recipient with pending messages,
  // then the sessions idle past 40 s are closed.
  void Pass();
  void CloseAll();
  // Whether a session to the recipient is kept.
  bool HasSession(const std::string& to) const { return sessions_.contains(to); }

 private:
  struct Kept {
    std::unique_ptr<Session> s;
    base::Time used;
  };
  struct Backoff {
    base::Time next;
    std::chrono::seconds wait;
  };
  base::Result<std::string> attempt(const std::string& channel, const std::string& to,
                                    const std::vector<Message>& batch);
  void closeIdle();

  Hub& hub_;
  const Dialer& dialer_;
  std::map<std::string, Kept> sessions_;
  std::map<std::string, Backoff> backoff_;
};

// One collect task's loop for (channel, peer), until ctx ends.
void collectLoop(const base::Context& ctx, Hub& hub, const Dialer& dialer, const std::string& channel,
                 const std::string& peer);

}  // namespace kestrune::channel::detail
