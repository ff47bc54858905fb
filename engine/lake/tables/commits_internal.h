#pragma once
// The library's catalogue commit count: what the lake's in-memory caches of
// catalogue reads are kept for. Read it before reading the catalogue, so that
// a commit after the read shows as a new count.

#include <cstdint>

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

std::uint64_t catalogCommits(repo::Repo& r);

}  // namespace kestrune::lake
