// The executors of a distributed query: this node and the usable peers, what
// each holds, which members it can run, and the share each is given; and the
// text that explains the plan and the shares instead of running them.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/gofmt.h"
#include "engine/lake/scatter/advice_internal.h"
#include "engine/lake/scatter/broadcast_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/scatter/weight_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

// Picks who runs a distributed query and reports the outcome as text. chooseExecutors lists this
// node and the usable peers as participants, fills the possession, secure and shipped sets of a
// choice, copies the tables to scatter and prunes them, then gives every remaining member to one
// holder. The choice's predicates read those sets, so they must be filled before the first member
// is placed. explainText then reads the finished loads and changes nothing.
constexpr std::string_view kSelfName = "local";
// Up to eight busy executors get a line of their own in explainText; from nine on they share one
// summary line.
constexpr int kExecutorLines = 8;

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

// The two suffixes follow the shape of the query: they name the conditions that holdsAllBroadcast
// and mayRun put on an executor besides holding the member itself.
std::string noHolder(const std::string& hash, const TableInfo& t, const std::vector<std::string>& broadcast,
                     bool encrypted) {
  std::string suffix;
  if (!broadcast.empty()) {
    suffix += fmt::format(
        " — an executor also needs the broadcast table(s) {}, which could not be sent (see the broadcast: lines "
        "above)",
        fmt::join(broadcast, ", "));
  }
  if (encrypted) suffix += " AND the library key (encrypted table)";
  return fmt::format("member {} of {} has no reachable participant holding it{}", cut10(hash), base::Quote(t.Name),
                     suffix);
}

// Member hash → the node ids that hold it, in one read; empty when it fails.
std::map<std::string, std::set<std::string>> readPossession(repo::Repo& r) {
  // Keyed by hash rather than by node, because choice::holds asks about one member at a time.
  std::map<std::string, std::set<std::string>> out;
  auto rows = r.DB().Query("SELECT node_id, hash FROM peer_blobs");
  if (!rows) return out;
  while (rows->Next()) out[rows->Current().Text(1)].insert(rows->Current().Text(0));
  return out;
}

// The names the scattered table goes by in the FROM of sql: its view and its
// aliases; none when the FROM cannot be read.
std::set<std::string> namesOfScattered(const std::string& sql, const std::string& view) {
  const std::vector<clausePos> clauses = findClauses(sql);
  auto parsed = detail::parseFrom(detail::clauseText(sql, clauses, "from"));
  // No names means that prunableConjuncts keeps no conjunct of a joined query, so its members all
  // stay.
  if (!parsed) return {};
  std::set<std::string> names;
  // tables and aliases run in parallel. For "sales s JOIN small t" with the view sales, the result
  // holds sales and s, but not t.
  for (std::size_t i = 0; i < parsed->tables.size(); ++i) {
    if (detail::norm(parsed->tables[i]) != detail::norm(view)) continue;
    names.insert(detail::norm(view));
    if (!parsed->aliases[i].empty()) names.insert(detail::norm(parsed->aliases[i]));
  }
  return names;
}

// The conjuncts of the plan's WHERE that surely test the scattered table's
// own columns: all of them without a join; with one, only those qualified
// by the table's name or alias, since a broadcast column of the same name
// would drop members whose rows match.
std::vector<Conjunct> prunableConjuncts(const Plan& plan, const std::string& sql) {
  std::vector<Conjunct> all = ParseConjuncts(plan.Where);
  if (plan.BroadcastViews.empty()) return all;
  const std::set<std::string> names = namesOfScattered(sql, plan.ScatterView);
  std::vector<Conjunct> own;
  for (Conjunct& c : all) {
    // An unqualified conjunct is dropped here. That costs some pruning but no rows, since the SQL
    // text itself is left alone.
    if (!c.Qual.empty() && names.contains(detail::norm(c.Qual))) own.push_back(std::move(c));
  }
  return own;
}

