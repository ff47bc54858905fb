#pragma once
// The coalescer's pieces, open to its tests.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake::detail {

// Called by the store's coalescer task with the table names of each pass it
// is about to commit, in order; null removes it.
void setCoalescePassHook(repo::Repo& r, std::function<void(const std::vector<std::string>& names)> hook);

// The requests the store's coalescer holds that no pass has taken.
std::size_t coalescePending(repo::Repo& r);

}  // namespace kestrune::lake::detail
