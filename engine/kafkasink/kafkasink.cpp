/*
 * Turns a batch of offset-numbered records into one commit that holds both the new data and the
 * next offset to expect per partition. A JSON body is decoded into a request; ingesting it loads
 * the group's stored offsets, plans which records are new, prepares a table or collection entry
 * plus an offsets entry, and commits the two together. The table path goes through an NDJSON spool
 * file and a DuckDB COPY to Parquet, while the collection path hands documents over directly.
 * Planning depends on freshly loaded offsets, so a commit refused for a stale base repeats the
 * whole sequence, and one process-wide mutex covers all attempts.
 */
#include "engine/kafkasink/kafkasink.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <spanstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/json_body.h"
#include "base/temp_path.h"
#include "base/unique_file.h"
#include "base/utf8.h"
#include "engine/kafkasink/kafkasink_internal.h"
#include "engine/lake/tables/append.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/write/prepare.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::kafkasink {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Counts retries after the first try, so a batch attempts at most six commits.
constexpr int kStaleRetries = 5;

// ---- The request body ----

base::Result<std::string> stringField(const json& obj, std::string_view key) {
  // Absent, null and "" all come back as an empty string, so a caller that needs a value must test
  // for empty itself, as ingestWith does for group, topic and target.
  const json* v = base::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Errorf("{} is not a string", key);
  return v->get<std::string>();
}

// An exact integer of T's width; a fraction, an exponent or a value past the
// width fails rather than being rounded.
template <typename T>
base::Result<T> intField(const json& obj, std::string_view key) {
  // Absent and null both give 0, which makes a record without an offset a record at offset 0.
  const json* v = base::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return T{0};
  // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true for
  // those too, so the two kinds are split here and each is compared in its own signedness. For a
  // 32-bit field, 3000000000 takes the unsigned branch, exceeds 2147483647 and falls through to
  // the error.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const auto n = v->get<std::int64_t>();
    if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  }
  return base::Errorf("{} is not a {}-bit integer: {}", key, sizeof(T) * 8, v->dump());
}

