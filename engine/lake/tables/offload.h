#pragma once
// Offloading a table: deleting this node's copies of its older head members
// that another known node recently said it holds. Only blob files in the
// local blob folder are touched; the catalogue, object-store copies and older
// manifests stay as they are.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct OffloadResult {
  std::int64_t Members = 0;     // of the head manifest
  std::int64_t Kept = 0;        // the last keep members
  std::int64_t Evicted = 0;     // older members whose file was deleted
  std::int64_t Unverified = 0;  // older members held here that no known peer vouched for
  std::int64_t BytesFreed = 0;
  base::Result<void> Err;  // "evict <10 digits>: …" stops with the counts so far
};

// Keeps the last keep members (a negative keep is 0) of the table (name,
// name.table or name.collection) and deletes the file of each older member
// that a known peer was recorded as holding within 6 hours of now on clock
// (null: the system's).
OffloadResult Offload(repo::Repo& r, std::string_view name, std::int64_t keep,
                      const std::shared_ptr<base::Clock>& clock = nullptr);

}  // namespace kestrune::lake
