/*
 * Appends document rows to a collection as Parquet members and builds the table entry that lists
 * them. appendDelta hands rows to a member batcher, or calls writeDeltaMember and passes the
 * result to a group committer. writeDeltaMember picks one of two writers from the collection's
 * manifest and policies, stores the file, and returns its hash, with schema and min/max statistics
 * for unencrypted members. buildDeltaEntry joins such results to the members, schema and
 * statistics of the current head. Reserved write times and commit counts live in the repo's State,
 * each behind its own mutex.
 */
#include "engine/lake/write/delta_internal.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/temp_path.h"
#include "base/utf8.h"
#include "engine/duckexec/pool.h"
#include "engine/keys/keys.h"
#include "engine/lake/write/autofold_internal.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/write/heads.h"
#include "engine/lake/write/heads_internal.h"
#include "engine/lake/write/memberbatch_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/schema_compat_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/ops/op_types.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Longest age at which buildDeltaEntry reuses a cached head. An unchanged head hash is not enough:
// after 250 ms the members are read again.
constexpr auto kHeadFresh = std::chrono::milliseconds(250);

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rounds to whole milliseconds before formatting, so 1.6 ms is shown as 2 ms.
std::string shortDuration(Clock::duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The library's write clock: the last time reserved per collection.
struct WriteClock {
  explicit WriteClock(State&) {}
  std::mutex mu;  // guards last
  std::map<std::string, std::int64_t, std::less<>> last;
};

// The library's commits per collection, for pruneTrailEvery.
struct PruneCounts {
  explicit PruneCounts(State&) {}
  std::mutex mu;  // guards count
  std::map<std::string, std::int64_t, std::less<>> count;
};

// One pool for the process, built on the first call. hardware_concurrency may return 0 when the
// count is unknown, and the floor of 4 covers that.
duckexec::Pool& writerPool() {
  static duckexec::Pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Null and false count as unset. Anything else counts as set, including 0, an empty string and an
// empty object.
bool isSet(const json& v) { return !v.is_null() && v != json(false); }

// How one collection's members are written.
struct MemberShape {
  // Field paths listed in the latest manifest. Each list adds its own kind of extra column in
  // writeByDuckDB.
  std::vector<std::string> indexes, ixText, ixArr, ixsText;
  bool fieldMerge = false;
  bool counters = false;
  std::string geo;
  std::string cluster;
  bool encrypted = false;
  // Filled by shapeOf only when encrypted is true, otherwise empty.
  std::string key;

  // True when the four base columns _id, _ts, _deleted and doc are enough. Any new option that
  // needs another column, a sort order or encryption must be tested here too, or writeDeltaMember
  // would send its rows to the plain writer, which ignores it.
  bool Plain() const {
    return !encrypted && indexes.empty() && ixText.empty() && ixArr.empty() && ixsText.empty() && !fieldMerge &&
           !counters && geo.empty() && cluster.empty();
  }
};

// Gathers the shape from two sources: index lists and encryption come from the latest manifest,
// while merge, counters, geo and cluster come from collection policies. A policy of an unexpected
// JSON type is treated as not set. The one failure reported here is a missing key for an encrypted
// collection, which stops the write before any file exists.
base::Result<MemberShape> shapeOf(repo::Repo& r, std::string_view collection) {
  MemberShape s;
  const auto raw = latestManifestRaw(r, collection);
  s.indexes = stringList(raw.get(), "indexes");
  s.ixText = stringList(raw.get(), "ixText");
  s.ixArr = stringList(raw.get(), "ixArr");
  s.ixsText = stringList(raw.get(), "ixsText");
  if (raw && raw->is_object()) {
    auto enc = raw->find("encrypted");
    s.encrypted = enc != raw->end() && isSet(*enc);
  }
  if (s.encrypted) {
    auto key = collKey(r, collection);
    if (!key) return std::unexpected(key.error());
    s.key = std::move(*key);
  }
  const json merge = collectionPolicy(r, collection, "merge");
  s.fieldMerge = merge.is_string() && merge.get<std::string>() == "field";
  const json counters = collectionPolicy(r, collection, "counters");
  // One string entry is enough to turn counters on; an empty array leaves them off.
  s.counters = counters.is_array() && std::any_of(counters.begin(), counters.end(),
                                                  [](const json& c) { return c.is_string(); });
  const json geo = collectionPolicy(r, collection, "geoIndex");
  if (geo.is_string()) s.geo = geo.get<std::string>();
  const json cluster = collectionPolicy(r, collection, "cluster");
  if (cluster.is_string()) s.cluster = cluster.get<std::string>();
  return s;
}

// Gives one line of newline-delimited JSON: dump escapes line breaks inside doc, so a row never
// spans two lines. Empty Fv and Cd are left out and read back as NULL. The replace handler swaps
// invalid UTF-8 for a replacement character, where the default handler would throw.
std::string rowJSON(const DeltaRow& row) {
  json j = {{"_id", row.ID}, {"_ts", row.Ts}, {"_deleted", row.Deleted}, {"doc", row.Doc}};
  if (!row.Fv.empty()) j["_fv"] = row.Fv;
  if (!row.Cd.empty()) j["_cd"] = row.Cd;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Stops at the first path that is refused; an empty list passes.
base::Result<void> checkPaths(const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (auto ok = checkFieldPath(f); !ok) return ok;
  }
  return base::Ok();
}

// The member written by DuckDB from the staged rows, with the columns the
// shape asks for.
base::Result<memberWrite> writeByDuckDB(repo::Repo& r, std::string_view collection, const MemberShape& s,
                                        const std::vector<DeltaRow>& rows, const base::TempPath& dir,
                                        const std::string& member) {
  std::string staged;
  for (const DeltaRow& row : rows) staged += rowJSON(row) + "\n";
  const std::string staging = dir.Join("delta.ndjson");
  if (auto w = base::WriteFile(staging, staged, 0644); !w) return std::unexpected(w.error());

  // These paths become part of the SQL text below, so they are checked before any column
  // expression is built from them. The geo and cluster paths get the same check in their own
  // branches.
  for (const auto* fields : {&s.indexes, &s.ixText, &s.ixArr, &s.ixsText}) {
    if (auto ok = checkPaths(*fields); !ok) return std::unexpected(ok.error());
  }
  std::string cols;
  if (s.fieldMerge) cols += ", _fv::VARCHAR AS _fv";
  if (s.counters) cols += ", _cd::VARCHAR AS _cd";
  cols += ixColsSQL(columnFields(s.indexes)) + ixtColsSQL(columnFields(s.ixText)) +
          ixaColsSQL(columnFields(s.ixArr)) + ixsTextSQL(s.ixsText);
  std::string order, options;
  // Geo takes precedence: with both policies set, rows are sorted by latitude and the cluster
  // field is not used. Index 1 is read as latitude and index 0 as longitude, the GeoJSON order.
  // Sorting keeps nearby values in the same row groups, so their min/max ranges stay narrow.
  if (!s.geo.empty()) {
    if (auto ok = checkFieldPath(s.geo); !ok) return std::unexpected(ok.error());
    cols += ", " + coordExpr(s.geo, 1) + " AS geolat, " + coordExpr(s.geo, 0) + " AS geolng";
    order = " ORDER BY geolat NULLS LAST";
  } else if (!s.cluster.empty()) {
    if (auto ok = checkFieldPath(s.cluster); !ok) return std::unexpected(ok.error());
    order = " ORDER BY " + clusterOrderExpr(r, collection, s.cluster);
    options = ", ROW_GROUP_SIZE 100000";
  }
  if (s.encrypted) options += fmt::format(", ENCRYPTION_CONFIG {{footer_key: '{}'}}", kFooterKey);
  // Explicit column types: inferring them would rewrite ids that look like
  // dates, times or UUIDs, and an empty staging file would not bind.
  const std::string source =
      "read_json(" + SqlLiteral(staging) +
      ", format = 'newline_delimited', columns = {_id: 'VARCHAR', _ts: 'BIGINT', _deleted: 'BOOLEAN', doc: "
      "'VARCHAR', _fv: 'VARCHAR', _cd: 'VARCHAR'})";
  const std::string copy =
      "COPY (SELECT _id::VARCHAR AS _id, _ts::BIGINT AS _ts, _deleted::BOOLEAN AS _deleted, doc::VARCHAR AS doc" +
      cols + " FROM " + source + order + ") TO " + SqlLiteral(member) + " (FORMAT parquet" + options + ")";

  memberWrite w;
  if (s.encrypted) {
    const std::vector<std::string> setup = {
        fmt::format("PRAGMA add_parquet_key('{}', {});", kFooterKey, SqlKeyLiteral(s.key))};
    auto out = runDuckTimed(DuckdbBinary(), setup, copy, false, std::chrono::seconds(0));
    if (!out) return std::unexpected(out.error());
    // The result carries no schema or statistics for an encrypted member. buildDeltaEntry matches
    // this by returning before its schema and statistics steps.
    return w;
  }
  auto meta = copyWithFooterMeta(DuckdbBinary(), copy, member);
  if (!meta) return std::unexpected(meta.error());
  w.schema = std::move(meta->schema);
  w.num = std::move(meta->num);
  w.str = std::move(meta->str);
  return w;
}

// Widens [min, max] of column in stats by v.
template <class Stats, class T>
void widen(Stats& stats, const std::string& column, const T& v) {
  auto [it, fresh] = stats.try_emplace(column, std::vector<T>{v, v});
  if (fresh) return;
  it->second[0] = std::min(it->second[0], v);
  it->second[1] = std::max(it->second[1], v);
}

}  // namespace

// Takes a count of bytes, not of digits: n = 8 gives 16 hex characters.
base::Result<std::string> randHex(std::size_t n) {
  auto bytes = keys::RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return util::ToHex(*bytes);
}

// Reserves span consecutive milliseconds and returns the first; a span below 1 counts as 1. Ranges
// of one collection never overlap within the same State, even if the system clock stands still or
// steps back. With the clock at 1000 and span 3 the call returns 1000 and stores 1002, so a second
// call in that millisecond returns 1003.
std::int64_t takeWriteTime(repo::Repo& r, std::string_view collection, std::int64_t span) {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto st = StateOf(r);
  auto& clock = st->Part<WriteClock>();
  std::lock_guard lk(clock.mu);
  // Starting at now - 1 makes last + 1 equal now, so a first call returns the current time itself.
  auto [it, fresh] = clock.last.try_emplace(CollectionName(collection), now - 1);
  const std::int64_t t = std::max(now, it->second + 1);
  it->second = t + std::max<std::int64_t>(span, 1) - 1;
  return t;
}

// Returns the end of the last reserved range, not its start, and 0 when nothing was reserved. It
// adds no entry for an unknown collection.
std::int64_t lastWriteTime(repo::Repo& r, std::string_view collection) {
  auto st = StateOf(r);
  auto& clock = st->Part<WriteClock>();
  std::lock_guard lk(clock.mu);
  auto it = clock.last.find(CollectionName(collection));
  return it == clock.last.end() ? 0 : it->second;
}

// Writes the plain shape through a pooled in-process connection, with no staging file. It stores
// only the four base columns; Fv and Cd are dropped, so callers must use it for plain shapes only.
base::Result<memberWrite> writeDeltaParquetGo(const std::vector<DeltaRow>& rows, const std::string& path) {
  auto lease = writerPool().Borrow();
  if (!lease) return std::unexpected(lease.error());
  duckexec::DB& db = **lease;
  // After a failure delta_rows may still exist on the connection. Discarding the lease keeps that
  // connection from being reused, where the next CREATE would fail on the leftover table.
  auto fail = [&lease](base::Error e) -> base::Result<memberWrite> {
    lease->Discard();
    return std::unexpected(std::move(e));
  };
  if (auto ok = db.Exec({"CREATE TEMP TABLE delta_rows (_id VARCHAR NOT NULL, _ts BIGINT NOT NULL, "
                         "_deleted BOOLEAN NOT NULL, doc VARCHAR NOT NULL)"});
      !ok) {
    return fail(ok.error());
  }
  auto filled = db.Append("delta_rows", [&rows](duckexec::Appender& a) -> base::Result<void> {
    for (const DeltaRow& row : rows) {
      if (auto ok = a.Varchar(row.ID); !ok) return ok;
      if (auto ok = a.BigInt(row.Ts); !ok) return ok;
      if (auto ok = a.Boolean(row.Deleted); !ok) return ok;
      if (auto ok = a.Varchar(row.Doc); !ok) return ok;
      if (auto ok = a.EndRow(); !ok) return ok;
    }
    return base::Ok();
  });
  if (!filled) return fail(filled.error());
  if (auto ok = db.Exec({"COPY delta_rows TO " + SqlLiteral(path) + " (FORMAT parquet, COMPRESSION snappy)",
                         "DROP TABLE delta_rows"});
      !ok) {
    return fail(ok.error());
  }

  // Schema and ranges are built from the rows in memory, without reading the file back.
  // Millisecond times are far below 2^53, so the double holds them exactly. With no rows both
  // statistics maps stay empty.
  memberWrite w;
  w.schema = {{"_id", "VARCHAR"}, {"_ts", "BIGINT"}, {"_deleted", "BOOLEAN"}, {"doc", "VARCHAR"}};
  for (const DeltaRow& row : rows) {
    widen(w.num, "_ts", static_cast<double>(row.Ts));
    widen(w.str, "_id", row.ID);
    widen(w.str, "doc", row.Doc);
  }
  return w;
}

base::Result<memberWrite> writeDeltaMember(repo::Repo& r, std::string_view collection,
                                           const std::vector<DeltaRow>& rows_in) {
  const auto start = Clock::now();
  if (base::TrimSpace(collection).empty()) return base::Errorf("collection name is empty");
  auto shape = shapeOf(r, collection);
  if (!shape) return std::unexpected(shape.error());
  // Works on a copy because the input is const. An empty Fv or Cd becomes an empty object, so the
  // column holds {} and not NULL under that policy.
  std::vector<DeltaRow> rows = rows_in;
  for (DeltaRow& row : rows) {
    if (shape->fieldMerge && row.Fv.empty()) row.Fv = "{}";
    if (shape->counters && row.Cd.empty()) row.Cd = "{}";
  }
  // A folder of its own, removed with everything in it when the write ends.
  auto dir = base::TempPath::MakeDir("lirso-doc-");
  if (!dir) return base::Wrapf(dir.error(), "temp dir");
  const std::string name = CollectionName(collection) + ".delta.parquet";
  const std::string member = dir->Join(name);
  auto w = shape->Plain() ? writeDeltaParquetGo(rows, member) : writeByDuckDB(r, collection, *shape, rows, *dir, member);
  if (!w) return w;
  const auto written = Clock::now();

  const DeltaSettings set = deltaSettings(r);
  // When folding, the file is imported now and its add operation travels in memberSub, which
  // buildDeltaEntry places in PreSubs. Otherwise addFileInner adds the file at once and memberSub
  // stays unset. Both must finish before dir goes out of scope, since that deletes the member
  // file.
  if (set.FoldMemberAdd) {
    auto imported = r.Files().ImportFile(member, name);
    if (!imported) return std::unexpected(imported.error());
    w->added = imported->Hash;
    w->memberSub = json{{"type", ops::kFileAdd}, {"body", imported->Body()}};
  } else {
    auto added = r.Files().addFileInner(member, name, "", {}, {});
    if (!added) return std::unexpected(added.error());
    w->added = added->Hash;
  }
  if (set.PipeTrace) {
    r.Log()("trace: writeDeltaMember {}: policies+write {}, addfile {}", collection,
               shortDuration(written - start), shortDuration(Clock::now() - written));
  }
  return w;
}

// Builds one entry covering the head's members plus all given writes. The caller may pass a cached
// head, which is reused or refreshed in place; with nullptr the head is read on every call.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view collection,
                                               const std::vector<memberWrite>& writes, deltaHead* cached) {
  const std::string name = CollectionName(collection);
  auto resolved = r.Catalog().ResolveRef(name);
  const std::string current = resolved ? *resolved : std::string();

  deltaHead fresh;
  // Reuse needs a cached head that is not empty, equals the current one and is younger than
  // kHeadFresh. A collection without a head is therefore read each time.
  const bool reuse = cached != nullptr && !cached->head.empty() && cached->head == current &&
                     Clock::now() - cached->at < kHeadFresh;
  if (!reuse) {
    // A version that left out a head it cannot read would hide that head's documents from every later read here.
    auto cm = readableMembers(r, name, false);
    if (!cm) return std::unexpected(cm.error());
    fresh.head = current;
    fresh.at = Clock::now();
    if (*cm) fresh.cm = std::move(**cm);
    if (!fresh.cm.LatestHash.empty()) {
      fresh.raw = manifestRawOf(r, collection, fresh.cm.LatestHash);
      // The raw manifest serves as the head's only if its hash is the current one. Otherwise the
      // manifest is parsed from the current head's own blob below, and stays unset if that cannot
      // be read.
      if (fresh.raw && fresh.cm.LatestHash == current) fresh.man = manifestFrom(*fresh.raw);
    }
    if (!fresh.man && !current.empty()) {
      if (auto bytes = r.ReadBlob(current)) fresh.man = ParseManifest(*bytes);
    }
    if (cached != nullptr) *cached = std::move(fresh);
  }
  // When a cache was given, fresh has been moved into it, so everything below must read through h
  // and not through fresh.
  const deltaHead& h = cached != nullptr ? *cached : fresh;

  const json* raw = h.raw.get();
  repo::TableEntry e;
  e.Name = name;
  e.Indexes = stringList(raw, "indexes");
  e.IxText = stringList(raw, "ixText");
  e.TextIndex = stringList(raw, "textIndex");
  std::vector<std::string> members = h.cm.Members;
  for (const memberWrite& w : writes) members.push_back(w.added);
  e.Compacted = false;
  if (raw != nullptr) e.Extra = extrasFrom(*raw);
  for (const memberWrite& w : writes) {
    if (w.memberSub) e.PreSubs.push_back(*w.memberSub);
  }
  // Base is the head resolved at the start, before the members were read, and so names the version
  // this entry builds on.
  e.Guard = true;
  e.Base = current;

  if (raw != nullptr) {
    // Encrypted collections stop here, with members but no schema or statistics. The raw setting
    // is copied over so that the new entry stays encrypted.
    if (auto enc = raw->find("encrypted"); enc != raw->end() && isSet(*enc)) {
      e.Encrypted = *enc;
      e.Members = std::move(members);
      return e;
    }
  }

  // The head's schema is the reference if it has one, and every write is compared with it.
  // Otherwise the first write sets the schema and comparison starts at index 1. With neither, the
  // schema is left unset.
  const bool headSchema = h.man && !h.man->Schema.empty();
  if (headSchema || !writes.empty()) {
    const std::vector<repo::SchemaCol>& schema = headSchema ? h.man->Schema : writes.front().schema;
    for (std::size_t i = headSchema ? 0 : 1; i < writes.size(); ++i) {
      if (auto ok = schemaCompatible(schema, writes[i].schema); !ok) return base::Wrapf(ok.error(), "schema mismatch");
    }
    e.Schema = schema;
  }

  repo::NumStats num;
  repo::TextStats str;
  if (h.man) {
    // Only statistics of members still in the list are carried over. If the head has ranges for a,
    // b and c but the list is now a and c, those of b are dropped.
    const std::set<std::string, std::less<>> listed(members.begin(), members.end());
    for (const auto& [m, cols] : h.man->Stats) {
      if (listed.contains(m)) num[m] = cols;
    }
    for (const auto& [m, cols] : h.man->StrStats) {
      if (listed.contains(m)) str[m] = cols;
    }
  }
  for (const memberWrite& w : writes) {
    if (!w.num.empty()) num[w.added] = w.num;
    if (!w.str.empty()) str[w.added] = w.str;
  }
  if (!num.empty()) e.Stats = std::move(num);
  if (!str.empty()) e.StrStats = std::move(str);
  e.Members = std::move(members);
  return e;
}

