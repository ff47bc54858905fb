/*
 * Finds where a table's member blobs can be had and brings those not held here onto this node. A
 * name becomes a member list through the local listing, and each missing hash then goes to the
 * current fetcher, by default a swarm followed by a reverse channel. The replaceable hooks sit in
 * the repo's shared state behind one mutex and are copied out under the lock, so that the slow
 * calls run without it. Replication checks free space once up front and its context between
 * members, while the plain fetches do neither. Both loops carry on past a failing member and keep
 * the first error.
 */
#include "engine/lake/tables/members.h"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/host.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/dial.h"
#include "engine/lake/tables/fetcher_internal.h"
#include "engine/lake/tables/dial_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/tables/members_internal.h"
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

// What the library's member fetches plug in.
struct MemberHooks {
  explicit MemberHooks(State&) {}
  std::mutex mu;  // guards the three hooks
  MemberFetcher fetcher;
  FreeSpaceProbe probe;
  std::shared_ptr<ReverseHub> hub;
};

MemberHooks& hooksOf(State& st) { return st.Part<MemberHooks>(); }

MemberFetcher currentMemberFetcher(repo::Repo& r) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  // A copy is returned, so a hook replaced later changes the next lookup and not a run already
  // under way.
  return h.fetcher ? h.fetcher : MemberFetcher(fetchMemberFromFleet);
}

FreeSpaceProbe currentProbe(repo::Repo& r) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  return h.probe ? h.probe : FreeSpaceProbe(base::FreeDiskBytes);
}

std::shared_ptr<ReverseHub> currentHub(repo::Repo& r) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  // The caller's shared_ptr keeps the hub alive through a fetch even if SetReverseHub replaces it
  // meanwhile.
  return h.hub;
}

std::string short10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

// Adds the address to out unless it is incomplete or taken.
void addEndpoint(std::vector<Endpoint>& out, std::set<std::string>& taken, const std::string& host, int port,
                 const std::string& node_id) {
  if (host.empty() || port <= 0) return;
  if (!taken.insert(fmt::format("{}:{}", host, port)).second) return;
  out.push_back({.Host = host, .Port = port, .NodeID = node_id});
}

void addCandidates(repo::Repo& r, std::vector<Endpoint>& out, std::set<std::string>& taken,
                   const repo::PeerInfo& p) {
  for (const repo::PeerAddr& a : candidateAddrs(r, p)) addEndpoint(out, taken, a.Host, a.Port, p.NodeID);
}

}  // namespace

const Table* detail::findListed(const std::vector<Table>& tables, std::string_view name) {
  const std::string n(name);
  for (const Table& t : tables) {
    // Listing order decides, not the form of the name: if "a.collection" is listed before "a",
    // asking for "a" gives the collection. The pointer returned points into tables and is good
    // only as long as that vector is unchanged.
    if (t.Name == n || t.Name == n + ".table" || t.Name == n + ".collection") return &t;
  }
  return nullptr;
}

void SetMemberFetcher(repo::Repo& r, MemberFetcher f) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  h.fetcher = std::move(f);
}

void SetFreeSpaceProbe(repo::Repo& r, FreeSpaceProbe p) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  h.probe = std::move(p);
}

void SetReverseHub(repo::Repo& r, std::shared_ptr<ReverseHub> hub) {
  auto st = StateOf(r);
  auto& h = hooksOf(*st);
  std::lock_guard lk(h.mu);
  h.hub = std::move(hub);
}

