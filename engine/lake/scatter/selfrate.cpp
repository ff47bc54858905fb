/*
 * Keeps a decayed cost history per shape in a JSON file and uses it to bid how many members a
 * partial can finish within a time budget. recordSelf folds a finished run into the history, and
 * EstimateOffer turns that history into a member count and a time. A process-wide count of running
 * partials scales the bid, so enterPartial and leavePartial must be paired or later estimates
 * drift.
 */
#include "engine/lake/scatter/selfrate_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/weight_internal.h"

namespace kestrune::lake {

namespace {

// Guards the running count and serialises every record into "selfrate.json"
// across the process. The process's on purpose: the bid weighs the partials
// this process runs now, whichever library they are for.
std::mutex selfMu;
std::int64_t running = 0;

std::string selfPath(const std::string& folder) { return folder + "/selfrate.json"; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const selfSample& s) {
  j = base::RecordWriter()
          .Field("m", s.m)
          .Field("s", s.s)
          .Field("t", s.t)
          .OmitEmpty("g", s.g)
          .OmitEmpty("gm", s.gm)
          .Done();
}

// One malformed entry discards the whole history, while a null entry becomes a default sample.
std::map<std::string, selfSample> loadSelf(const std::string& folder) {
  std::map<std::string, selfSample> out;
  auto obj = detail::readStateObject(selfPath(folder));
  if (!obj) return out;
  for (const auto& [key, v] : obj->items()) {
    if (v.is_null()) {
      out[key];
      continue;
    }
    selfSample s;
    if (!v.is_object() || !detail::readField(v, "m", s.m) || !detail::readField(v, "s", s.s) ||
        !detail::readField(v, "t", s.t) || !detail::readField(v, "g", s.g) || !detail::readField(v, "gm", s.gm)) {
      return {};
    }
    out[key] = s;
  }
  return out;
}

void recordSelf(const std::string& folder, const std::string& shape, std::int64_t members, std::int64_t groups,
                double seconds, base::Clock& clock) {
  // Written as a negation so that a NaN duration is rejected too.
  if (folder.empty() || members < 1 || !(seconds > 0)) return;
  // Held across load, merge and write, so concurrent records in this process don't overwrite each
  // other. loadSelf must not take this non-recursive mutex itself.
  std::lock_guard lk(selfMu);
  auto all = loadSelf(folder);
  selfSample next{.m = members, .s = seconds, .t = detail::ratesNow(clock), .g = groups, .gm = members};
  if (auto it = all.find(shape); it != all.end() && it->second.m > 0) {
    const selfSample& old = it->second;
    // Older runs fade by half each time: 10 members in 4 s followed by 6 in 3 s is stored as 11 in
    // 5 s.
    next.m += old.m / 2;
    next.s += old.s * 0.5;
    // A partial that found far fewer groups says little about the shape's
    // usual output; the earlier measure stands.
    if (groups < old.g / 2) {
      next.g = old.g / 2;
      next.gm = old.gm;
    }
  }
  all[shape] = next;
  if (all.size() > detail::kMaxRateShapes) {
    auto oldest =
        std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.t < b.second.t; });
    all.erase(oldest);
  }
  nlohmann::ordered_json j = base::RecordValue(all);
  detail::writeState(selfPath(folder), j);
}

selfOffer EstimateOffer(const std::string& folder, const std::string& shape, std::int64_t n, std::int64_t budgetMs) {
  if (n < 1) return {};
  std::int64_t now_running = 0;
  {
    std::lock_guard lk(selfMu);
    now_running = running;
  }
  const auto all = loadSelf(folder);
  auto it = all.find(shape);
  if (it == all.end() || it->second.m < 1 || !(it->second.s > 0) || !std::isfinite(it->second.s)) {
    // Without usable history, one member is offered and -1 marks the time as unknown.
    return {.members = 1, .secs = -1};
  }
  const selfSample& s = it->second;
  const double budget = budgetMs > 0 ? static_cast<double>(budgetMs) / 1000 : s.s * selfBudgetShare();
  // Cost per member, scaled by the running partials plus this one. With 10 members in 20 s and one
  // running, p is 4 s; a 30 s budget then fits 7.
  const double p = s.s / static_cast<double>(s.m) * static_cast<double>(now_running + 1);
  const double fits = std::floor(budget / p);
  // Compared as doubles first, so a huge quotient is never cast to an integer.
  const std::int64_t take = fits >= static_cast<double>(n) ? n : static_cast<std::int64_t>(fits);
  if (take > 0) return {.members = take, .secs = p * static_cast<double>(take)};
  // Nothing fits, so secs carries the price of a single member.
  return {.members = 0, .secs = p};
}

void enterPartial() {
  std::lock_guard lk(selfMu);
  ++running;
}

void leavePartial() {
  std::lock_guard lk(selfMu);
  --running;
}

std::int64_t runningPartials() {
  std::lock_guard lk(selfMu);
  return running;
}

}  // namespace kestrune::lake
