// What a distributed query does after a failed partial job: a job that ran
// out of memory is retried with fewer threads, its members evacuated to
// executors that bid for them, pull them or are handed them, and what is left
// split in halves; the members of a peer that could not be reached go to the
// surviving holders.

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/scatter/weight_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

// These switches are off only for exactly "0".
bool offExactly(const char* name) { return base::Getenv(name) == "0"; }

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

std::int64_t scatteredMembers(const std::vector<sync::ViewSpec>& views, const std::set<std::string>& broadcast) {
  std::int64_t n = 0;
  for (const sync::ViewSpec& v : views) {
    if (!broadcast.contains(v.View)) n += static_cast<std::int64_t>(v.Hashes.size());
  }
  return n;
}

// Those that may take more, soonest done first; equals keep their order.
std::vector<participant*> byEta(std::vector<participant*> ps) {
  std::stable_sort(ps.begin(), ps.end(),
                   [](const participant* a, const participant* b) { return a->etaFor(1) < b->etaFor(1); });
  return ps;
}

std::string rateText(const participant& p) {
  const double r = p.rate();
  return r > 0 ? fmt::format("{}@{:.2f}/s", p.name, r) : p.name + "@?";
}

}  // namespace

// The text is lowered first, so the phrases here must be lower case. The first belongs to the
// guard that kills a run over its private memory; the other two are DuckDB's. The word memory
// alone does not match.
bool isMemoryFailure(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::string text = base::ToLowerASCII(err->Text());
  return text.find("of private memory on this node") != std::string::npos ||
         text.find("out of memory") != std::string::npos || text.find("failed to allocate") != std::string::npos;
}

// Divides the scattered members in order across all views, with the odd one going to the second
// half: five become two and three. A view can end up in both halves, and a view with no member in
// a half is left out of it. Broadcast views go whole into both. Fewer than two members give two
// empty halves, which callers detect by testing first.
viewHalves splitJobViews(const std::vector<sync::ViewSpec>& views, const std::set<std::string>& broadcast) {
  const std::int64_t count = scatteredMembers(views, broadcast);
  if (count < 2) return {};
  const std::int64_t firstN = count / 2;
  std::int64_t seen = 0;
  viewHalves out;
  for (const sync::ViewSpec& v : views) {
    if (broadcast.contains(v.View)) {
      out.first.push_back(v);
      out.second.push_back(v);
      continue;
    }
    // Only the name, key and hashes are carried over; the sources in From are not.
    sync::ViewSpec a{.View = v.View, .Key = v.Key};
    sync::ViewSpec b{.View = v.View, .Key = v.Key};
    for (const std::string& h : v.Hashes) (seen++ < firstN ? a : b).Hashes.push_back(h);
    if (!a.Hashes.empty()) out.first.push_back(std::move(a));
    if (!b.Hashes.empty()) out.second.push_back(std::move(b));
  }
  return out;
}

recovery::recovery(queryRun& q, choice& c, std::vector<job>& queued) : q_(q), c_(c), queued_(queued) {
  for (const sync::ViewSpec& v : c.broadcastViews) broadcast_.insert(v.View);
}

std::vector<sync::ViewSpec> recovery::broadcastOf(const std::vector<sync::ViewSpec>& views) const {
  std::vector<sync::ViewSpec> out;
  for (const sync::ViewSpec& v : views) {
    if (broadcast_.contains(v.View)) out.push_back(v);
  }
  return out;
}

// The job holds the participant's address, so participants must stay where they are while jobs are
// queued. Loads are left alone here; callers that move work raise them.
void recovery::queue(participant& p, std::vector<sync::ViewSpec> views) {
  queued_.push_back({.pt = &p, .views = std::move(views)});
}

// The test for taking on evacuated or split work. rescatter does not use it, since a lost member
// has to run even past the cap.
bool recovery::usable(const participant& p) const {
  return !dead_.contains(&p) && !failed_.contains(&p) && p.load < q_.limits.absorbCap && c_.holdsAllBroadcast(p);
}

// The mean time for one member over the rated participants, times the average load. Rates of 2/s
// and 4/s give 0.375 s, and at an average load of 6 a budget of 2250 ms. Unrated participants are
// left out, and with none rated the budget is 0.
std::int64_t recovery::bidBudgetMs() const {
  double sum = 0;
  int rated = 0;
  for (const participant& p : c_.participants) {
    if (const double r = p.rate(); r > 0) {
      sum += 1 / r;
      ++rated;
    }
  }
  if (rated == 0) return 0;
  return static_cast<std::int64_t>(sum / rated * static_cast<double>(q_.limits.averageLoad) * 1000);
}