// Works on the copy of the table kept in choice::scattered, so the caller's facts still list every
// member.
void prune(const ScatterEnv& env, TableInfo& t, const std::vector<Conjunct>& conjuncts) {
  if (t.Stats.empty() && t.StrStats.empty()) return;
  const std::size_t before = t.Members.size();
  std::vector<std::string> kept;
  for (const std::string& h : t.Members) {
    // A member missing from one of the two maps is judged with empty statistics of that kind, not
    // skipped.
    auto num = t.Stats.find(h);
    auto text = t.StrStats.find(h);
    if (MemberCanMatchAll(num == t.Stats.end() ? MemberNumStats{} : num->second,
                          text == t.StrStats.end() ? MemberTextStats{} : text->second, conjuncts)) {
      kept.push_back(h);
    }
  }
  // The merge still sees the table's columns.
  if (kept.empty() && !t.Members.empty()) kept.push_back(t.Members.front());
  // Equal counts mean there is nothing to report. Of five members that cannot match, one is kept
  // and 4/5 is logged; a single member that cannot match stays, and nothing is logged.
  if (kept.size() == before) return;
  env.Log("pruned: {} {}/{} member(s) excluded by stats", t.View, before - kept.size(), before);
  t.Members = std::move(kept);
}

// One member waiting to be placed. t points into choice::scattered and holders into
// choice::participants, so neither list may be resized while jobs exist.
struct memberJob {
  const TableInfo* t = nullptr;
  std::string h;
  std::vector<participant*> holders;
};

}  // namespace

// Matches the name as a whole word in any letter case, with its pattern characters taken
// literally: sales is found in "FROM Sales s" and in "main.sales", but not in "sales_old", since
// the underscore is a word character.
bool viewNamedIn(const std::string& sql, const std::string& view) {
  const RE2 re("(?i)\\b" + RE2::QuoteMeta(view) + "\\b");
  return RE2::PartialMatch(sql, re);
}

// This node is asked directly through its repository. A peer is judged by record: first the blob
// lists read from the database, keyed by hash, then what was shipped for this query, keyed by node
// id.
bool choice::holds(const participant& p, const std::string& hash) const {
  if (p.self) return r->HasBlob(hash);
  const std::string& id = p.peer->NodeID;
  if (auto got = possession.find(hash); got != possession.end() && got->second.contains(id)) return true;
  auto sent = shipped.find(id);
  return sent != shipped.end() && sent->second.contains(hash);
}

bool choice::keyHolder(const participant& p) const {
  if (p.self) return !r->EncryptionKey().empty();
  // Just the value 1 counts as having the key; a peer recorded with 0 or -1 is treated as having
  // none.
  return p.peer->KeyHolder == 1;
}

bool choice::mayRun(const participant& p, const std::string& view) const {
  // encrypted is a set of view names, so callers must pass the view and not the table's file name.
  if (!encrypted.contains(view)) return true;
  // Decrypted rows come back only over the secure wire.
  return keyHolder(p) && (p.self || secure.contains(p.peer->NodeID));
}

bool choice::canRun(const participant& p, const std::string& view, const std::string& hash) const {
  return holds(p, hash) && mayRun(p, view);
}

// An executor joins its share against whole broadcast tables, so one missing member would lose
// matches. An encrypted broadcast table brings its key condition along through canRun. Without
// broadcast tables the answer is true and the condition drops out.
bool choice::holdsAllBroadcast(const participant& p) const {
  for (const TableInfo* t : broadcast) {
    for (const std::string& h : t->Members) {
      if (!canRun(p, t->View, h)) return false;
    }
  }
  return true;
}

