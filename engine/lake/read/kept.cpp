#include "engine/lake/read/kept_internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/tables/commits_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

constexpr std::size_t kIdleMax = 4;
constexpr std::size_t kViewsMax = 48;
constexpr std::int64_t kBudget = std::int64_t{256} << 20;
// Uses between two measures of a database's memory while its views stand.
constexpr std::uint64_t kMeasureEvery = 32;
// What a view is taken to cost where the database cannot tell.
constexpr std::int64_t kViewGuess = std::int64_t{1} << 20;

struct Kept {
  std::unique_ptr<duckexec::DB> db;
  std::string caps;  // the cap statements in force, joined
  struct View {
    std::string stmt;
    std::uint64_t used = 0;
  };
  std::map<std::string, View, std::less<>> views;
  std::int64_t bytes = 0;
  std::uint64_t uses = 0;
  std::uint64_t tick = 0;  // the views' clock
};

class KeptDBs {
 public:
  explicit KeptDBs(State&) {}

  void Stop() {
    std::deque<std::unique_ptr<Kept>> gone;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      gone.swap(idle_);
    }
  }

  // An idle database, the one that has the view as given when there is one;
  // none when no database is idle.
  std::unique_ptr<Kept> Borrow(std::string_view view, const std::string& stmt) {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return nullptr;
    auto pick = std::prev(idle_.end());
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      auto v = (*it)->views.find(view);
      if (v != (*it)->views.end() && v->second.stmt == stmt) pick = it;
    }
    auto k = std::move(*pick);
    idle_.erase(pick);
    return k;
  }

  // Keeps k as the most recently used, closing the least recently used ones
  // past the count or the budget.
  void Return(std::unique_ptr<Kept> k) {
    std::vector<std::unique_ptr<Kept>> gone;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        gone.push_back(std::move(k));
      } else {
        idle_.push_back(std::move(k));
      }
      while (!idle_.empty() && (idle_.size() > kIdleMax || bytesLocked() > budget_)) {
        gone.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
    }
  }

  std::size_t Idle() {
    std::lock_guard lk(mu_);
    return idle_.size();
  }
  std::int64_t Bytes() {
    std::lock_guard lk(mu_);
    return bytesLocked();
  }
  void SetBudget(std::int64_t bytes) {
    std::lock_guard lk(mu_);
    budget_ = bytes;
  }
  std::atomic<std::int64_t> opened{0};

 private:
  std::int64_t bytesLocked() const {
    std::int64_t sum = 0;
    for (const auto& k : idle_) sum += k->bytes;
    return sum;
  }

  std::mutex mu_;  // guards idle_, stopped_ and budget_
  std::deque<std::unique_ptr<Kept>> idle_;  // the least recently used first
  bool stopped_ = false;
  std::int64_t budget_ = kBudget;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += p + "\n";
  return s;
}

base::Result<std::unique_ptr<Kept>> openKept(KeptDBs& kd) {
  auto db = detail::openInProc();
  if (!db) return std::unexpected(db.error());
  kd.opened.fetch_add(1);
  auto k = std::make_unique<Kept>();
  k->db = std::move(*db);
  // Members never change under their hash, so their footers may be kept.
  (void)k->db->Exec({"SET parquet_metadata_cache=true;"});
  return k;
}

// The caps of this moment on k, the earlier ones undone first.
base::Result<void> capped(Kept& k) {
  const std::vector<std::string> caps = prependThreadCap({});
  std::string now = joined(caps);
  if (now == k.caps) return base::Ok();
  k.db->ForgetReused();
  if (auto ok = k.db->Exec({"RESET threads;", "RESET memory_limit;"}); !ok) return ok;
  if (auto ok = k.db->Exec(caps); !ok) return ok;
  k.caps = std::move(now);
  return base::Ok();
}

void measure(Kept& k) {
  auto out = k.db->QueryString("SELECT coalesce(sum(memory_usage_bytes), 0)::BIGINT AS b FROM duckdb_memory()", true);
  std::int64_t bytes = -1;
  if (out) {
    const auto rows = nlohmann::json::parse(*out, nullptr, false);
    if (rows.is_array() && rows.size() == 1 && rows[0].contains("b") && rows[0]["b"].is_number()) {
      bytes = rows[0]["b"].get<std::int64_t>();
    }
  }
  const std::int64_t floor = static_cast<std::int64_t>(k.views.size()) * kViewGuess;
  k.bytes = std::max(bytes, floor);
}

// Makes the view on k unless it stands as given; keeps at most kViewsMax.
base::Result<bool> viewed(Kept& k, std::string_view view, const std::string& stmt) {
  auto it = k.views.find(view);
  if (it != k.views.end() && it->second.stmt == stmt) {
    it->second.used = ++k.tick;
    return false;
  }
  // A statement kept on the database may read the view it replaces.
  k.db->ForgetReused();
  if (auto ok = k.db->Exec({stmt}); !ok) {
    if (it != k.views.end()) k.views.erase(it);
    return std::unexpected(ok.error());
  }
  k.views.insert_or_assign(std::string(view), Kept::View{.stmt = stmt, .used = ++k.tick});
  while (k.views.size() > kViewsMax) {
    auto oldest = k.views.begin();
    for (auto v = k.views.begin(); v != k.views.end(); ++v) {
      if (v->second.used < oldest->second.used) oldest = v;
    }
    (void)k.db->Exec({"DROP VIEW IF EXISTS " + SqlIdent(oldest->first) + ";"});
    k.views.erase(oldest);
  }
  return true;
}

KeptDBs& keptOf(repo::Repo& r) { return StateOf(r)->Part<KeptDBs>(); }

}  // namespace

base::Result<std::string> runKept(repo::Repo& r, std::string_view view, const std::string& viewStmt,
                                  std::string_view query) {
  auto st = StateOf(r);
  auto& kd = st->Part<KeptDBs>();
  std::unique_ptr<Kept> k = kd.Borrow(view, viewStmt);
  if (!k) {
    auto opened = openKept(kd);
    if (!opened) return std::unexpected(opened.error());
    k = std::move(*opened);
  }
  // A database whose settings could not be made is not kept.
  if (auto ok = capped(*k); !ok) return std::unexpected(ok.error());
  auto made = viewed(*k, view, viewStmt);
  if (!made) {
    kd.Return(std::move(k));
    return std::unexpected(made.error());
  }
  // The engine's reads come back in the same texts (a find asked again), and
  // only they run here: their statements are kept on the database.
  std::string out;
  auto ran = k->db->QueryJSONReused(query, [&out](std::string_view bytes) -> base::Result<void> {
    out.append(bytes);
    return base::Ok();
  });
  if (*made || ++k->uses % kMeasureEvery == 0) measure(*k);
  kd.Return(std::move(k));
  if (!ran) return std::unexpected(ran.error());
  return out;
}

namespace detail {
std::size_t keptIdle(State& st) { return st.Part<KeptDBs>().Idle(); }
std::int64_t keptBytes(State& st) { return st.Part<KeptDBs>().Bytes(); }
std::int64_t keptOpened(repo::Repo& r) { return keptOf(r).opened.load(); }
void setKeptBudget(repo::Repo& r, std::int64_t bytes) { keptOf(r).SetBudget(bytes); }
}  // namespace detail

}  // namespace kestrune::lake
