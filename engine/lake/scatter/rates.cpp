#include "engine/lake/scatter/rates_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gojson.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/lake/scatter/weight_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/util/hex.h"

namespace kestrune::lake {

namespace {

// The clock a library's rate ages are read on; tests step their own.
class RatesClock {
 public:
  explicit RatesClock(State&) {}
  void Set(std::shared_ptr<base::Clock> c) {
    std::lock_guard lk(mu_);
    clock_ = std::move(c);
  }
  std::shared_ptr<base::Clock> Get() {
    std::lock_guard lk(mu_);
    return clock_ ? clock_ : base::SystemClock();
  }

 private:
  std::mutex mu_;  // guards clock_
  std::shared_ptr<base::Clock> clock_;
};

// Saves of "rates.json" read, merge and write under one lock for the whole
// process, so concurrent queries never lose each other's records. The
// process's on purpose: the file is written through a folder, by every handle
// of the library, and a save is one per distributed query.
std::mutex saveMu;

std::string ratesPath(const std::string& folder) { return folder + "/rates.json"; }

std::optional<nodeRate> decodeRate(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  nodeRate r;
  bool ok = detail::readField(o, "m", r.m) && detail::readField(o, "s", r.s) && detail::readField(o, "t", r.t) &&
            detail::readField(o, "n", r.n) && detail::readField(o, "sm", r.sm) && detail::readField(o, "ss", r.ss) &&
            detail::readField(o, "smm", r.smm) && detail::readField(o, "sms", r.sms) &&
            detail::readField(o, "lm", r.lm) && detail::readField(o, "ls", r.ls) &&
            detail::readField(o, "runs", r.runs);
  if (!ok) return std::nullopt;
  return r;
}

bool allFinite(const nodeRate& r) {
  for (double v : {r.s, r.n, r.sm, r.ss, r.smm, r.sms, r.lm, r.ls}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The shapes ordered by their newest record, newest first, cut to the cap.
void pruneShapes(rateFile& f) {
  if (f.shapes.size() <= detail::kMaxRateShapes) return;
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [key, byName] : f.shapes) {
    std::int64_t newest = 0;
    for (const auto& [name, r] : byName) newest = std::max(newest, r.t);
    order.emplace_back(newest, key);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = detail::kMaxRateShapes; i < order.size(); ++i) f.shapes.erase(order[i].second);
}

}  // namespace

namespace detail {

void setRatesClock(repo::Repo& r, std::shared_ptr<base::Clock> clock) {
  StateOf(r)->Part<RatesClock>().Set(std::move(clock));
}

std::shared_ptr<base::Clock> ratesClock(repo::Repo& r) { return StateOf(r)->Part<RatesClock>().Get(); }

std::int64_t ratesNow(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

std::optional<nlohmann::json> readStateObject(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool readField(const nlohmann::json& o, const char* key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

bool readField(const nlohmann::json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

void writeState(const std::string& path, const nlohmann::ordered_json& v) {
  auto bytes = base::GoJSON(v);
  if (bytes) (void)base::WriteFileAtomic(path, *bytes, 0644);
}

costLine fitLine(double n, double sm, double ss, double smm, double sms) {
  const double d = n * smm - sm * sm;
  if (d <= (n * smm + sm * sm) * 1e-9) return {};
  const double b = (n * sms - ss * sm) / d;
  if (b <= 0) return {};
  return {.valid = true, .fixed = std::max(0.0, (ss - sm * b) / n), .perMember = b};
}

rateBasis basisOver(double n, double sm, double ss, double smm, double sms, double lm, double ls) {
  const bool hasRatio = lm > 0 && ls > 0;
  const double r = hasRatio ? ls / lm : 0;
  const costLine line = fitLine(n, sm, ss, smm, sms);
  if (line.valid) {
    if (hasRatio && r < line.perMember) return {.word = "ratio", .line = {.valid = true, .fixed = 0, .perMember = r}};
    return {.word = "fit", .line = line};
  }
  if (hasRatio) return {.word = "ratio", .line = {.valid = true, .fixed = 0, .perMember = r}};
  return {};
}

}  // namespace detail

std::string shapeKey(std::string_view partialSQL) {
  std::string joined;
  for (std::string_view w : base::Fields(partialSQL)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return util::ToHex(keys::Sha256({joined})).substr(0, 16);
}

costLine nodeRate::fit() const { return detail::fitLine(n, sm, ss, smm, sms); }

rateBasis nodeRate::perMemberBasis() const { return detail::basisOver(n, sm, ss, smm, sms, lm, ls); }

void to_json(nlohmann::ordered_json& j, const nodeRate& r) {
  j = base::RecordWriter()
          .Field("m", r.m)
          .Field("s", r.s)
          .Field("t", r.t)
          .OmitEmpty("n", r.n)
          .OmitEmpty("sm", r.sm)
          .OmitEmpty("ss", r.ss)
          .OmitEmpty("smm", r.smm)
          .OmitEmpty("sms", r.sms)
          .OmitEmpty("lm", r.lm)
          .OmitEmpty("ls", r.ls)
          .OmitEmpty("runs", r.runs)
          .Done();
}

void to_json(nlohmann::ordered_json& j, const rateFile& f) {
  j = base::RecordWriter().Field("shapes", f.shapes).Done();
}

void participant::observe(std::int64_t members, double seconds) {
  if (members < 1 || !(seconds > 0)) return;
  const auto m = static_cast<double>(members);
  obsMembers += members;
  obsSeconds += seconds;
  obsN += 1;
  obsSm += m;
  obsSs += seconds;
  obsSmm += m * m;
  obsSms += m * seconds;
  if (seconds >= longPartialSecs()) {
    obsLm += m;
    obsLs += seconds;
  }
}

rateBasis participant::basis() const {
  if (obsN == 0 && histRuns < 2) return {};
  return detail::basisOver(histN + obsN, histSm + obsSm, histSs + obsSs, histSmm + obsSmm, histSms + obsSms,
                           histLm + obsLm, histLs + obsLs);
}

costLine participant::costModel() const { return basis().line; }

std::optional<double> participant::predictedSecs(std::int64_t k) const {
  const costLine line = costModel();
  if (!line.valid) return std::nullopt;
  return line.fixed + static_cast<double>(k + load) * line.perMember;
}

double participant::rate() const {
  const auto members = static_cast<double>(obsMembers + histMembers);
  const double seconds = obsSeconds + histSeconds;
  return members != 0 && seconds > 0 ? members / seconds : 0;
}

double participant::etaFor(std::int64_t k) const {
  const double r = rate();
  const auto todo = static_cast<double>(k + load);
  if (r > 0) return todo / r;
  if (weight > 0) return todo / weight;
  return todo;
}

std::string participant::costBasis() const {
  const rateBasis b = basis();
  if (!b.line.valid) return "weight";
  if (b.line.fixed > 0) return fmt::format("{:.0f}ms/m+{:.1f}s {}", b.line.perMember * 1000, b.line.fixed, b.word);
  return fmt::format("{:.0f}ms/m {}", b.line.perMember * 1000, b.word);
}

bool takesNextMember(const participant& a, const participant& b) {
  auto pa = a.predictedSecs(1);
  auto pb = b.predictedSecs(1);
  if (pa && pb) return *pa < *pb;
  const auto share = [](const participant& p) { return static_cast<double>(p.load) / (p.weight > 0 ? p.weight : 1); };
  return share(a) < share(b);
}

rateFile loadRates(const std::string& folder) {
  rateFile f;
  auto obj = detail::readStateObject(ratesPath(folder));
  if (!obj) return f;
  auto shapes = obj->find("shapes");
  if (shapes == obj->end() || shapes->is_null()) return f;
  if (!shapes->is_object()) return {};
  for (const auto& [key, byName] : shapes->items()) {
    if (byName.is_null()) {
      f.shapes[key];
      continue;
    }
    if (!byName.is_object()) return {};
    auto& out = f.shapes[key];
    for (const auto& [name, rec] : byName.items()) {
      auto r = decodeRate(rec);
      if (!r) return {};
      out[name] = *r;
    }
  }
  return f;
}

int seedRates(const std::string& folder, std::string_view partialSQL,
              const std::map<std::string, participant*>& byName, base::Clock& clock) {
  const rateFile f = loadRates(folder);
  auto shape = f.shapes.find(shapeKey(partialSQL));
  if (shape == f.shapes.end()) return 0;
  const std::int64_t ttl = rateTTL().count();
  const std::int64_t now = detail::ratesNow(clock);
  int seeded = 0;
  for (const auto& [name, r] : shape->second) {
    auto it = byName.find(name);
    if (it == byName.end() || it->second == nullptr) continue;
    if (ttl > 0 && r.t < now - ttl) continue;
    if (r.m <= 0 || !(r.s > 0) || !allFinite(r)) continue;
    participant& p = *it->second;
    p.histMembers = r.m;
    p.histSeconds = r.s;
    p.histN = r.n;
    p.histSm = r.sm;
    p.histSs = r.ss;
    p.histSmm = r.smm;
    p.histSms = r.sms;
    p.histLm = r.lm;
    p.histLs = r.ls;
    p.histRuns = r.runs == 0 ? 1 : r.runs;
    if (p.histN == 0) {
      const auto m = static_cast<double>(r.m);
      p.histN = 1;
      p.histSm = m;
      p.histSs = r.s;
      p.histSmm = m * m;
      p.histSms = m * r.s;
    }
    ++seeded;
  }
  return seeded;
}

void saveRates(const std::string& folder, std::string_view partialSQL, const std::vector<participant>& participants,
               base::Clock& clock) {
  if (folder.empty()) return;
  std::lock_guard lk(saveMu);
  rateFile f = loadRates(folder);
  auto& byName = f.shapes[shapeKey(partialSQL)];
  const std::int64_t now = detail::ratesNow(clock);
  for (const participant& p : participants) {
    if (p.obsMembers < 1 || !(p.obsSeconds > 0)) continue;
    nodeRate r{.m = p.obsMembers,
               .s = p.obsSeconds,
               .t = now,
               .n = p.obsN,
               .sm = p.obsSm,
               .ss = p.obsSs,
               .smm = p.obsSmm,
               .sms = p.obsSms,
               .lm = p.obsLm,
               .ls = p.obsLs,
               .runs = 1};
    if (auto old = byName.find(p.name); old != byName.end() && old->second.m > 0) {
      const nodeRate& o = old->second;
      r.runs = o.runs == 0 ? 2 : o.runs + 1;
      r.m += o.m / 2;
      r.s += o.s * 0.5;
      r.n += o.n * 0.5;
      r.sm += o.sm * 0.5;
      r.ss += o.ss * 0.5;
      r.smm += o.smm * 0.5;
      r.sms += o.sms * 0.5;
      r.lm += o.lm * 0.5;
      r.ls += o.ls * 0.5;
    }
    byName[p.name] = r;
  }
  pruneShapes(f);
  nlohmann::ordered_json j = f;
  detail::writeState(ratesPath(folder), j);
}

}  // namespace kestrune::lake
