#pragma once
// The commit coalescer: per store, one task gathers the table entries that
// arrive within a short window and commits up to LIRSO_COALESCE_MAX of them,
// for different tables, in one table commit, so that they land as one
// catalogue transaction; each caller gets its own entry's result. An entry
// that finds the coalescer idle, with no company in its last pass, is
// committed on its caller's thread. Closing the store commits what is
// pending and stops the task.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Commits the entry with the store's coalescer and waits for its result.
// When the shared commit fails, each entry is committed again alone, so that
// a stale base or a bad entry fails only its own caller.
// The entry is the caller's again, as it was, when this returns.
base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, repo::TableEntry& entry);
base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, const repo::TableEntry& entry);

}  // namespace kestrune::lake

// The coalescer's pieces, open to its tests.
namespace kestrune::lake::detail {

// Called by the store's coalescer task with the table names of each pass it
// is about to commit, in order; null removes it.
void setCoalescePassHook(repo::Repo& r, std::function<void(const std::vector<std::string>& names)> hook);

// The requests the store's coalescer holds that no pass has taken.
std::size_t coalescePending(repo::Repo& r);

}  // namespace kestrune::lake::detail