// The first bad field fails the record, and with it the whole request. Doc stays unset when it is
// absent or null, which the two write modes treat differently from an empty object.
base::Result<IngestRecord> decodeRecord(const json& v) {
  if (!v.is_object()) return base::Errorf("a record is not an object");
  IngestRecord rec;
  auto p = intField<std::int32_t>(v, "partition");
  if (!p) return std::unexpected(p.error());
  auto o = intField<std::int64_t>(v, "offset");
  if (!o) return std::unexpected(o.error());
  auto t = intField<std::int64_t>(v, "timestamp");
  if (!t) return std::unexpected(t.error());
  rec.Partition = *p;
  rec.Offset = *o;
  rec.Timestamp = *t;
  if (const json* d = base::FindFold(v, "doc"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return base::Errorf("doc is not an object");
    rec.Doc = *d;
  }
  return rec;
}

// ---- Stored offsets ----

std::string offsetKey(std::string_view group, std::string_view topic, std::int32_t partition) {
  // This text is both the _id of a stored offsets document and the key of the map LoadOffsets
  // returns. LoadOffsets takes it apart again, so the two must change together.
  return fmt::format("{}:{}:{}", group, topic, partition);
}

template <typename T>
std::optional<T> parseDecimal(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character it can't use, so the end check is what refuses "12x".
  // A leading "+" or space fails as well, and "3000000000" read as 32 bits reports out of range; a
  // leading "-" is accepted.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A number truncated, or a string of base-10 digits; nothing else.
std::optional<std::int64_t> numField(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // The bound lies just under 2^63, about 9.223e18, because casting a double outside the
    // integer's range is undefined. 7.9 has already become 7 by this point.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // prepareOffsets writes next as text, so this is the branch its own documents take.
  if (it->is_string()) return parseDecimal<std::int64_t>(it->get<std::string>());
  return std::nullopt;
}

// Tells a missing offsets collection from a real failure by the wording of the error, case
// included. Other errors must reach the caller: treating them as "no offsets" would make planBatch
// start each partition at 0 and take ingested records as new.
bool noOffsetsYet(const base::Error& e) {
  const std::string t = e.Text();
  return t.find("does not exist") != std::string::npos || t.find("no such") != std::string::npos ||
         t.find("not found") != std::string::npos;
}

// ---- One batch's plan ----

struct Plan {
  // Points into the request's Records, so the request must outlive the plan and its vector must
  // not change meanwhile.
  std::vector<const IngestRecord*> kept;
  std::int64_t skipped = 0;
  std::map<std::int32_t, std::int64_t> stored;   // this topic's stored next offsets
  std::map<std::int32_t, std::int64_t> touched;  // the batch's next offsets
};

// Splits the batch into new and skipped records. With 5 stored for a partition and offsets 3, 5,
// 5, 7 arriving, 3 is below the stored value and the second 5 is a repeat, so two are skipped, 5
// and 7 are kept, and the partition's touched value becomes 8.
Plan planBatch(const IngestRequest& req, const std::map<std::string, PartitionOffset>& offsets) {
  Plan p;
  for (const auto& [key, po] : offsets) {
    // The map covers every topic of the group; only this topic's partitions matter to the batch.
    if (po.Topic == req.Topic) p.stored[po.Partition] = po.Next;
  }
  std::set<std::pair<std::int32_t, std::int64_t>> seen;
  for (const IngestRecord& rec : req.Records) {
    auto s = p.stored.find(rec.Partition);
    // A partition with nothing stored starts at 0, so negative offsets are skipped. The comparison
    // uses the stored value, not the running one, so records may arrive in any order within a
    // batch: 7 followed by 5 keeps both.
    const std::int64_t next = s == p.stored.end() ? 0 : s->second;
    // A repeated offset within one batch would be written twice.
    if (rec.Offset < next || !seen.emplace(rec.Partition, rec.Offset).second) {
      ++p.skipped;
      continue;
    }
    p.kept.push_back(&rec);
    // A partition seen for the first time starts at 0 here. The + 1 can't overflow because
    // ingestWith has refused the largest offset beforehand.
    std::int64_t& n = p.touched[rec.Partition];
    n = std::max(n, rec.Offset + 1);
  }
  return p;
}

// Reports the offsets as they were loaded, for a batch that changes nothing.
std::vector<PartitionOffset> storedList(const IngestRequest& req, const Plan& p) {
  std::vector<PartitionOffset> out;
  for (const auto& [part, next] : p.stored) out.push_back({req.Topic, part, next});
  return out;
}

// Overlays the batch's next offsets on the stored ones, keeping untouched partitions. Stored {0:
// 5, 1: 9} with touched {0: 8, 2: 1} gives {0: 8, 1: 9, 2: 1}.
std::map<std::int32_t, std::int64_t> merged(const Plan& p) {
  std::map<std::int32_t, std::int64_t> m = p.stored;
  for (const auto& [part, next] : p.touched) m[part] = std::max(m[part], next);
  return m;
}

// ---- Writing ----

base::Result<repo::TableEntry> prepareDocsAt(repo::Repo& r, std::string_view collection, const std::vector<json>& docs,
                                             std::int64_t ts) {
  auto prepared = lake::PrepareDocs(r, collection, json(docs), ts);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->Entry);
}

// Builds the offsets entry that is committed beside the data. Only partitions with a kept record
// get a document; at() can't throw because merged holds every touched partition.
base::Result<repo::TableEntry> prepareOffsets(repo::Repo& r, const IngestRequest& req, const Plan& p) {
  const auto all = merged(p);
  std::vector<json> docs;
  for (const auto& [part, next] : p.touched) {
    (void)next;
    docs.push_back(json{{"_id", offsetKey(req.Group, req.Topic, part)},
                        {"group", req.Group},
                        {"topic", req.Topic},
                        {"partition", part},
                        {"next", std::to_string(all.at(part))}});
  }
  return prepareDocsAt(r, kOffsetsCollection, docs, nextIngestTs());
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct MetaCol {
  const char* name;
  const char* type;
};
// In the order the select list names them.
constexpr MetaCol kMeta[] = {{"_kafka_offset", "BIGINT"},
                             {"_kafka_partition", "BIGINT"},
                             {"_kafka_topic", "VARCHAR"},
                             {"_kafka_ts", "BIGINT"}};

// Type names are pasted into the COPY statement as they stand, whereas column names and paths go
// through quoting helpers, so each type must pass this check before any SQL is built.
base::Result<void> checkTypes(const std::vector<repo::SchemaCol>& cols) {
  for (const repo::SchemaCol& c : cols) {
    if (!plainTypeName(c.Type)) {
      return base::Errorf("column {} has type {}, which is not a plain DuckDB type name", base::Quote(c.Name),
                          base::Quote(c.Type));
    }
  }
  return base::Ok();
}

// present: the keys the rows of the NDJSON file carry, in lower case, as
// DuckDB binds names without regard to case.
base::Result<void> writeParquetTo(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                                  const std::string& table, const std::vector<repo::SchemaCol>& schema,
                                  const std::set<std::string>& present) {
  // A schema in the request takes precedence over the one the table already has. The types are
  // checked again below because those read from the table haven't passed the check in ingestWith.
  std::vector<repo::SchemaCol> cols = schema.empty() ? lake::TableSchema(r, table) : schema;
  if (auto ok = checkTypes(cols); !ok) return ok;
  // With no columns known from either source, DuckDB infers them all from the file.
  std::string list = "*";
  if (!cols.empty()) {
    std::stable_sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    std::vector<std::string> items;
    std::set<std::string> named;
    for (const repo::SchemaCol& c : cols) {
      const std::string id = lake::SqlIdent(c.Name);
      // DuckDB knows only the fields some row has: a column no row of this
      // batch carries would fail the whole batch, batch after batch.
      if (present.contains(base::ToLowerASCII(c.Name))) {
        // TRY_CAST yields NULL for a value that doesn't convert, so one bad value doesn't fail the
        // batch: "abc" in a BIGINT column is stored as NULL.
        items.push_back(fmt::format("TRY_CAST(j.{} AS {}) AS {}", id, c.Type, id));
      } else {
        items.push_back(fmt::format("CAST(NULL AS {}) AS {}", c.Type, id));
      }
      named.insert(c.Name);
    }
    for (const MetaCol& m : kMeta) {
      // A metadata column the schema names itself is already in the list; adding it again would
      // select it twice.
      if (named.contains(m.name)) continue;
      // Goes through the row's JSON form and a path instead of naming the column directly, and the
      // text found there is cast to the fixed type.
      items.push_back(fmt::format("TRY_CAST(json_extract_string(to_json(j), {}) AS {}) AS {}",
                                  lake::SqlLiteral(fmt::format("$.{}", m.name)), m.type, lake::SqlIdent(m.name)));
    }
    list = fmt::format("{}", fmt::join(items, ", "));
  }
  return lake::DuckRun(fmt::format(
      "COPY (SELECT {} FROM read_json_auto({}, format = 'newline_delimited') AS j) TO {} (FORMAT parquet, "
      "COMPRESSION SNAPPY)",
      list, lake::SqlLiteral(ndjson), lake::SqlLiteral(parquet)));
}

// Without an entry there is no data to commit, and ingestWith then commits the offsets alone.
struct DataEntry {
  std::optional<repo::TableEntry> entry;
  std::int64_t rows = 0;
};

// Spools the kept records as one JSON line each, converts that file to Parquet, and prepares the
// append. Nothing is visible in the table until ingestWith commits the returned entry.
base::Result<DataEntry> prepareIngestTable(repo::Repo& r, const IngestRequest& req, const Plan& p) {
  // The batch's records stay in the store's own folder, not the shared one.
  auto spool = r.SpoolDir();
  if (!spool) return std::unexpected(spool.error());
  std::string tmpl;
  const int fd = base::CreateUniqueFile(*spool + "/ingest-", ".ndjson", tmpl);
  if (fd < 0) return base::Errorf("creating the batch file: {}", std::strerror(errno));
  const base::TempPath ndjson(tmpl);
  // Taken once, so all records without a timestamp share the same batch time.
  const std::int64_t batchMs = nowMs();
  // Binary, or Windows' C library writes each "\n" as "\r\n".
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return base::Errorf("writing {}: {}", ndjson.Path(), std::strerror(errno));
  }
  bool failed = false;
  std::set<std::string> present;
  for (const IngestRecord* rec : p.kept) {
    // Works on a copy, since the request is const and a retry reads it again. A record without a
    // document still becomes a row, holding only the metadata fields.
    json d = rec->Doc.value_or(json::object());
    // A document's own _kafka_ field wins over the record's value, here and in the three lines
    // that follow.
    if (!d.contains("_kafka_topic")) d["_kafka_topic"] = req.Topic;
    if (!d.contains("_kafka_partition")) d["_kafka_partition"] = rec->Partition;
    if (!d.contains("_kafka_offset")) d["_kafka_offset"] = rec->Offset;
    if (!d.contains("_kafka_ts")) d["_kafka_ts"] = rec->Timestamp != 0 ? rec->Timestamp : batchMs;
    for (auto it = d.begin(); it != d.end(); ++it) present.insert(base::ToLowerASCII(it.key()));
    // Compact output keeps each record on a single line, as the newline-delimited format needs.
    // The replace handler substitutes invalid UTF-8, where the default handler would throw.
    std::string line = d.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    // A short write is only remembered, so that the file is still closed before the function
    // returns.
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) failed = true;
  }
  // Closing flushes the buffer, so a full disk may show up only here; it must also come before
  // DuckDB reads the file.
  if (std::fclose(f) != 0 || failed) return base::Errorf("writing {}: {}", ndjson.Path(), std::strerror(errno));

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const base::TempPath parquet(fmt::format("{}/ingest-{}.parquet", *spool, ns));
  if (auto ok = writeParquetTo(r, ndjson.Path(), parquet.Path(), lake::TableName(req.Target), req.Schema, present);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto appended = lake::PrepareAppend(r, req.Target, parquet.Path());
  if (!appended) return std::unexpected(appended.error());
  return DataEntry{std::move(appended->first), appended->second};
}

// The id text of a value, none for null or an empty text.
std::optional<std::string> idText(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  std::string s = lake::jsString(*it);
  if (s.empty()) return std::nullopt;
  return s;
}

// Prepares one document per distinct id, the last record winning. Ids a, b, a give two documents,
// with the third record's content in the first position, so Rows is 2 while Records counts 3.
base::Result<DataEntry> prepareIngestCollection(repo::Repo& r, const IngestRequest& req, const Plan& p) {
  const std::string idField = req.IDField.empty() ? "id" : req.IDField;
  std::vector<json> docs;
  std::map<std::string, std::size_t> at;  // id → position in docs
  for (const IngestRecord* rec : p.kept) {
    // A record without a document writes nothing, yet planBatch has counted it, so its offset
    // still advances.
    if (!rec->Doc) continue;
    // A usable _id in the document comes first; when it is absent, null or empty text, the
    // configured field is tried.
    auto id = idText(*rec->Doc, "_id");
    if (!id) id = idText(*rec->Doc, idField);
    // One record without an id fails the whole batch before any commit, so no offset moves and the
    // same batch can be posted again.
    if (!id) {
      return base::Errorf("record at {}/{}/{} has no {} field and no _id to use as document id", req.Topic,
                          rec->Partition, rec->Offset, base::Quote(idField));
    }
    json d = *rec->Doc;
    // Stores the id in its text form, replacing whatever type _id had, so the document's key and
    // the key in the map agree.
    d["_id"] = *id;
    if (auto seen = at.find(*id); seen != at.end()) {
      docs[seen->second] = std::move(d);
    } else {
      at.emplace(*id, docs.size());
      docs.push_back(std::move(d));
    }
  }
  if (docs.empty()) return DataEntry{};
  auto entry = prepareDocsAt(r, req.Target, docs, nextIngestTs());
  if (!entry) return std::unexpected(entry.error());
  return DataEntry{std::move(*entry), static_cast<std::int64_t>(docs.size())};
}

// One ingest at a time in the process: a node serves one library, whose
// offsets every ingest reads and writes, so this is that library's lock.
std::mutex ingestMu;

}  // namespace

