#pragma once
// What the member, follow and offload sources share.

#include <string_view>
#include <vector>

#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/fetcher_internal.h"
#include "engine/lake/tables/members.h"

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
// The library's free-space probe: base::FreeDiskBytes unless set (null puts it back).
void SetFreeSpaceProbe(repo::Repo& r, FreeSpaceProbe p);
// The library's hub; none unless set, and nothing in this system sets it.
void SetReverseHub(repo::Repo& r, std::shared_ptr<ReverseHub> hub);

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
// The head members of the first listed table named name, name.table or
// TableName(name); empty when none.
std::vector<std::string> membersOfTable(repo::Repo& r, std::string_view name);
// When TableName(name)'s head manifest of at most 1 MiB is not held and
// cannot be fetched now: "<10 digits>… (why)"; else empty.
std::string unheldTableHead(repo::Repo& r, std::string_view name);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// The first listed table called name, name.table or name.collection; null
// when none is.
const Table* findListed(const std::vector<Table>& tables, std::string_view name);

}  // namespace kestrune::lake::detail
