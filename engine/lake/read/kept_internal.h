#pragma once
// The library's kept in-process databases for document reads: a fresh
// database costs tens of milliseconds and reads every member's footer again,
// a kept one keeps the collections' views and the footers it has read. A view
// is made again only when the member list it stands on changes; the members
// are content-addressed, so a footer read once stays true. Only the engine's
// own read statements run here (no key, no setting of the caller's).
//
// The databases are bounded: a few idle ones per library, each holding views
// of at most a few dozen collections, and all of them together within a byte
// budget, the least recently used closed first. Closing the store closes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

class State;

// Runs query as JSON rows on a kept database of r's library after making the
// view (its name and its CREATE statement) unless that database already has
// it as given. The output is QueryString's.
base::Result<std::string> runKept(repo::Repo& r, std::string_view view, const std::string& viewStmt,
                                  std::string_view query);

namespace detail {
// How many kept databases the library has idle, and their bytes as last
// measured.
std::size_t keptIdle(State& st);
std::int64_t keptBytes(State& st);
// How many databases the library's kept reads have opened so far.
std::int64_t keptOpened(repo::Repo& r);
// Sets the byte budget of the library's kept databases (tests).
void setKeptBudget(repo::Repo& r, std::int64_t bytes);
}  // namespace detail

}  // namespace kestrune::lake