// Asks how many of n members p would take within the budget. This node is asked by a direct call,
// a peer over the network. A peer's answer may exceed n, so the caller bounds it.
std::int64_t recovery::bid(const participant& p, std::int64_t n, std::int64_t budgetMs) const {
  if (offExactly("LIRSO_NEGOTIATE")) return 0;
  const std::string shape = shapeKey(q_.sql);
  if (p.self) return EstimateOffer(q_.r.Root(), shape, n, budgetMs).members;
  const PeerOps ops = peerOps(q_.r);
  auto got = ops.Estimate(p.peer->Host, p.peer->Port, q_.env.Library, shape, n, budgetMs, bidTimeout(),
                          syncSec(ops.SecFor(q_.r, *p.peer)));
  // A bid that fails or times out is a bid declined.
  return got ? got->Take : 0;
}

// Returns F when nobody else is to take the work, so callers compare the result with F. If F is
// not marked failed it competes too, and loses only to a participant with a strictly earlier
// finish. Once failed it is just the fallback, and the soonest usable participant able to run all
// the members wins.
participant* recovery::handOff(participant& F, const std::vector<sync::ViewSpec>& views) const {
  if (offExactly("LIRSO_SPLIT_HANDOFF")) return &F;
  participant* chosen = failed_.contains(&F) ? nullptr : &F;
  for (participant& p : c_.participants) {
    if (&p == &F || !usable(p)) continue;
    const bool runsAll = std::all_of(views.begin(), views.end(), [&](const sync::ViewSpec& v) {
      return broadcast_.contains(v.View) ||
             std::all_of(v.Hashes.begin(), v.Hashes.end(), [&](const std::string& h) { return c_.canRun(p, v.View, h); });
    });
    if (!runsAll) continue;
    if (chosen == nullptr || p.etaFor(1) < chosen->etaFor(1)) chosen = &p;
  }
  return chosen != nullptr ? chosen : &F;
}

// The counters and the moved work of one evacuation.
struct recovery::evacuation {
  std::int64_t moved = 0, pulled = 0, stayed = 0, accepted = 0, declined = 0;
  // receiver → view → the members given, in order, with their sources
  std::map<participant*, std::map<std::string, sync::ViewSpec>> given;
  std::vector<sync::ViewSpec> kept;  // what stays with the failed executor

  // members go to p and leave unplaced; a source names where p fetches them.
  void give(participant& p, const sync::ViewSpec& from, const std::vector<std::string>& members,
            std::vector<std::string>& unplaced, const std::string& source = "") {
    sync::ViewSpec& v = given[&p][from.View];
    v.View = from.View;
    v.Key = from.Key;
    for (const std::string& h : members) {
      if (!source.empty()) v.From[h] = source;
      v.Hashes.push_back(h);
    }
    std::erase_if(unplaced, [&](const std::string& h) {
      return std::find(members.begin(), members.end(), h) != members.end();
    });
    moved += static_cast<std::int64_t>(members.size());
  }
};