std::vector<Endpoint> memberEndpoints(repo::Repo& r, std::string_view hash) {
  // A failed peer lookup counts as no peers; holders recorded with their own address can still
  // yield endpoints.
  std::vector<repo::PeerInfo> peers = r.Peers().KnownPeers(0).value_or(std::vector<repo::PeerInfo>{});
  std::map<std::string, const repo::PeerInfo*> byID;
  // The map points into peers, which must therefore stay unmodified until the function returns.
  for (const repo::PeerInfo& p : peers) byID.emplace(p.NodeID, &p);
  std::vector<Endpoint> out;
  std::set<std::string> taken;
  for (const repo::Holder& h : r.Catalog().BlobHolders(hash)) {
    if (auto it = byID.find(h.NodeID); it != byID.end()) {
      addCandidates(r, out, taken, *it->second);
    } else {
      addEndpoint(out, taken, h.Host, h.Port, h.NodeID);
    }
  }
  // Recorded holders without a usable address leave out empty, so the search goes on to the other
  // peers in that case too.
  if (!out.empty()) return out;

  // A peer is judged by its first candidate address alone. LastOk equal to LastFail still counts
  // as good.
  std::vector<const repo::PeerInfo*> good, rest;
  for (const repo::PeerInfo& p : peers) {
    const repo::PeerAddr first = candidateAddrs(r, p).front();
    if (peerDown(first)) continue;
    (first.LastOk >= first.LastFail ? good : rest).push_back(&p);
  }
  // Good peers are added first, so they also win an address that a later peer claims as well.
  good.insert(good.end(), rest.begin(), rest.end());
  for (const repo::PeerInfo* p : good) addCandidates(r, out, taken, *p);
  return out;
}

base::Result<void> fetchMemberFromFleet(repo::Repo& r, std::string_view hash) {
  const std::vector<Endpoint> endpoints = memberEndpoints(r, hash);
  base::Result<void> err = base::Errorf("no peer to fetch from");
  if (!endpoints.empty()) {
    err = CurrentBlobFetcher(r)->Swarm(r, hash, endpoints, kMemberFetchTimeout);
    if (err) return err;
  }
  // The reverse error is dropped on purpose of the result: the caller sees the swarm's failure, or
  // the initial text when there was no endpoint.
  if (fetchMemberReverse(r, hash)) return base::Ok();
  return err;
}

base::Result<void> fetchMemberReverse(repo::Repo& r, std::string_view hash) {
  const auto hub = currentHub(r);
  if (!hub) return base::Errorf("no reverse channels here");
  // This text survives only if no holder passes the check below; otherwise the error of the last
  // channel tried is returned.
  base::Result<void> err = base::Errorf("no holder has a channel open here");
  auto part = r.PartPath(hash);
  if (!part) return std::unexpected(part.error());
  // The suffix keeps the reverse transfer in a file apart from the part path itself.
  const std::string dest = *part + ".reverse";
  for (const repo::Holder& h : r.Catalog().BlobHolders(hash)) {
    if (h.NodeID.empty() || !hub->Has(h.NodeID)) continue;
    err = hub->FetchReverse(h.NodeID, hash, dest, kMemberFetchTimeout);
    // Received bytes count only once adopted; a failed adoption is treated like a failed transfer
    // and the next holder is tried.
    if (err) err = r.AdoptBlob(hash, dest);
    if (err) return err;
  }
  return err;
}

ReplicateResult ReplicateTableWithin(const base::Context& ctx, repo::Repo& r, std::string_view name,
                                     const ReplicateProgress& progress) {
  auto tables = localTables(r, true);
  if (!tables) return {.Err = std::unexpected(tables.error())};
  // t points into *tables, so the listing has to stay alive while its manifest is read.
  const Table* t = detail::findListed(*tables, name);
  if (t == nullptr) return {.Err = base::Errorf("no table named {}", base::Quote(name))};

  std::vector<std::string> missing;
  std::int64_t total = 0;
  for (const std::string& m : t->Manifest.Members) {
    if (r.HasBlob(m)) continue;
    missing.push_back(m);
    // A member without a catalogue record adds nothing, which makes total a lower bound.
    if (auto rec = r.Catalog().FileRecord(m)) total += rec->Length;
  }
  const auto n = static_cast<std::int64_t>(missing.size());
  const std::int64_t free = currentProbe(r)(r.Root());
  // A negative reading skips the check. With 600 MiB missing, 1111 MiB free leaves 599 above the
  // reserve and is refused, while 1112 leaves exactly 600 and passes.
  if (free >= 0 && free - kDiskReserve < total) {
    return {.Missing = n,
            .Err = base::Errorf("won't fit here: {} of missing members, {} free ({} reserve kept)", human(total),
                                human(free), human(kDiskReserve))};
  }

  const MemberFetcher fetch = currentMemberFetcher(r);
  ReplicateResult out{.Missing = n, .Err = base::Ok()};
  std::int64_t attempt = 0;
  for (const std::string& m : missing) {
    // The context is looked at between members only; the fetcher does not receive it, so a fetch
    // in progress runs to its end.
    if (ctx.Done()) {
      // An earlier member failure takes precedence over the context's error.
      if (out.Err) out.Err = std::unexpected(*ctx.Err());
      return out;
    }
    auto got = fetch(r, m);
    if (got) {
      ++out.Fetched;
    } else if (out.Err) {
      out.Err = base::Wrapf(got.error(), "member {}", short10(m));
    }
    if (progress) progress(m, ++attempt, n, got);
  }
  return out;
}

