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
#include "engine/lake/fetcher.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Free space kept when replicating a table.
inline constexpr std::int64_t kDiskReserve = 512LL << 20;
// Budget of one swarm fetch of a member; quiet time-out of a reverse fetch.
inline constexpr std::chrono::seconds kMemberFetchTimeout{600};

// The reverse channels that peers which cannot be dialled keep open to this
// node.
class ReverseHub {
 public:
  virtual ~ReverseHub() = default;
  // Whether the node has a channel open here.
  virtual bool Has(std::string_view node_id) = 0;
  // The blob from that node into dest, failing after quiet of silence.
  virtual base::Result<void> FetchReverse(std::string_view node_id, std::string_view hash, const std::string& dest,
                                          std::chrono::milliseconds quiet) = 0;
};

using MemberFetcher = std::function<base::Result<void>(repo::Repo& r, std::string_view hash)>;
using FreeSpaceProbe = std::function<std::int64_t(const std::string& path)>;

// The library's member fetcher: fetchMemberFromFleet unless set (null puts it back).
void SetMemberFetcher(repo::Repo& r, MemberFetcher f);
// The library's free-space probe: diskFree unless set (null puts it back).
void SetFreeSpaceProbe(repo::Repo& r, FreeSpaceProbe p);
// The library's hub; none unless set, and nothing in this system sets it.
void SetReverseHub(repo::Repo& r, std::shared_ptr<ReverseHub> hub);

// The free bytes of path's volume; -1 when they cannot be read.
std::int64_t diskFree(const std::string& path);

// Where a member can be fetched from: the addresses of the nodes recorded as
// holding it, newest holding first; without any, those of every known peer
// that is not down, peers last reached first.
std::vector<Endpoint> memberEndpoints(repo::Repo& r, std::string_view hash);
// The member as a swarm from its endpoints within 600 s, then over a reverse
// channel; the swarm's failure (or "no peer to fetch from") when both fail.
base::Result<void> fetchMemberFromFleet(repo::Repo& r, std::string_view hash);
// The member over the first holder's open reverse channel that delivers it;
// "no reverse channels here" without a hub.
base::Result<void> fetchMemberReverse(repo::Repo& r, std::string_view hash);

// What a replication or a member fetch did. Err is the first member's failure
// ("member <10 digits>: …") or what stopped the work.
struct ReplicateResult {
  std::int64_t Fetched = 0;
  std::int64_t Missing = 0;  // the members not held when the work started
  base::Result<void> Err;
};
struct FetchResult {
  std::int64_t Fetched = 0;
  // Members not held that a fetch was tried for; attempted − fetched are
  // still missing afterwards.
  std::int64_t Attempted = 0;
  base::Result<void> Err;
};

// Called after each member: (hash, attempt from 1, members missing, its error).
using ReplicateProgress = std::function<void(std::string_view hash, std::int64_t n, std::int64_t missing,
                                             const base::Result<void>& err)>;

// Fetches every head member of the table (name, name.table or name.collection,
// the first listed) not held here, in manifest order, until ctx ends; refuses
// with "won't fit here: …" when they would eat into the 512 MiB reserve. A
// failing member never stops the loop.
ReplicateResult ReplicateTableWithin(const base::Context& ctx, repo::Repo& r, std::string_view name,
                                     const ReplicateProgress& progress = {});
// Fetches each hash not held, with no budget.
FetchResult FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes);
// FetchMembers over MembersOf(name).
FetchResult FetchMissingMembers(repo::Repo& r, std::string_view name);
// The members of the collection of that name across its live versions, else
// those of the listed table of that name; empty when none is found.
std::vector<std::string> MembersOf(repo::Repo& r, std::string_view name);
// The head members of the first listed table named name, name.table or
// TableName(name); empty when none.
std::vector<std::string> membersOfTable(repo::Repo& r, std::string_view name);

}  // namespace kestrune::lake
