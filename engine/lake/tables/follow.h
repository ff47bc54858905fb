#pragma once
// Followed tables: the names listed in "follow.json" of the store folder,
// whose missing members a follow pass fetches and then reads once through.
// Every read and write of the file in this process is serialised by one lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Drops every entry equal to name, then with follow appends it at the end.
// The file is replaced by a rename, so a reader never sees half of it.
base::Result<void> SetFollow(repo::Repo& r, std::string_view name, bool follow);
// The followed names in file order; empty for a missing or unreadable file.
std::vector<std::string> Followed(repo::Repo& r);
// Whether a followed name is name, both in normal form with one ".table" (or
// else ".collection") dropped.
bool IsFollowed(repo::Repo& r, std::string_view name);

// One pass over the followed names in order until ctx ends: replicates each
// table, warms what was fetched and logs both. The members fetched.
std::int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Logf& log = {});

}  // namespace kestrune::lake
