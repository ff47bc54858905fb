#include "engine/lake/fetcher.h"

#include <mutex>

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

std::mutex fetcherMu;  // guards fetcher
std::shared_ptr<BlobFetcher> fetcher;

}  // namespace

std::shared_ptr<BlobFetcher> CurrentBlobFetcher() {
  static const auto none = std::make_shared<NoFetcher>();
  std::lock_guard lk(fetcherMu);
  return fetcher ? fetcher : none;
}

void SetBlobFetcher(std::shared_ptr<BlobFetcher> f) {
  std::lock_guard lk(fetcherMu);
  fetcher = std::move(f);
}

}  // namespace kestrune::lake