// A null plan selects the legacy mode, in which the tables are found by name in the SQL. It fails
// when the peers cannot be read, when a member has no eligible holder, or when requirePeer is set
// and no peer got work.
base::Result<choice> chooseExecutors(const ScatterEnv& env, const std::string& sql, const Plan* plan,
                                     const std::vector<TableInfo>& facts, const std::set<std::string>& encrypted,
                                     bool noRefresh, bool requirePeer, bool explain) {
  repo::Repo& r = *env.Repo;
  choice c{.r = &r, .encrypted = encrypted};
  auto known = r.Peers().KnownPeers(0);
  if (!known) return std::unexpected(known.error());
  const std::string ownID = r.Config().NodeID;
  std::vector<repo::PeerInfo> usable;
  for (const repo::PeerInfo& p : *known) {
    // A peer without an id could not be matched to its blob list, one without a port cannot be
    // dialled, and one with this node's own id would list this node twice.
    if (!p.NodeID.empty() && p.NodeID != ownID && p.Port > 0) usable.push_back(p);
  }

  // Jobs point at participants: the list never grows after this.
  c.participants.reserve(usable.size() + 1);
  // This node goes first and is listed even when it holds nothing; its load then stays 0.
  participant& local = c.participants.emplace_back();
  local.self = true;
  local.name = std::string(kSelfName);
  local.weight = weightFor(env.Identity.NodeName, true);
  const PeerOps ops = peerOps(r);
  for (const repo::PeerInfo& p : usable) {
    participant& pt = c.participants.emplace_back();
    pt.peer = p;
    // An unnamed peer goes by its address and port. The name also selects its weight and its
    // seeded rate, so it has to be settled before both.
    pt.name = p.Name.empty() ? fmt::format("{}:{}", p.Host, p.Port) : p.Name;
    pt.weight = weightFor(pt.name, false);
    // The secure set matters just for encrypted views, where mayRun looks it up.
    if (ops.SecFor(r, p)) c.secure.insert(p.NodeID);
  }

  // The refresh comes before readPossession, which takes the table as it stands at that moment.
  if (!noRefresh && !usable.empty()) refreshPossession(env, r, usable);
  c.possession = readPossession(r);

  if (plan != nullptr) {
    for (const std::string& view : plan->BroadcastViews) {
      auto t = std::find_if(facts.begin(), facts.end(), [&](const TableInfo& f) { return f.View == view; });
      // These pointers lead into the caller's facts, which must outlive the returned choice.
      if (t != facts.end()) c.broadcast.push_back(&*t);
    }
  }
  // Settled before assignment, so that the assignment needs no network.
  if (!c.broadcast.empty() && !explain) c.shipped = shipBroadcast(env, r, broadcastGaps(c));
  for (const TableInfo* t : c.broadcast) c.broadcastViews.push_back({.View = t->View, .Hashes = t->Members});

  if (plan != nullptr) {
    for (const TableInfo& t : facts) {
      if (t.View == plan->ScatterView) c.scattered.push_back(t);
    }
  } else {
    for (const TableInfo& t : facts) {
      if (viewNamedIn(sql, t.View)) c.scattered.push_back(t);
    }
    // When the SQL names none of the known tables, all of them are scattered.
    if (c.scattered.empty()) c.scattered = facts;
  }

  std::map<std::string, participant*> byName;
  // emplace keeps the first entry of a name, so if a peer is also called "local", this node,
  // listed first, wins it.
  for (participant& p : c.participants) byName.emplace(p.name, &p);
  if (const int seeded = seedRates(r.Root(), sql, byName, *detail::ratesClock(r)); seeded > 0) {
    env.Log("rates: seeded {} executor(s) from the last run of this shape", seeded);
  }

  // Pruning runs before holders are sought, so a member ruled out by its statistics cannot fail
  // the query for want of a holder.
  if (plan != nullptr && !plan->Where.empty()) {
    const std::vector<Conjunct> conjuncts = prunableConjuncts(*plan, sql);
    if (!conjuncts.empty()) {
      for (TableInfo& t : c.scattered) prune(env, t, conjuncts);
    }
  }

  const std::vector<std::string> broadcastNames = plan != nullptr ? plan->BroadcastViews : std::vector<std::string>{};
  // Members with a single holder leave no choice and are placed first, so that the load they force
  // is already counted when the flexible ones are shared out.
  std::vector<memberJob> pinned;
  std::vector<memberJob> flexible;
  for (const TableInfo& t : c.scattered) {
    for (const std::string& h : t.Members) {
      memberJob m{.t = &t, .h = h};
      for (participant& p : c.participants) {
        if (c.holdsAllBroadcast(p) && c.canRun(p, t.View, h)) m.holders.push_back(&p);
      }
      // One member that nobody can run fails the whole query, as its rows would be missing from
      // the result.
      if (m.holders.empty()) return base::Errorf("{}", noHolder(h, t, broadcastNames, encrypted.contains(t.View)));
      (m.holders.size() == 1 ? pinned : flexible).push_back(std::move(m));
    }
  }
  auto place = [&r](const memberJob& m) {
    const std::vector<participant*> order = liveFirst(r, m.holders);
    // order has a first element because members without holders were refused above. A later
    // candidate must beat the current winner in takesNextMember, so the order from liveFirst
    // settles ties.
    participant* winner = order.front();
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (takesNextMember(*order[i], *winner)) winner = order[i];
    }
    winner->assigned[m.t->View].push_back(m.h);
    // load counts over all views while assigned is kept per view, so members of one scattered
    // table weigh on the placing of the next.
    ++winner->load;
  };
  for (const memberJob& m : pinned) place(m);
  for (const memberJob& m : flexible) place(m);
  // The basis is recorded once all loads are final; executors without work get none.
  for (participant& p : c.participants) {
    if (p.load > 0) p.assignBasis = p.costBasis();
  }
  // Whether a peer gets work is known just after placement. The same constant serves as message
  // and as error kind, so callers can test for it.
  if (requirePeer && std::none_of(c.participants.begin(), c.participants.end(),
                                  [](const participant& p) { return !p.self && p.load >= 1; })) {
    return std::unexpected(base::Error(std::string(kErrNoPeerWouldRun), kErrNoPeerWouldRun));
  }
  return c;
}

