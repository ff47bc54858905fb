#pragma once
// Channels over the peer protocol: a Dialer that opens secured sessions on
// the library, and the peer server's hooks for "chan-put" and "chan-wait".

#include <memory>

#include "base/context.h"

#include "engine/channel/deliver.h"

namespace kestrune::repo {
class Repo;
}
namespace kestrune::sync {
struct ServerHooks;
}

namespace kestrune::channel {

class Hub;

// Sessions on r's library, with r's keys, each peer proving its node id.
Dialer SecureDialer(repo::Repo& r);

// Makes ServePut and ServeWait a peer server's channel hooks; the end of ctx
// ends the long-polls being served, so the server can shut down at once.
void ServeChannels(sync::ServerHooks& hooks, const std::shared_ptr<Hub>& hub, const base::Context& ctx);

}  // namespace kestrune::channel
