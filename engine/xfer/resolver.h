#pragma once
// The seed index: finds the local blob behind an infohash a BitTorrent peer
// names, reading only catalogue rows added since the previous lookup.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sync/seed.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::xfer {

class SeedResolver {
 public:
  // r must outlive the resolver.
  explicit SeedResolver(repo::Repo& r) : r_(r) {}
  SeedResolver(const SeedResolver&) = delete;
  SeedResolver& operator=(const SeedResolver&) = delete;

  // The blob behind the first 20 bytes of infohash, when indexed and held in
  // the local blob folder; none for anything else. Safe from many tasks.
  std::optional<sync::SeedFile> Resolve(std::string_view infohash);

 private:
  struct seedRec {
    std::string hash;
    std::string name;
    std::int64_t length = 0;
    std::int64_t pieceLength = 0;
  };
  // Indexes the files rows past lastRowid_; called under mu_.
  void catchUp();

  repo::Repo& r_;
  std::mutex mu_;  // guards lastRowid_ and byIH_
  std::int64_t lastRowid_ = 0;
  std::map<std::string, seedRec, std::less<>> byIH_;
};

}  // namespace kestrune::xfer
