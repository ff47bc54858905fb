#pragma once
// The node API's table of background jobs (fetch, push, joins, store jobs):
// one record per job key, read and changed only under the table's lock, so a
// reply is always a copy and never encoded while a task changes the record.
// Records are never removed; a new job under a finished one's key replaces it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kestrune::ui {

// One background job, written with its keys in this order.
struct job {
  std::string Status{};                // "running", then "done" or "error"
  std::int64_t Done = 0;               // units finished
  std::int64_t Total = 0;              // units planned
  std::optional<std::string> Error{};  // null while none is set
  std::int64_t StartedAt = 0;          // ms since the epoch
  std::string Note{};                  // left out when empty
  std::string Code{};                  // left out when empty
  bool Cancel = false;                 // left out when false
  bool Cancellable = false;            // left out when false
  bool operator==(const job&) const = default;
};
void to_json(nlohmann::ordered_json& j, const job& r);

class JobTable {
 public:
  struct Started {
    job record;  // a copy taken under the lock
    bool fresh;  // false: a job under the key was running and nothing started
  };
  // A fresh running record under key (init fills it in, under the lock),
  // unless a job under key is running: then that one, unchanged.
  Started Start(const std::string& key, std::int64_t started_ms, const std::function<void(job&)>& init = {});
  // Changes the record under key, under the lock; nothing when there is none.
  void Update(const std::string& key, const std::function<void(job&)>& change);
  std::optional<job> Get(const std::string& key) const;
  // A copy of every record.
  std::map<std::string, job> Snapshot() const;

 private:
  mutable std::mutex mu_;  // jobs_ and every record in it
  std::map<std::string, job> jobs_;
};

}  // namespace kestrune::ui
