#pragma once
// Blob fetching from the nodes that hold a blob, through one fetcher per
// library: the peer wire's fetch, which a test may replace.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// One holder to fetch from: its peer port, and its node id, from which the
// fetcher derives the secure-wire settings when the store has some for it.
struct Endpoint {
  std::string Host{};
  int Port = 0;
  std::string NodeID{};
};

// Brings a blob that the store knows by its catalogue record into the store.
// A fetch adopts the blob only once its pieces root is the hash.
class BlobFetcher {
 public:
  virtual ~BlobFetcher() = default;
  // The blob from any of the endpoints, within timeout.
  virtual base::Result<void> Swarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& endpoints,
                                   std::chrono::milliseconds timeout) = 0;
  // A one-piece blob from that one holder, within timeout.
  virtual base::Result<void> FromEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& endpoint,
                                          std::chrono::milliseconds timeout) = 0;
};

// The fetcher last set for the library, else the peer wire's. Safe from any task.
std::shared_ptr<BlobFetcher> CurrentBlobFetcher(repo::Repo& r);
// Puts f in use for every later fetch of the library; null puts the default back.
void SetBlobFetcher(repo::Repo& r, std::shared_ptr<BlobFetcher> f);

}  // namespace kestrune::lake