// Goes view by view and, for what is left of each, tries bids from holders, then a pull, then a
// plain hand-off. Each pass of the inner loop places at least one member or keeps the rest and
// leaves, so it ends. Jobs are queued only after all views are done; false means that nothing
// moved and nothing was queued.
bool recovery::evacuate(participant& F, const std::vector<sync::ViewSpec>& views) {
  // Marked before the search, so that F does not win a hand-off over another participant able to
  // run the member.
  failed_.insert(&F);
  const std::int64_t budgetMs = bidBudgetMs();
  // Limits one bid, not a receiver's total: with 6 members the default is 3, and the same receiver
  // may win again in the next pass.
  const std::int64_t shareMax = base::EnvPositiveInt(
      "LIRSO_PEER_SHARE_MAX", std::max<std::int64_t>(1, (scatteredMembers(views, broadcast_) + 1) / 2),
      base::Spaces::kTrimmed);
  const bool pulls = !offExactly("LIRSO_FETCH_ON_DEMAND");
  const std::int64_t cap = q_.limits.absorbCap;
  evacuation e;

  for (const sync::ViewSpec& v : views) {
    if (broadcast_.contains(v.View)) continue;
    std::vector<std::string> unplaced = v.Hashes;
    while (!unplaced.empty()) {
      // Bids from those that hold some of what is left.
      std::vector<participant*> bidders;
      std::map<participant*, std::vector<std::string>> holds;
      for (participant& p : c_.participants) {
        if (&p == &F || !usable(p)) continue;
        for (const std::string& h : unplaced) {
          if (c_.canRun(p, v.View, h)) holds[&p].push_back(h);
        }
        if (holds.contains(&p)) bidders.push_back(&p);
      }
      bool took = false;
      for (participant* p : byEta(bidders)) {
        std::vector<std::string>& mine = holds[p];
        const std::int64_t offered = bid(*p, static_cast<std::int64_t>(mine.size()), budgetMs);
        std::int64_t take = std::min({static_cast<std::int64_t>(mine.size()), offered, shareMax});
        const std::int64_t room = cap - p->load;
        take = room < 1 ? 0 : std::min(take, room);
        if (take <= 0) {
          ++e.declined;
          continue;
        }
        p->load += take;
        e.give(*p, v, std::vector<std::string>(mine.begin(), mine.begin() + take), unplaced);
        ++e.accepted;
        took = true;
        break;
      }
      // Loads and holdings have changed, so the bids start over for what is left.
      if (took) continue;

      // A pull: someone fetches the first member from a live peer holding it.
      if (pulls) {
        const participant* source = nullptr;
        // F is not excluded as a source: it ran out of memory but was not lost. A dead peer is,
        // and so is this node, which has no peer address to name.
        for (const participant& p : c_.participants) {
          if (!p.self && !dead_.contains(&p) && c_.canRun(p, v.View, unplaced.front())) {
            source = &p;
            break;
          }
        }
        std::vector<participant*> fetchers;
        for (participant& p : c_.participants) {
          // The fetched member of an encrypted view needs its key there too.
          if (&p != &F && usable(p) && c_.mayRun(p, v.View)) fetchers.push_back(&p);
        }
        for (participant* p : source != nullptr ? byEta(fetchers) : std::vector<participant*>{}) {
          if (bid(*p, 1, budgetMs) <= 0) {
            ++e.declined;
            continue;
          }
          ++p->load;
          e.give(*p, v, {unplaced.front()}, unplaced, fmt::format("{}:{}", source->peer->Host, source->peer->Port));
          ++e.accepted;
          ++e.pulled;
          took = true;
          break;
        }
        if (took) continue;
      }

      // Handed to whoever can run it, one member at a time.
      participant* to = handOff(F, {{.View = v.View, .Hashes = {unplaced.front()}, .Key = v.Key}});
      if (to != &F && to->load < cap) {
        ++to->load;
        e.give(*to, v, {unplaced.front()}, unplaced);
        continue;
      }
      // When the front member finds no taker, the rest of the view stays as well. The count is
      // read before unplaced is moved away.
      e.stayed += static_cast<std::int64_t>(unplaced.size());
      e.kept.push_back({.View = v.View, .Hashes = std::move(unplaced), .Key = v.Key});
      break;
    }
  }
  if (e.moved == 0) return false;

  const std::vector<sync::ViewSpec> broadcast = broadcastOf(views);
  std::vector<std::string> receivers;
  // The map is ordered by address, which can differ from run to run; walking the participants
  // instead queues the jobs in a steady order.
  for (participant& p : c_.participants) {
    auto got = e.given.find(&p);
    if (got == e.given.end()) continue;
    std::vector<sync::ViewSpec> jv;
    for (auto& [name, spec] : got->second) jv.push_back(std::move(spec));
    jv.insert(jv.end(), broadcast.begin(), broadcast.end());
    queue(p, std::move(jv));
    receivers.push_back(rateText(p));
  }
  std::sort(receivers.begin(), receivers.end());
  q_.env.Log("evacuate: {} ({:.2f}/s) ran out of memory — moved {} member(s){} to {}, {} stayed (bids {} ok / {} "
             "declined)",
             F.name, F.rate(), e.moved, e.pulled > 0 ? fmt::format(", {} pulled", e.pulled) : "",
             fmt::join(receivers, ","), e.stayed, e.accepted, e.declined);
  // This may go below zero; memoryFailure evacuates only while it is above zero.
  q_.limits.evacuationBudget -= e.moved;
  if (e.stayed > 0) {
    std::vector<sync::ViewSpec> rest = std::move(e.kept);
    rest.insert(rest.end(), broadcast.begin(), broadcast.end());
    // What stays goes back in halves, since F already failed on the whole. A single member cannot
    // be divided and is queued as it is.
    viewHalves halves = splitJobViews(rest, broadcast_);
    if (halves.first.empty()) {
      queue(F, std::move(rest));
    } else {
      queue(F, std::move(halves.first));
      queue(F, std::move(halves.second));
    }
  }
  return true;
}