std::string explainText(const choice& c, const Plan* plan, const std::string& sql, const std::string& merge,
                        const std::vector<TableInfo>& facts, bool sizing) {
  std::vector<std::string> scattered;
  for (const TableInfo& t : c.scattered) scattered.push_back(t.View);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("plan ({}): scatter={}{}", plan != nullptr ? plan->Mode : "legacy",
                              fmt::join(scattered, ","),
                              plan == nullptr || plan->BroadcastViews.empty()
                                  ? ""
                                  : fmt::format(" broadcast={}", fmt::join(plan->BroadcastViews, ","))));
  lines.push_back("partial: " + sql);
  lines.push_back("merge:   " + (merge.empty() ? std::string("(concatenate)") : merge));

  // Every executor needs all broadcast members, so the same total is noted for each and is not
  // divided.
  std::int64_t broadcastMembers = 0;
  for (const TableInfo* t : c.broadcast) broadcastMembers += static_cast<std::int64_t>(t->Members.size());
  const std::string note = c.broadcast.empty() ? "" : fmt::format(" + {} broadcast", broadcastMembers);

  std::vector<const participant*> active;
  for (const participant& p : c.participants) {
    if (p.load > 0) active.push_back(&p);
  }
  if (active.size() > kExecutorLines) {
    // active has more than eight entries here, so front() is valid. The strict comparisons keep
    // the first participant in list order on a tie.
    const participant* least = active.front();
    const participant* most = active.front();
    std::int64_t total = 0;
    for (const participant* p : active) {
      total += p->load;
      if (p->load < least->load) least = p;
      if (p->load > most->load) most = p;
    }
    const std::string range =
        least->load == most->load ? fmt::format("{}", least->load) : fmt::format("{}-{}", least->load, most->load);
    lines.push_back(
        fmt::format("  {} executors: {} scatter member(s) total, {} each{}", active.size(), total, range, note));
    // Skew means more than double: 7 against 3 is reported, since 7 > 6, while 6 against 3 is not.
    if (most->load > 2 * least->load) {
      lines.push_back(fmt::format("  (skewed: {} has {}, {} has {} — the query waits on the busiest)", least->name,
                                  least->load, most->name, most->load));
    }
  } else {
    for (const participant* p : active) {
      lines.push_back(fmt::format("  {}: {} scatter member(s){}", p->name, p->load, note));
    }
  }
  std::string out = fmt::format("{}\n", fmt::join(lines, "\n"));
  const int executors = static_cast<int>(active.size());
  if (const std::string advice = formatAdvice(AdviseOnPlan(plan, facts, executors)); !advice.empty()) {
    out += "\n" + advice;
  }
  // The sizing text needs a plan, so legacy mode leaves it out even when asked.
  if (sizing && plan != nullptr) out += "\n" + formatSizing(CollectSizingFacts(*c.r, facts, plan, executors));
  return out;
}

}  // namespace kestrune::lake
