/*
 * Deletes a table's older blobs from the local disk once a known peer vouches for them. The
 * table's head manifest gives the member list, the peer store gives the nodes whose word counts,
 * and one pass in manifest order then keeps, skips, refuses or unlinks. An unlink that fails ends
 * the pass at once, and the result carries the counts so far.
 */
#include "engine/lake/tables/offload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/gofmt.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/members_internal.h"
#include "engine/lake/tables/offload_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

OffloadResult Offload(repo::Repo& r, std::string_view name, std::int64_t keep,
                      const std::shared_ptr<base::Clock>& clock) {
  auto tables = localTables(r, true);
  if (!tables) return {.Err = std::unexpected(tables.error())};
  const Table* t = detail::findListed(*tables, name);
  if (t == nullptr) return {.Err = base::Errorf("no table named {} here", base::Quote(name))};

  // A holding of a node that is no known peer is not trusted to vouch.
  std::set<std::string, std::less<>> known;
  // A failed peer listing leaves known empty, so nothing is vouched for and the local candidates
  // end as Unverified.
  if (auto peers = r.Peers().KnownPeers(0)) {
    for (const repo::PeerInfo& p : *peers) known.insert(p.NodeID);
  }
  const std::vector<std::string>& members = t->Manifest.Members;
  OffloadResult out{.Members = static_cast<std::int64_t>(members.size()), .Err = base::Ok()};
  // With 3 members, keep 1 gives 2 candidates, indexes 0 and 1; keep 7 gives -4, raised to 0, so
  // nothing is evicted.
  const std::int64_t candidates = std::max<std::int64_t>(0, out.Members - std::max<std::int64_t>(keep, 0));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               (clock ? clock : base::SystemClock())->Now().time_since_epoch())
                               .count();
  for (std::int64_t i = 0; i < out.Members; ++i) {
    const std::string& m = members[static_cast<std::size_t>(i)];
    if (i >= candidates) {
      ++out.Kept;
      continue;
    }
    if (!r.HasBlobLocal(m)) continue;
    const std::vector<repo::Holder> holders = r.Catalog().BlobHolders(m);
    const bool vouched = std::any_of(holders.begin(), holders.end(), [&](const repo::Holder& h) {
      return known.contains(h.NodeID) && now - h.Ts <= kHolderFreshMs;
    });
    if (!vouched) {
      ++out.Unverified;
      continue;
    }
    const std::string path = *r.BlobPath(m);
    struct stat st {};
    // The size has to be read before unlink takes the path away. A file already gone by then
    // (ENOENT) still counts as evicted but adds no bytes.
    const bool sized = ::stat(path.c_str(), &st) == 0;
    const bool removed = ::unlink(path.c_str()) == 0;
    if (!removed && errno != ENOENT) {
      out.Err = base::Errorf("evict {}: {}", m.substr(0, 10), std::strerror(errno));
      return out;
    }
    if (removed && sized) out.BytesFreed += st.st_size;
    ++out.Evicted;
  }
  return out;
}

}  // namespace kestrune::lake