// Writes a single member and returns its entry without committing it. The file has already been
// imported or added by then, and the head is read afresh.
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view collection,
                                            const std::vector<DeltaRow>& rows) {
  auto w = writeDeltaMember(r, collection, rows);
  if (!w) return std::unexpected(w.error());
  return buildDeltaEntry(r, collection, {std::move(*w)}, nullptr);
}

base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view collection,
                                            const std::vector<DeltaRow>& rows) {
  const DeltaSettings s = deltaSettings(r);
  const auto start = Clock::now();
  base::Result<repo::TableResult> res;
  // Batching passes the rows on unwritten; the other path writes the member first and groups only
  // the commit.
  if (s.MemberBatch) {
    res = memberBatcherFor(r, collection)->put(r, collection, rows);
    if (s.PutPhases) r.Log()("put-phases batched-put={:.2f} ms", msSince(start));
  } else {
    auto w = writeDeltaMember(r, collection, rows);
    if (!w) return std::unexpected(w.error());
    const auto written = Clock::now();
    res = groupCommitter(r, collection)->commit(r, collection, *w);
    if (s.PutPhases) {
      r.Log()("put-phases prepare={:.2f} commit={:.2f} ms",
                 std::chrono::duration<double, std::milli>(written - start).count(), msSince(written));
    }
  }
  // Only a successful append counts towards pruning, which runs on every 32nd one.
  if (res) pruneTrailEvery(r, collection, 32);
  return res;
}

void pruneTrailEvery(repo::Repo& r, std::string_view collection, std::int64_t n) {
  // Also keeps the modulo below from dividing by zero.
  if (n <= 0) return;
  {
    auto st = StateOf(r);
    auto& counts = st->Part<PruneCounts>();
    std::lock_guard lk(counts.mu);
    auto [it, fresh] = counts.count.try_emplace(std::string(collection), 0);
    // The count grows before the test, so with n = 32 calls 32, 64 and so on go ahead. Under the
    // lock each call sees its own number, so concurrent commits do not prune for the same count.
    // The block ends before pruning starts, which keeps other collections from waiting on it.
    if (++it->second % n != 0) return;
  }
  const auto start = Clock::now();
  PruneCollectionAncestors(r, collection);
  if (deltaSettings(r).PutPhases) r.Log()("put-phases prune={:.2f} ms", msSince(start));
}

}  // namespace kestrune::lake
