#pragma once
// Handing one blob to a peer that lacks it: swap operations with the peer,
// then ask it to pull the blob, either from a port this side names or, when
// the peer cannot reach it, as bytes over the same connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/sync/identity.h"
#include "engine/sync/replica.h"
#include "engine/sync/round.h"

namespace kestrune::sync {

// Each "blob-part" of an inline push carries at most this many bytes.
inline constexpr std::size_t kBlobPart = 1048576;

// The blob's bytes for a peer that cannot dial back.
struct InlineSource {
  std::string Path;
  // Called with (bytes sent so far, file size) after each part; may be empty.
  std::function<void(std::int64_t sent, std::int64_t size)> Progress;
};

struct PushSettings {
  std::string Hash;  // sent in "pull"
  int Port = 0;      // where on this host the peer may fetch the blob
  std::optional<SecCfg> Sec;  // none: a plain connection
  std::chrono::nanoseconds Timeout{0};  // dial budget, idle limit and per-write deadline
  std::optional<InlineSource> Inline;
};

// Succeeds when the peer reports the pull done; its refusal fails with
// "peer pull failed: %s". Ingests the operations the peer sends and sends it
// the first batch of those it lacks. The connection is closed on every path.
base::Result<void> PushWith(const std::string& host, int port, const std::string& library, const Identity& id,
                            Peer& local, const PushSettings& cfg);

// The serving side's reader of an inline push: the next part's bytes, none
// at the end of the data, or the pusher's failure.
using PartReader = std::function<base::Result<std::optional<std::string>>()>;

}  // namespace kestrune::sync
