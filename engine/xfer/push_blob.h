#pragma once
// Handing one local blob to one peer: a temporary seeding server for just
// that blob, and a push asking the peer to pull it from there or to take it
// inline over the push connection.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/sync/identity.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::xfer {

// Pushes the blob to host:port and gives the push's result. The temporary
// server seeds only to that host and loopback, and is shut down with its
// connections before this returns. progress sees (sent, total) of an inline
// transfer and may be empty.
base::Result<void> PushBlobWith(repo::Repo& r, const std::string& library, const sync::Identity& id,
                                std::string_view hash, const std::string& host, int port,
                                const std::function<void(std::int64_t sent, std::int64_t total)>& progress);

}  // namespace kestrune::xfer
