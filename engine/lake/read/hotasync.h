#pragma once
// The hot document cache: per library, documents just written or read by id,
// each collection's entry valid for one exact member set (its signature), so
// that any commit makes it miss without an explicit invalidation. Changes go
// through one worker task per library; it ends after an idle spell or when
// the library closes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::repo {
class Repo;
struct TableResult;
}  // namespace kestrune::repo

namespace kestrune::lake {

// Returns once the library's worker has applied every job queued before;
// at once when it has none.
void HotFlush(repo::Repo& r);

}  // namespace kestrune::lake
