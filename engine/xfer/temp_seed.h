#pragma once
// A peer server that lives for one transfer: it seeds only the blobs it is
// given, only to the hosts it is given and this machine, and is shut down
// with its connections when it goes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/repo/records.h"
#include "engine/repo/replica.h"
#include "engine/sync/identity.h"
#include "engine/sync/server.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::xfer {

// One local blob as a seeder serves it.
struct Seedable {
  repo::FileRec fh;  // its catalogue record
  std::string ih;    // its v2 infohash, 32 bytes
  std::string key;   // its hash text
};

// The blob's record, checked hash and infohash; the first that fails.
base::Result<Seedable> SeedableOf(repo::Repo& r, std::string_view hash);

// Whether a remote address's host (the whole text when it has no port) is
// exactly "127.0.0.1", "::1" or one of hosts.
std::function<bool(const std::string& remote)> SeedOnlyTo(std::vector<std::string> hosts);

class TempSeeder {
 public:
  // Listening on a port the system picks before it returns; "temp seed
  // failed to listen" when it cannot. r must outlive it.
  static base::Result<std::unique_ptr<TempSeeder>> Start(repo::Repo& r, const std::string& library,
                                                         const sync::Identity& id, std::vector<Seedable> blobs,
                                                         std::vector<std::string> hosts);
  // Shuts the server down with its connections; nothing it started runs on.
  ~TempSeeder();
  TempSeeder(const TempSeeder&) = delete;
  TempSeeder& operator=(const TempSeeder&) = delete;

  int Port() const { return srv_->Port(); }
  repo::Peer& Replica() { return replica_; }

 private:
  explicit TempSeeder(repo::Repo& r) : replica_(r) {}

  repo::Peer replica_;
  std::unique_ptr<sync::Server> srv_;
  std::jthread serve_;
};

}  // namespace kestrune::xfer
