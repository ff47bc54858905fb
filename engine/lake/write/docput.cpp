/*
 * Turns a batch of JSON documents into delta rows and commits them as one member. DocPutTS runs
 * the policy checks, then makes two passes: the first fixes ids and counts repeats, which tells
 * how many write times to reserve, and the second builds the rows. After appendDelta succeeds,
 * hotFillCommitted offers the new documents to the hot entries, or evicts their ids if a later
 * write has started.
 */
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docput_internal.h"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;


// The number 5 becomes the text 5, while a missing or null _id gets 12 random bytes, which is 24
// hex digits.
base::Result<std::string> idOf(const json& doc) {
  auto it = doc.find("_id");
  if (it != doc.end() && !it->is_null()) return jsString(*it);
  return randHex(12);
}

}  // namespace

base::Result<DocPutResult> DocPutTS(repo::Repo& r, std::string_view collection, const json& docs) {
  const auto start = Clock::now();
  if (!docs.is_array()) return base::Errorf("documents must be a JSON list of objects");
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  if (auto ok = assertWritable(r, collection); !ok) return std::unexpected(ok.error());
  if (const auto unique = policyStrings(r, collection, "unique"); !unique.empty()) {
    if (auto ok = enforceUnique(r, collection, docs, unique); !ok) return std::unexpected(ok.error());
  }
  const bool fieldMerge = policyString(r, collection, "merge") == "field";
  const std::vector<std::string> counters = policyStrings(r, collection, "counters");
  const auto preflight = Clock::now();

  DocPutResult out;
  std::map<std::string, std::int64_t> seen;  // id → versions before this one
  std::vector<std::int64_t> offset;
  std::int64_t span = 1;
  // For the ids d, e, d, d the offsets are 0, 0, 1, 2 and span ends at 3, so the batch reserves Ts
  // to Ts + 2. All ids must be known before the time is taken, or a repeat could run into the next
  // writer's time.
  for (const json& doc : docs) {
    if (!doc.is_object()) return base::Errorf("documents must be a JSON list of objects");
    auto id = idOf(doc);
    if (!id) return std::unexpected(id.error());
    const std::int64_t k = seen[*id]++;
    span = std::max(span, k + 1);
    offset.push_back(k);
    out.IDs.push_back(std::move(*id));
  }
  out.Ts = takeWriteTime(r, collection, span);

  std::vector<DeltaRow> rows;
  rows.reserve(out.IDs.size());
  for (std::size_t i = 0; i < out.IDs.size(); ++i) {
    json copy = docs[i];
    // Overwrites the caller's _id with its text form, so that the document and the _id column
    // agree.
    copy["_id"] = out.IDs[i];
    DeltaRow row{.ID = out.IDs[i], .Ts = out.Ts + offset[i]};
    if (!counters.empty()) {
      json delta = json::object();
      // Counter values move from the document into the delta and are not kept in both. An absent
      // field is skipped, but one that is present and not a finite number, null included, fails
      // the whole batch before anything is written.
      for (const std::string& f : counters) {
        auto it = copy.find(f);
        if (it == copy.end()) continue;
        if (!it->is_number() || !std::isfinite(it->get<double>())) {
          return base::Errorf("counter field {} needs a finite numeric value", base::Quote(f));
        }
        delta[f] = *it;
        copy.erase(it);
      }
      // Only a delta that counts something gets the random ~n tag; a document without counter
      // fields stores a plain {}.
      if (!delta.empty()) {
        auto nonce = randHex(6);
        if (!nonce) return std::unexpected(nonce.error());
        delta["~n"] = *nonce;
      }
      auto cd = base::GoJSON(delta);
      if (!cd) return std::unexpected(cd.error());
      row.Cd = std::move(*cd);
    }
    auto text = base::GoJSON(copy);
    if (!text) return std::unexpected(text.error());
    row.Doc = std::move(*text);
    if (fieldMerge) {
      json fv = json::object();
      // Stamps the top-level keys only, with the row's own time, so a repeated _id has later field
      // versions too. Counter fields were erased above and get none.
      for (const auto& [key, value] : copy.items()) fv[key] = row.Ts;
      auto text = base::GoJSON(fv);
      if (!text) return std::unexpected(text.error());
      row.Fv = std::move(*text);
    }
    rows.push_back(std::move(row));
  }
  if (deltaSettings(r).PutPhases) {
    r.Log()("put-phases preflight={:.2f} build={:.2f} ms", phaseMs(preflight - start),
            phaseMs(Clock::now() - preflight));
  }

  const auto built = Clock::now();
  auto res = appendDelta(r, collection, rows);
  if (!res) return std::unexpected(res.error());
  const auto appended = Clock::now();
  std::vector<hotPair> filled;
  filled.reserve(rows.size());
  // The rows can be emptied here because the append is done; the ids returned to the caller are
  // separate copies in out.IDs.
  for (DeltaRow& row : rows) filled.emplace_back(std::move(row.ID), std::move(row.Doc));
  hotFillCommitted(r, collection, *res, out.Ts + span - 1, filled);
  if (deltaSettings(r).PutPhases) {
    r.Log()("put-phases append={:.2f} hot={:.2f} ms", phaseMs(appended - built), phaseMs(Clock::now() - appended));
  }
  return out;
}

base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view collection, const json& docs) {
  auto res = DocPutTS(r, collection, docs);
  if (!res) return std::unexpected(res.error());
  return std::move(res->IDs);
}

void hotFillCommitted(repo::Repo& r, std::string_view collection, const repo::TableResult& committed,
                      std::int64_t lastTs, const std::vector<hotPair>& pairs) {
  if (pairs.empty() || !hotEligible(r, collection)) return;
  // The signature ties the entries to the member set of this commit. If the put's times end at
  // 102, a last time of 102 means nobody came after and the pairs are filled; 103 means another
  // writer has taken a time, perhaps for the same ids, so they are evicted even if that write has
  // not landed.
  const std::string sig = committedSig(r, committed);
  // A write that took a later time may have put a newer version of these
  // ids into the same member set.
  if (lastWriteTime(r, collection) > lastTs) {
    std::vector<std::string> ids;
    ids.reserve(pairs.size());
    for (const hotPair& p : pairs) ids.push_back(p.first);
    hotEvict(r, collection, ids, sig);
    return;
  }
  hotFill(r, collection, pairs, sig);
}

}  // namespace kestrune::lake
