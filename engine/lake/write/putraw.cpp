/*
 * Stores JSON text lines as document versions without building them into JSON values. Policies and
 * markers are checked first, then each line is compacted and its id found, and only when the whole
 * batch is usable is a write time taken and the rows appended. The committed rows are then handed
 * to the hot fill. Rows carry a relative time until the batch's write time is known, and they are
 * emptied by the last step, so the order of these stages matters.
 */
#include "engine/lake/write/putraw_internal.h"

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/jsonkey/jsonkey.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/docput_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space between tokens dropped; strings copied byte for byte.
void compactInto(std::string& buf, std::string_view text) {
  buf.clear();
  buf.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      // The string goes over in one piece with its quotes, so blanks inside it never reach the
      // white space test below.
      const std::size_t end = base::JSONStringEnd(text, i);
      buf.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!space(text[i])) buf.push_back(text[i]);
      ++i;
    }
  }
}

}  // namespace

rawLine rawDocLine(std::string& buf, std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  if (t.size() < 2 || t[0] != '{') return {};
  compactInto(buf, t);
  if (!nlohmann::json::accept(buf)) return {};
  const jsonkey::Occurrences ids = jsonkey::TopLevelValue(buf, "_id");
  // Only top-level keys count: {"o":{"_id":1}} has none and gets a fresh id.
  if (ids.Count == 0) {
    auto id = randHex(12);
    if (!id) return {};
    rawLine out{.doc = "{\"_id\":" + base::GoJSONString(*id), .id = *id, .usable = true};
    // A buffer longer than "{}" has members and needs the comma; the append then skips its opening
    // brace. {"a":1} gives {"_id":"…","a":1}, and {} gives {"_id":"…"}.
    if (buf.size() > 2) out.doc += ",";
    out.doc.append(buf, 1);
    return out;
  }
  auto id = jsonkey::StringValue(buf, "_id");
  if (ids.Count != 1 || !id) return {};
  return {.doc = buf, .id = std::move(*id), .usable = true};
}

base::Result<DocPutResult> DocPutRawTS(repo::Repo& r, std::string_view collection,
                                       const std::vector<std::string>& lines) {
  const auto start = Clock::now();
  const bool phases = deltaSettings(r).PutPhases;
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  if (auto ok = assertWritable(r, collection); !ok) return std::unexpected(ok.error());
  if (!policyStrings(r, collection, "unique").empty() || policyString(r, collection, "merge") == "field" ||
      !policyStrings(r, collection, "counters").empty()) {
    return base::Errorf("{}", kNeedsMapPath);
  }
  if (phases) r.Log()("put-phases raw-preflight={:.2f} ms", msSince(start));

  const auto build = Clock::now();
  std::string buf;
  std::vector<DeltaRow> rows;
  rows.reserve(lines.size());
  std::map<std::string, std::int64_t> seen;  // id → versions before this one
  std::int64_t span = 1;
  for (const std::string& line : lines) {
    rawLine l = rawDocLine(buf, line);
    if (!l.usable) return base::Errorf("{}", kNeedsMapPath);
    // Takes the count before raising it: ids k, k, x get 0, 1, 0, and span ends at 2.
    const std::int64_t k = seen[l.id]++;
    span = std::max(span, k + 1);
    rows.push_back(DeltaRow{.ID = std::move(l.id), .Ts = k, .Doc = std::move(l.doc)});
  }
  DocPutResult out;
  // Asked for after the loop, so a refused line uses up no write time. With 100 as the result, the
  // offsets 0, 1, 0 become 100, 101, 100.
  out.Ts = takeWriteTime(r, collection, span);
  for (DeltaRow& row : rows) {
    row.Ts += out.Ts;
    out.IDs.push_back(row.ID);
  }
  const double built = msSince(build);

  const auto append = Clock::now();
  auto res = appendDelta(r, collection, rows);
  if (!res) return std::unexpected(res.error());
  const double appended = msSince(append);

  const auto fill = Clock::now();
  std::vector<hotPair> filled;
  filled.reserve(rows.size());
  // Moves the text out of the rows, so it has to follow appendDelta; the ids for the caller were
  // copied earlier.
  for (DeltaRow& row : rows) filled.emplace_back(std::move(row.ID), std::move(row.Doc));
  // The time passed is the highest in the batch, 101 in the example above.
  hotFillCommitted(r, collection, *res, out.Ts + span - 1, filled);
  if (phases) {
    r.Log()("put-phases raw-build={:.2f} append={:.2f} hotfill={:.2f} ms", built, appended, msSince(fill));
  }
  return out;
}

}  // namespace kestrune::lake
