#include "engine/ui/jobs.h"

#include "base/json_record.h"

namespace kestrune::ui {

void to_json(nlohmann::ordered_json& j, const job& r) {
  j = base::RecordWriter()
          .Field("status", r.Status)
          .Field("done", r.Done)
          .Field("total", r.Total)
          .Field("error", r.Error)
          .Field("startedAt", r.StartedAt)
          .OmitEmpty("note", r.Note)
          .OmitEmpty("code", r.Code)
          .OmitEmpty("cancel", r.Cancel)
          .OmitEmpty("cancellable", r.Cancellable)
          .Done();
}

JobTable::Started JobTable::Start(const std::string& key, std::int64_t started_ms,
                                  const std::function<void(job&)>& init) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it != jobs_.end() && it->second.Status == "running") return {it->second, false};
  job fresh{.Status = "running", .StartedAt = started_ms};
  if (init) init(fresh);
  jobs_.insert_or_assign(key, fresh);
  return {fresh, true};
}

void JobTable::Update(const std::string& key, const std::function<void(job&)>& change) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(key); it != jobs_.end()) change(it->second);
}

std::optional<job> JobTable::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, job> JobTable::Snapshot() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

}  // namespace kestrune::ui
