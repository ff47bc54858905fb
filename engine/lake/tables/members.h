#pragma once
// Bringing a table's member blobs onto this node from the other nodes of the
// library, one member at a time on the caller's task: a whole table under a
// disk budget, or a list of members. Three hooks can be replaced: the member
// fetcher, the free-space probe and the reverse-channel hub.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// What a member fetch did. Err is the first member's failure ("member
// <10 digits>: …") or what stopped the work.
struct FetchResult {
  std::int64_t Fetched = 0;
  // Members not held that a fetch was tried for; attempted − fetched are
  // still missing afterwards.
  std::int64_t Attempted = 0;
  base::Result<void> Err;
};

// FetchMembers over MembersOf(name); fails naming each head whose manifest
// is neither held nor to be had, since the members it lists are unknown here.
FetchResult FetchMissingMembers(repo::Repo& r, std::string_view name);
// The members of the collection of that name across its live versions, else
// those of the listed table of that name; empty when none is found.
std::vector<std::string> MembersOf(repo::Repo& r, std::string_view name);

}  // namespace kestrune::lake
