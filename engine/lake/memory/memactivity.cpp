/*
 * Keeps a JSON array of recent memory operations in one file of the store folder. Recording reads
 * the whole file, appends an entry, drops the oldest beyond 60 and writes everything back, all
 * under one mutex, since two interleaved rounds of this would lose an entry. Reading back takes no
 * lock and turns the file's order round.
 */
#include "engine/lake/memory/memactivity.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gojson.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

namespace {

constexpr std::size_t kKeep = 60;
constexpr std::size_t kTextBytes = 120;

// Held over every write of the library's activity log.
struct ActivityLock {
  explicit ActivityLock(State&) {}
  std::mutex mu;
};

std::string activityPath(const repo::Repo& r) { return r.Root() + "/memory-activity.json"; }

// Sets out only when the key is there with a fitting JSON type. Otherwise the field keeps its
// default, so one odd value does not cost the entry.
template <typename T>
void Read(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else {
    if (it->is_number()) out = it->get<T>();
  }
}

std::vector<MemoryOp> ReadLog(const repo::Repo& r) {
  std::vector<MemoryOp> ops;
  auto bytes = base::ReadFile(activityPath(r));
  if (!bytes) return ops;
  // With exceptions turned off, broken JSON parses to a discarded value. That is no array, so the
  // log reads as empty and the next recording starts it afresh.
  const nlohmann::json list = nlohmann::json::parse(*bytes, nullptr, false);
  if (!list.is_array()) return ops;
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    MemoryOp op;
    Read(o, "ms", op.Ms);
    Read(o, "op", op.Op);
    Read(o, "agent", op.Agent);
    Read(o, "collection", op.Collection);
    Read(o, "text", op.Text);
    Read(o, "tokens", op.Tokens);
    Read(o, "tookMs", op.TookMs);
    Read(o, "results", op.Results);
    Read(o, "via", op.Via);
    Read(o, "answeredBy", op.AnsweredBy);
    Read(o, "node", op.Node);
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MemoryOp& op) {
  j = base::RecordWriter()
          .Field("ms", op.Ms)
          .Field("op", op.Op)
          .OmitEmpty("agent", op.Agent)
          .OmitEmpty("collection", op.Collection)
          .OmitEmpty("text", op.Text)
          .OmitEmpty("tokens", op.Tokens)
          .OmitEmpty("tookMs", op.TookMs)
          .OmitEmpty("results", op.Results)
          .OmitEmpty("via", op.Via)
          .OmitEmpty("answeredBy", op.AnsweredBy)
          .OmitEmpty("node", op.Node)
          .Done();
}

MemoryOp RecordMemoryOp(repo::Repo& r, MemoryOp op) {
  op.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
  if (op.Node.empty()) op.Node = r.Config().NodeName;
  // The "…" comes on top of the 120 bytes and takes three itself, so a stored text can be 123
  // bytes long.
  if (op.Text.size() > kTextBytes) op.Text = std::string(base::TruncateBytes(op.Text, kTextBytes)) + "…";

  auto st = StateOf(r);
  std::lock_guard lk(st->Part<ActivityLock>().mu);
  std::vector<MemoryOp> ops = ReadLog(r);
  ops.push_back(op);
  // The oldest entries stand at the front: of 61, the first one goes.
  if (ops.size() > kKeep) ops.erase(ops.begin(), ops.end() - kKeep);
  if (auto bytes = base::GoJSON(base::RecordValue(ops))) {
    (void)base::WriteFileAtomic(activityPath(r), *bytes, 0644);
  }
  return op;
}

std::vector<MemoryOp> MemoryActivity(repo::Repo& r) {
  std::vector<MemoryOp> ops = ReadLog(r);
  std::reverse(ops.begin(), ops.end());
  return ops;
}

}  // namespace kestrune::lake