base::Result<IngestRequest> DecodeIngestRequest(std::string_view body) {
  json v;
  try {
    // Only the first value counts; what follows it is not read.
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    in >> v;
  } catch (const json::exception& e) {
    // An empty body ends up here too, as the parser throws on it.
    return base::Errorf("{}", e.what());
  }
  if (!v.is_object()) return base::Errorf("the body is not a JSON object");
  IngestRequest req;
  // Pairs each key with the member it fills. Absent keys leave empty strings, whose defaults or
  // rejection are settled in ingestWith, not here.
  for (auto [key, field] : {std::pair{"group", &req.Group}, std::pair{"topic", &req.Topic},
                            std::pair{"target", &req.Target}, std::pair{"mode", &req.Mode},
                            std::pair{"idField", &req.IDField}}) {
    auto s = stringField(v, key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  if (const json* s = base::FindFold(v, "schema"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return base::Errorf("schema is not a list");
    for (const json& c : *s) {
      if (!c.is_object()) return base::Errorf("a schema column is not an object");
      auto name = stringField(c, "name");
      if (!name) return std::unexpected(name.error());
      auto type = stringField(c, "type");
      if (!type) return std::unexpected(type.error());
      req.Schema.push_back({std::move(*name), std::move(*type)});
    }
  }
  if (const json* recs = base::FindFold(v, "records"); recs != nullptr && !recs->is_null()) {
    if (!recs->is_array()) return base::Errorf("records is not a list");
    req.Records.reserve(recs->size());
    for (const json& one : *recs) {
      auto rec = decodeRecord(one);
      if (!rec) return std::unexpected(rec.error());
      req.Records.push_back(std::move(*rec));
    }
  }
  return req;
}

// FullMatch ties the pattern to the whole text. "DECIMAL(18, 3)" and "TIMESTAMP WITH TIME ZONE"
// pass; an empty name, "INTEGER[3]", "INTEGER[][]", and anything with a quote or semicolon do not.
bool plainTypeName(std::string_view type) {
  static const RE2 re(R"([A-Za-z0-9_]+( [A-Za-z0-9_]+)*(\( *[0-9]+( *, *[0-9]+)* *\))?(\[\])?)");
  return RE2::FullMatch(re2::StringPiece(type.data(), type.size()), re);
}

std::int64_t nextIngestTs() {
  // A clock of the process, as the wall clock it follows is.
  static std::mutex mu;  // guards last
  static std::int64_t last = 0;
  std::lock_guard lock(mu);
  // Follows the clock but moves on by at least 1. After 1000, a call in the same millisecond gives
  // 1001, and one after the clock went back to 990 gives 1002. Within one attempt the offsets
  // entry therefore gets a later time than a collection's documents.
  last = std::max(nowMs(), last + 1);
  return last;
}

base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, std::string_view group) {
  std::map<std::string, PartitionOffset> out;
  // Passes a null filter; choosing the group's documents is done in the loop below.
  auto docs = lake::DocFind(r, kOffsetsCollection, json(nullptr), 0);
  if (!docs) {
    if (noOffsetsYet(docs.error())) return out;
    return std::unexpected(docs.error());
  }
  const std::string prefix = std::string(group) + ":";
  for (const std::string& text : *docs) {
    // Parsing without exceptions turns bad text into a discarded value, which is not an object and
    // is passed over.
    const json d = json::parse(text, nullptr, false);
    if (!d.is_object()) continue;
    auto id = d.find("_id");
    if (id == d.end() || !id->is_string()) continue;
    const std::string& s = id->get_ref<const std::string&>();
    if (!s.starts_with(prefix)) continue;
    // Group "a" must not read the offsets of group "a:b", whose ids share the prefix.
    auto g = d.find("group");
    if (g == d.end() || !g->is_string() || g->get_ref<const std::string&>() != group) continue;
    const std::string_view rest = std::string_view(s).substr(prefix.size());
    // Splits at the last colon because a topic may contain colons itself: for group "g", the id
    // "g:a:b:3" leaves "a:b:3", giving topic "a:b" and partition 3.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto part = parseDecimal<std::int32_t>(rest.substr(colon + 1));
    auto next = numField(d, "next");
    if (!part || !next) continue;
    const std::string topic(rest.substr(0, colon));
    out[offsetKey(group, topic, *part)] = {topic, *part, *next};
  }
  return out;
}

base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& req) { return detail::ingestWith(r, req, {}); }

// Does the work of Ingest. beforeCommit may be empty; otherwise it runs on every attempt, after
// both entries are prepared and just before the commit.
base::Result<IngestResult> detail::ingestWith(repo::Repo& r, const IngestRequest& req,
                                              const std::function<void()>& beforeCommit) {
  if (req.Group.empty()) return base::Errorf("group is required");
  if (req.Topic.empty()) return base::Errorf("topic is required");
  if (req.Target.empty()) return base::Errorf("target is required");
  const std::string mode = req.Mode.empty() ? std::string(kModeTable) : req.Mode;
  if (mode != kModeTable && mode != kModeCollection) {
    return base::Errorf("mode must be {} or {}, got {}", base::Quote(kModeTable), base::Quote(kModeCollection),
                        base::Quote(mode));
  }
  if (mode == kModeTable) {
    // Refuses a bad type before the lock is taken or a file is written. Collection mode doesn't
    // use the schema, so it isn't checked there.
    if (auto ok = checkTypes(req.Schema); !ok) return std::unexpected(ok.error());
  }
  for (const IngestRecord& rec : req.Records) {
    // Covers every record, even one that would be skipped, because planBatch computes Offset + 1
    // and signed overflow is undefined.
    if (rec.Offset == std::numeric_limits<std::int64_t>::max()) {
      return base::Errorf("record at {}/{}/{}: no next offset follows the largest 64-bit integer", req.Topic,
                          rec.Partition, rec.Offset);
    }
  }
  // Held until return, across all retries, so loading offsets and committing can't interleave with
  // another ingest of this process. Writers outside it are caught by the stale-base error.
  std::lock_guard lock(ingestMu);

  for (int attempt = 0;; ++attempt) {
    const bool again = attempt > 0;
    // Read afresh on every attempt: a commit that lost to another writer of
    // the same group and topic must not write its records a second time.
    auto offsets = LoadOffsets(r, req.Group);
    if (!offsets) return base::Errorf("loading offsets: {}", offsets.error().Text());
    const Plan p = planBatch(req, *offsets);
    // A batch posted a second time ends here: nothing is written, Applied stays false, and the
    // caller gets the stored offsets.
    if (p.kept.empty()) {
      return IngestResult{.Skipped = p.skipped, .Offsets = storedList(req, p)};
    }
    auto data = mode == kModeTable ? prepareIngestTable(r, req, p) : prepareIngestCollection(r, req, p);
    if (!data) {
      if (again) return base::Errorf("rebuilding after stale base: {}", data.error().Text());
      return std::unexpected(data.error());
    }
    auto offs = prepareOffsets(r, req, p);
    if (!offs) {
      if (again) return base::Errorf("rebuilding offsets after stale base: {}", offs.error().Text());
      return base::Errorf("preparing offsets: {}", offs.error().Text());
    }
    std::vector<repo::TableEntry> entries;
    if (data->entry) entries.push_back(std::move(*data->entry));
    // Data and offsets must go into the same commit. Split in two, a failure between them would
    // either write records again on the next post or skip records that were not stored.
    entries.push_back(std::move(*offs));
    if (beforeCommit) beforeCommit();
    auto committed = r.Files().CommitTables(entries);
    if (!committed) {
      // Only a stale base is worth repeating; attempts 0 to 5 may hit it, and the sixth returns
      // the error. Any other failure returns at once. The prepared entries are dropped and rebuilt
      // from new offsets.
      if (committed.error().Is(repo::ErrStaleBase) && attempt < kStaleRetries) continue;
      return std::unexpected(committed.error());
    }
    IngestResult out{.Rows = data->rows,
                     .Records = static_cast<std::int64_t>(p.kept.size()),
                     .Skipped = p.skipped,
                     .Applied = true};
    // Lists all of the topic's partitions, including those this batch didn't touch.
    for (const auto& [part, next] : merged(p)) out.Offsets.push_back({req.Topic, part, next});
    return out;
  }
}

}  // namespace kestrune::kafkasink