bool recovery::split(participant& F, const std::vector<sync::ViewSpec>& views) {
  viewHalves halves = splitJobViews(views, broadcast_);
  if (halves.first.empty()) return false;
  // Both takers are picked before either load rises, so one participant can get both halves.
  participant* a = handOff(F, halves.first);
  participant* b = handOff(F, halves.second);
  ++a->load;
  ++b->load;
  q_.env.Log("split: {} ran out of memory — retrying its share as two halves{}", F.name,
             a == &F && b == &F ? "" : fmt::format(" -> {}, {}", a->name, b->name));
  queue(*a, std::move(halves.first));
  queue(*b, std::move(halves.second));
  return true;
}

// Tries the remedies in order: another thread count for the query, then evacuation while its
// budget lasts, then halves. threadOverride is 0 until the first memory failure, then the learned
// count, or -1 when there was none to learn. False means that no job was queued.
bool recovery::memoryFailure(const jobResult& res) {
  participant& F = *res.j.pt;
  if (q_.threadOverride == 0) {
    const int threads = wideKeyThreads();
    if (threads > 0 && threads != q_.threads) {
      q_.threadOverride = threads;
      q_.env.Log("learned: {} ran out of memory — retrying the whole query at {} thread(s)", F.name, threads);
      queue(F, res.j.views);
      return true;
    }
    // Learned once: no later failure tries again.
    q_.threadOverride = -1;
  }
  if (q_.limits.evacuationBudget > 0 && evacuate(F, res.j.views)) return true;
  return split(F, res.j.views);
}

// Expects res.err to be set, since its text goes into the log and the error. Jobs are queued only
// after every member has a holder, so an error leaves the queue as it was.
base::Result<void> recovery::rescatter(const jobResult& res) {
  participant& F = *res.j.pt;
  dead_.insert(&F);
  // It failed in transport whether or not its members survive it.
  if (!F.self) notePeerTransportFailure(q_.r, F.peer->NodeID);
  std::map<participant*, std::map<std::string, std::vector<std::string>>> got;
  std::int64_t n = 0;
  for (const sync::ViewSpec& v : res.j.views) {
    if (broadcast_.contains(v.View)) continue;
    for (const std::string& h : v.Hashes) {
      // Neither the absorb cap nor the failed set holds here: the member
      // must run somewhere.
      participant* to = nullptr;
      double least = 0;
      for (participant& p : c_.participants) {
        if (dead_.contains(&p) || !c_.holdsAllBroadcast(p) || !c_.canRun(p, v.View, h)) continue;
        // Load relative to weight: 4 members at weight 2 count 2 and beat 3 at weight 1. Ties go
        // to the earlier participant, and a weight that is not positive counts as 1.
        const double share = static_cast<double>(p.load) / (p.weight > 0 ? p.weight : 1);
        if (to == nullptr || share < least) {
          to = &p;
          least = share;
        }
      }
      if (to == nullptr) {
        return base::Errorf("member {} of {} was lost with {} — no surviving holder ({} failed: {})", cut10(h),
                            base::Quote(v.View), F.name, F.name, res.err->Text());
      }
      ++to->load;
      got[to][v.View].push_back(h);
      ++n;
    }
  }
  q_.env.Log("re-scatter: {} failed ({}) — reassigning {} member(s)", F.name, res.err->Text(), n);
  const std::vector<sync::ViewSpec> broadcast = broadcastOf(res.j.views);
  for (participant& p : c_.participants) {
    auto mine = got.find(&p);
    if (mine == got.end()) continue;
    std::vector<sync::ViewSpec> views;
    for (auto& [view, members] : mine->second) views.push_back({.View = view, .Hashes = std::move(members)});
    views.insert(views.end(), broadcast.begin(), broadcast.end());
    queue(p, std::move(views));
  }
  return base::Ok();
}

}  // namespace kestrune::lake