FetchResult FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  const MemberFetcher fetch = currentMemberFetcher(r);
  FetchResult out{.Err = base::Ok()};
  for (const std::string& h : hashes) {
    // Checked right before each fetch, so a hash repeated in the list is skipped once its first
    // fetch has made it held.
    if (r.HasBlob(h)) continue;
    ++out.Attempted;
    auto got = fetch(r, h);
    if (got) {
      ++out.Fetched;
    } else if (out.Err) {
      out.Err = base::Wrapf(got.error(), "member {}", short10(h));
    }
  }
  return out;
}

FetchResult FetchMissingMembers(repo::Repo& r, std::string_view name) {
  // The listing behind MembersOf passes over a head whose manifest is not
  // held: its members would go unfetched while the fetch reports success.
  std::vector<std::string> unheld;
  std::vector<std::string> members;
  auto coll = collectionMembers(r, name, false, true, &unheld);
  if (coll && *coll) {
    members = std::move((*coll)->Members);
  } else {
    members = membersOfTable(r, name);
    if (members.empty() && unheld.empty()) {
      // The call may itself bring the manifest in. An empty reason can thus mean that the table
      // has only now become readable, which is why the members are looked up a second time below.
      if (auto why = unheldTableHead(r, name); !why.empty()) {
        unheld.push_back(std::move(why));
      } else {
        members = membersOfTable(r, name);
      }
    }
  }
  // Members that are known get fetched even when a head is unreadable; the call still fails
  // afterwards, with both counts filled in.
  FetchResult out = FetchMembers(r, members);
  if (unheld.empty()) return out;
  std::string text = fmt::format(
      "{}: the manifest of head {} is not held here and could not be fetched, so the members it lists are missing",
      base::Quote(name), fmt::join(unheld, ", "));
  if (!out.Err) text += "; " + out.Err.error().Text();
  out.Err = base::Errorf("{}", text);
  return out;
}

std::string unheldTableHead(repo::Repo& r, std::string_view name) {
  auto head = r.Catalog().ResolveRef(TableName(name));
  if (!head || head->empty() || r.HasBlob(*head)) return {};
  auto rec = r.Catalog().FileRecord(*head);
  if (!rec || rec->Length > detail::kListingCap) return {};
  std::string why;
  // A miss already on record supplies its reason without another fetch here.
  if (missedManifest(r, *head)) {
    why = manifestMissWhy(r, *head);
  } else if (auto got = fetchManifest(r, *head); !got) {
    why = got.error().Text();
  }
  if (why.empty()) return {};
  return fmt::format("{}… ({})", head->substr(0, 10), why);
}

std::vector<std::string> MembersOf(repo::Repo& r, std::string_view name) {
  // No unheld list is passed, so unlike FetchMissingMembers this gives no sign that a head was
  // passed over.
  auto coll = collectionMembers(r, name, false, true);
  if (coll && *coll) return std::move((*coll)->Members);
  return membersOfTable(r, name);
}

std::vector<std::string> membersOfTable(repo::Repo& r, std::string_view name) {
  auto tables = localTables(r, true);
  if (!tables) return {};
  // The normalised name lets "main.sales" find "sales.table", which findListed would not match.
  const std::string n(name), normal = TableName(name);
  for (const Table& t : *tables) {
    if (t.Name == n || t.Name == n + ".table" || t.Name == normal) return t.Manifest.Members;
  }
  return {};
}

}  // namespace kestrune::lake
