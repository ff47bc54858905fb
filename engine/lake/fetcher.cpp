#include "engine/lake/fetcher.h"

#include <mutex>

#include "engine/lake/state_internal.h"

namespace kestrune::lake {
namespace {

class NoFetcher final : public BlobFetcher {
 public:
  base::Result<void> Swarm(repo::Repo&, std::string_view, const std::vector<Endpoint>&,
                           std::chrono::milliseconds) override {
    return none();
  }
  base::Result<void> FromEndpoint(repo::Repo&, std::string_view, const Endpoint&, std::chrono::milliseconds) override {
    return none();
  }

 private:
  static base::Result<void> none() { return base::Errorf("no blob fetcher in this build"); }
};

// The fetcher the library's fetches go through.
struct FetcherSlot {
  explicit FetcherSlot(State&) {}
  std::mutex mu;  // guards fetcher
  std::shared_ptr<BlobFetcher> fetcher;
};

}  // namespace

std::shared_ptr<BlobFetcher> CurrentBlobFetcher(repo::Repo& r) {
  static const auto none = std::make_shared<NoFetcher>();
  auto st = StateOf(r);
  auto& slot = st->Part<FetcherSlot>();
  std::lock_guard lk(slot.mu);
  return slot.fetcher ? slot.fetcher : none;
}

void SetBlobFetcher(repo::Repo& r, std::shared_ptr<BlobFetcher> f) {
  auto st = StateOf(r);
  auto& slot = st->Part<FetcherSlot>();
  std::lock_guard lk(slot.mu);
  slot.fetcher = std::move(f);
}

}  // namespace kestrune::lake
