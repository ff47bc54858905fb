#pragma once
// The log of recent memory operations, "memory-activity.json" in the store
// folder: the newest 60, oldest first in the file.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// One memory operation as recorded.
struct MemoryOp {
  std::int64_t Ms = 0;  // ms since the Unix epoch, set when recorded
  std::string Op{};
  std::string Agent{};
  std::string Collection{};
  std::string Text{};  // cut to 120 bytes and "…" when recorded
  int Tokens = 0;
  std::int64_t TookMs = 0;
  int Results = 0;
  std::string Via{};
  std::string AnsweredBy{};
  std::string Node{};  // this node's name when left empty
};
// Keys in field order; all but ms and op left out when empty or 0.
void to_json(nlohmann::ordered_json& j, const MemoryOp& op);

// Stamps the record (time, node, cut text), appends it to the log under a
// process-wide lock and hands it back. A log that cannot be written is
// passed over.
MemoryOp RecordMemoryOp(repo::Repo& r, MemoryOp op);
// The recorded operations, newest first; none when the log is missing or
// unreadable.
std::vector<MemoryOp> MemoryActivity(repo::Repo& r);

}  // namespace kestrune::lake
