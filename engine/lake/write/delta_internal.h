#pragma once
// Delta members: one Parquet file of document versions per write, appended to
// a collection by a new manifest that lists every earlier member and the new
// ones. Every writer of document rows (puts, raw puts, deletes, updates) goes
// through appendDelta, so they share one write clock, one group commit per
// collection and one commit coalescer per library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// A phase's length in milliseconds, for the put-phase log lines.
inline double phaseMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// n bytes of the system's secure random source as 2n lower-case hex digits.
base::Result<std::string> randHex(std::size_t n);


// One stored document version; as JSON (keys _id, _ts, _deleted, doc, and
// _fv and _cd when not empty) also a line of the staging file.
struct DeltaRow {
  std::string ID{};
  std::int64_t Ts = 0;  // ms since the Unix epoch
  bool Deleted = false;
  std::string Doc{};  // compact JSON
  std::string Fv{};   // field versions of a field-merge collection
  std::string Cd{};   // counter deltas of a counter collection
};

// One member written and imported, not yet committed.
struct memberWrite {
  std::string added;                       // the member's blob hash
  std::optional<nlohmann::json> memberSub;  // its file_add txn element, when it travels with the commit
  std::vector<repo::SchemaCol> schema;
  std::map<std::string, std::vector<double>> num;       // column → [min, max]
  std::map<std::string, std::vector<std::string>> str;  // column → [min, max]
};

// The head a group commit committed last, for the next entry to build on.
struct deltaHead {
  std::string head{};  // manifest hash
  std::chrono::steady_clock::time_point at{};
  CollMembers cm{};
  std::shared_ptr<const nlohmann::json> raw{};
  std::optional<Manifest> man{};
};

// The write time of a batch for the collection: max(now in ms, the last
// taken + 1), with span times from it on reserved (per library and
// collection), so that versions of one _id never tie.
std::int64_t takeWriteTime(repo::Repo& r, std::string_view collection, std::int64_t span = 1);
// The last time takeWriteTime has reserved for the collection; 0 before any.
std::int64_t lastWriteTime(repo::Repo& r, std::string_view collection);

// Writes the rows as one member and commits it through the collection's
// group commit; every 32nd success prunes the collection's trail.
base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view collection,
                                            const std::vector<DeltaRow>& rows);
// Writes and imports one member without committing it.
base::Result<memberWrite> writeDeltaMember(repo::Repo& r, std::string_view collection,
                                           const std::vector<DeltaRow>& rows);
// The guarded entry that appends the writes' members to the collection's
// head; cached, when given and its head is current and under 250 ms old,
// spares reading the collection, else it is refreshed.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view collection,
                                               const std::vector<memberWrite>& writes, deltaHead* cached);
// writeDeltaMember, then buildDeltaEntry without a cached head.
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view collection,
                                            const std::vector<DeltaRow>& rows);
// Counts the library's commits per collection and prunes the collection's
// superseded ancestors on every n-th.
void pruneTrailEvery(repo::Repo& r, std::string_view collection, std::int64_t n);

// The plain member: the four base columns, Snappy, with its schema and
// statistics computed from the rows.
base::Result<memberWrite> writeDeltaParquetGo(const std::vector<DeltaRow>& rows, const std::string& path);

}  // namespace kestrune::lake
