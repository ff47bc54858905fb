/*
 * Turns a JSON filter into one DuckDB statement over a view of the collection's Parquet members,
 * and turns the rows that come back into documents or a count. Finds and counts share planRead,
 * which settles the members, the statement form and the compiled condition; findOver and DocCount
 * wrap that condition in SQL and send it through runWithViewsKeyedStmts, which sets up the key and
 * the view before the query. There are three forms: __eff when the collection has counters, the
 * bare view for a single compacted member, and __latest otherwise. The form also decides whether
 * the filter may name precomputed columns, so the two must change together.
 */
#include "engine/lake/read/doc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/read/kept_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/sqltext/sqltext_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/read/vector_internal.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCollSuffix = ".collection";

// Atomic so that reads on several threads can count themselves without a lock.
std::atomic<std::int64_t> runs{0};

std::string viewOf(std::string_view collection) { return ViewNameOf(CollectionName(collection)); }

std::string encSuffix(std::string_view key) {
  return key.empty() ? std::string() : fmt::format(", encryption_config={{footer_key: '{}'}}", kFooterKey);
}

std::string pathList(repo::Repo& r, const std::vector<std::string>& members) {
  std::vector<std::string> paths;
  paths.reserve(members.size());
  for (const std::string& m : members) paths.push_back(r.BlobPathEnsured(m));
  return SqlFileList(paths);
}

// Always builds the message, even when nothing is missing, so callers must go by *missing and not
// by the text. Only the first absent member is named, by its first 10 characters, while n counts
// them all.
std::string missingMessage(repo::Repo& r, const std::vector<std::string>& members, bool* missing) {
  std::int64_t n = 0;
  std::string first;
  for (const std::string& m : members) {
    if (r.HasBlob(m)) continue;
    if (n++ == 0) first = m.substr(0, 10);
  }
  *missing = n > 0;
  return fmt::format("collection needs every member local — fetch {} missing ({}…)", n, first);
}

// The newest manifest's base when it is one of at least two members; else empty.
std::string splitBase(repo::Repo& r, std::string_view collection, const std::vector<std::string>& members) {
  const auto raw = latestManifestRaw(r, collection);
  if (!raw || members.size() < 2) return {};
  auto it = raw->find("base");
  if (it == raw->end() || !it->is_string()) return {};
  const std::string base = it->get<std::string>();
  // A base that is not among the members is ignored, which sends the caller to the plain ranking
  // over the whole view instead of reading a file outside the member list.
  if (base.empty() || std::find(members.begin(), members.end(), base) == members.end()) return {};
  return base;
}

// first: definitions placed before __latest; only: a WHERE clause on the view.
std::string plainLatest(std::string_view view, std::string_view first, std::string_view only) {
  // Tombstones are ranked with the other rows and dropped only by the outer query. With _id a live
  // at _ts 5 and deleted at _ts 9, the deleted row gets __rn 1 and a disappears; filtering
  // _deleted in here would bring the row of _ts 5 back. For the same reason the WHERE clause may
  // restrict _id only, since a test on another column could remove the newest version and promote
  // an older one.
  return fmt::format(
      "WITH {}__latest AS (\n"
      "    SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM "
      "\"{}\"{}\n"
      "  )",
      first, view, only);
}

// What steps 1 to 4 of a find or count settle: the members, the view, the
// statement form and the condition.
struct readPlan {
  std::vector<std::string> members;
  std::string view;
  // One compacted member: the statement reads the view without ranking, which relies on that
  // member holding at most one row per _id.
  bool single = false;
  // When not empty, the __eff form is used, whatever single says.
  std::vector<std::string> counters;
  // Shared by the condition, the distance key and the sort, so that all of them name the same
  // columns.
  FilterCtx ctx;
  // SQL text that callers put in parentheses, so that an OR inside it cannot bypass the NOT
  // _deleted test beside it.
  std::string cond;
};

// An empty optional means there is no member list to read, which callers answer with no documents
// or a count of 0 and not with an error.
base::Result<std::optional<readPlan>> planRead(repo::Repo& r, std::string_view collection, const json& filter) {
  if (auto ok = checkMarkers(r, collection, readMarkers()); !ok) return std::unexpected(ok.error());
  auto cm = readableMembers(r, CollectionName(collection), false);
  if (!cm) return std::unexpected(cm.error());
  if (!*cm) return std::nullopt;
  readPlan p;
  p.members = std::move((*cm)->Members);
  bool missing = false;
  const std::string msg = missingMessage(r, p.members, &missing);
  // A read over part of the members could miss a newer version or a tombstone and return stale
  // documents, so a single absent member refuses the whole read.
  if (missing) return base::Errorf("{}", msg);
  p.view = viewOf(collection);
  p.single = collectionSingleCompacted(r, collection);
  p.counters = policyStrings(r, collection, "counters");
  // Precomputed columns can be named only where the statement's source still has them. The bare
  // view and the split __latest select every column, but the plain __latest passes on just doc,
  // _id, _ts and _deleted, and __eff even fewer. Setting columns for those forms would compile a
  // filter over columns that DuckDB cannot find.
  const bool columns = p.counters.empty() && (p.single || deltaAware(r, collection, p.members));
  p.ctx = filterCtxFor(r, collection, columns);
  auto cond = CompileFilter(filter, &p.ctx);
  if (!cond) return std::unexpected(cond.error());
  p.cond = std::move(*cond);
  return p;
}


// Field paths end up inside SQL text in sortSQL, so each one must pass this check before the ORDER
// BY is built.
base::Result<void> fieldsChecked(const std::vector<SortField>& sort) {
  for (const SortField& s : sort) {
    if (auto ok = checkFieldPath(s.Field); !ok) return ok;
  }
  return base::Ok();
}

// docFindCore, also giving the members the read ran over.
base::Result<FoundDocs> findOver(repo::Repo& r, std::string_view collection, const json& filter,
                                 const std::vector<SortField>& sort, std::int64_t skip, std::int64_t limit,
                                 bool withDistances, std::vector<std::string>* used) {
  auto plan = planRead(r, collection, filter);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return FoundDocs{};
  readPlan& p = **plan;
  if (p.members.empty()) return FoundDocs{};
  if (auto ok = fieldsChecked(sort); !ok) return std::unexpected(ok.error());

  // A distance in the filter replaces the caller's sort altogether, and a geographic one is
  // preferred to a vector one. Rows without a distance go last.
  std::string dist = NearSortKey(filter, &p.ctx);
  if (dist.empty()) dist = VecSortKey(filter);
  std::string tail;
  if (!dist.empty()) {
    tail = fmt::format(" ORDER BY {} ASC NULLS LAST", dist);
  } else if (!sort.empty()) {
    tail = sortSQL(sort, p.ctx);
  }
  // Zero or less leaves the clause out. A limit of 10 with a skip of 20 gives " LIMIT 10 OFFSET
  // 20", applied after the ordering.
  if (limit > 0) tail += fmt::format(" LIMIT {}", limit);
  if (skip > 0) tail += fmt::format(" OFFSET {}", skip);

  std::string stmt;
  if (!p.counters.empty()) {
    stmt = counterHead(p.view, p.counters) + fmt::format("SELECT doc FROM __eff WHERE ({}){}", p.cond, tail);
  } else if (!p.single) {
    stmt = fmt::format("{} SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted AND ({}){}",
                       latestCTEFor(r, collection, p.view, p.members, "", idPrefilter(filter)), p.cond, tail);
  } else {
    stmt = fmt::format("SELECT doc FROM \"{}\" WHERE NOT _deleted AND ({}){}", p.view, p.cond, tail);
  }
  // latestCTEFor drops a key error and builds its text without encryption, so this check must come
  // before the statement runs.
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  const bool scored = withDistances && !dist.empty();
  if (scored) {
    const std::string from = "SELECT doc FROM";
    // Adds the distance to the outer select. The clauses latestCTEFor builds select * or doc
    // followed by more columns, so this exact text first occurs in the outer query; a clause
    // containing "SELECT doc FROM" would be changed in its place.
    if (auto at = stmt.find(from); at != std::string::npos) {
      stmt.replace(at, from.size(), "SELECT doc, (" + dist + ") AS __dist FROM");
    }
  }
  auto out = runWithViewsKeyedStmts(r, p.view, p.members, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  // Set only after a successful run; the early returns for an absent or empty collection leave it
  // as it was.
  if (used != nullptr) *used = p.members;
  if (scored) return parseScoredRows(*out);
  auto docs = parseDocRows(*out);
  if (!docs) return std::unexpected(docs.error());
  return FoundDocs{.Docs = std::move(*docs), .Dists = {}};
}

}  // namespace

// The text ends where the caller's SELECT begins. __eff holds just the newest live version of each
// document with its counter values merged in, so queries over it need no __rn or _deleted test and
// can see only doc, _id and _ts.
std::string counterHead(std::string_view view, const std::vector<std::string>& counters) {
  auto [cte, patch] = counterSql(view, counters);
  return fmt::format(
      "WITH {},\n"
      "      __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) "
      "AS __rn FROM \"{}\"),\n"
      "      __eff AS (SELECT json_merge_patch(l.doc::JSON, {})::VARCHAR AS doc, l._id, l._ts FROM __latest l LEFT "
      "JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND NOT l._deleted)\n"
      "      ",
      cte, view, patch);
}

namespace detail {
// Counts statements handed to DuckDB, kept or fresh database alike. Reads answered by the hot
// cache or refused by viewSetup do not add to it.
std::int64_t docRuns() { return runs.load(); }
}  // namespace detail

// Any failure to list the members or read the manifest gives false, which only costs speed: the
// reader then ranks versions, and that is right for a compacted member too.
bool collectionSingleCompacted(repo::Repo& r, std::string_view collection) {
  auto cm = collectionMembers(r, CollectionName(collection), false, true);
  if (!cm || !*cm || (*cm)->Members.size() != 1) return false;
  auto raw = latestManifestRaw(r, collection);
  if (!raw) return false;
  auto it = raw->find("compacted");
  // Only the JSON value true counts; a 1 or the text "true" does not.
  return it != raw->end() && *it == json(true);
}

// Counts stored rows and not documents: tombstones and every older version are included, so an _id
// written in two members counts twice. Every failure, a member not held here among them, also
// gives 0, so 0 does not prove the collection empty.
std::int64_t collectionRowCount(repo::Repo& r, std::string_view collection) {
  auto cm = collectionMembers(r, CollectionName(collection), true, true);
  if (!cm || !*cm || (*cm)->Members.empty()) return 0;
  auto key = collKey(r, collection);
  if (!key) return 0;
  const std::string view = viewOf(collection);
  auto out = runWithViewsKeyedStmts(r, view, (*cm)->Members, *key, "SELECT count(*) AS n FROM \"" + view + "\"",
                                    true);
  if (!out) return 0;
  const json rows = json::parse(*out, nullptr, false);
  if (!rows.is_array() || rows.size() != 1 || !rows[0].is_object()) return 0;
  auto n = rows[0].find("n");
  return n != rows[0].end() && n->is_number() ? n->get<std::int64_t>() : 0;
}

// The order matters: DuckDB reads the Parquet files' schema when it creates the view, so the key
// must be registered by then. The view is always the last statement, and with an empty key the
// only one, which runWithViewsKeyedStmts relies on.
base::Result<std::vector<std::string>> viewSetup(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key) {
  for (const std::string& m : members) {
    if (!r.HasBlob(m)) {
      return base::Errorf("view {}: member {}… not local — lirso fetch it first", base::Quote(view), m.substr(0, 10));
    }
  }
  std::vector<std::string> setup;
  if (!key.empty()) setup.push_back(fmt::format("PRAGMA add_parquet_key('{}', {});", kFooterKey, SqlKeyLiteral(key)));
  setup.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}]{});", SqlIdent(view),
                              pathList(r, members), encSuffix(key)));
  return setup;
}

base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key,
                                                 std::string_view query, bool json) {
  auto made = viewSetup(r, view, members, key);
  if (!made) return std::unexpected(made.error());
  const std::vector<std::string>& setup = *made;
  runs.fetch_add(1);
  const std::string runner = DuckdbBinary();
  // A keyed read would leave its key in the database, so it runs on a fresh one.
  if (key.empty() && json && runner == kInProc) {
    // The kept database's rows are one JSON array of objects with every
    // control byte escaped: already their own last JSON result.
    return runKept(r, view, setup.back(), query);
  }
  auto out = runDuckTimed(runner, setup, query, json, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  // The setup statements share the run with the query, so only the last result, the query's own,
  // is returned.
  if (json) return lastJSONResult(*out);
  return out;
}

// A pure narrowing step: the caller still applies the full condition, so an empty result costs
// speed and not correctness. {"_id":"a"} gives 'a' and {"_id":{"$in":["a","b"]}} gives 'a', 'b'. A
// filter with any second key, another operator or an id that is not text gives nothing.
// Restricting by _id cannot disturb the ranking, because versions are ranked within one _id.
std::string idPrefilter(const json& filter) {
  if (!filter.is_object() || filter.size() != 1) return {};
  auto it = filter.find("_id");
  if (it == filter.end()) return {};
  const json* ids = &*it;
  if (ids->is_object()) {
    if (ids->size() != 1) return {};
    if (auto eq = ids->find("$eq"); eq != ids->end()) {
      // An empty $in list is left to the compiled condition, since it would otherwise produce no
      // literals for the IN list.
      ids = &*eq;
    } else if (auto in = ids->find("$in"); in != ids->end() && in->is_array() && !in->empty()) {
      ids = &*in;
    } else {
      return {};
    }
  }
  std::vector<std::string> lits;
  // A single value is wrapped in a one-element array so that both shapes go through the same loop.
  for (const json& id : ids->is_array() ? *ids : json::array({*ids})) {
    if (!id.is_string()) return {};
    lits.push_back(SqlLiteral(id.get<std::string>()));
  }
  return fmt::format("{}", fmt::join(lits, ", "));
}

bool deltaAware(repo::Repo& r, std::string_view collection, const std::vector<std::string>& members) {
  return !splitBase(r, collection, members).empty();
}

std::string latestCTEPlain(std::string_view view) { return plainLatest(view, "", ""); }

// In the split form only the deltas are ranked. A base row gets __rn 1 unread and shows only if no
// delta has its _id; the two _ts are never compared. So the form relies on deltas being newer than
// the base and on the base holding one row per _id. A tombstone in a delta stays in __dl, hides
// the base row, and is then dropped by the caller's NOT _deleted.
std::string latestCTEFor(repo::Repo& r, std::string_view collection, std::string_view view,
                         const std::vector<std::string>& members, std::string_view with, std::string_view ids) {
  const std::string first = with.empty() ? std::string() : std::string(with) + ", ";
  const std::string only = ids.empty() ? std::string() : fmt::format(" WHERE _id IN ({})", ids);
  const std::string base = splitBase(r, collection, members);
  if (base.empty()) return plainLatest(view, first, only);
  std::vector<std::string> deltas;
  for (const std::string& m : members) {
    if (m != base) deltas.push_back(m);
  }
  auto key = collKey(r, collection);
  // The files are read directly here and not through the view, so they need the encryption option
  // themselves.
  const std::string suffix = key ? encSuffix(*key) : std::string();
  // The id restriction is applied to the deltas and to the base alike; both sides need it to avoid
  // a full scan, and neither can lose a version of a wanted _id by it.
  return fmt::format(
      "WITH {}__dl AS (\n"
      "    SELECT * FROM (SELECT *, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM "
      "read_parquet([{}]{}){}) WHERE __rn = 1\n"
      "  ), __latest AS (\n"
      "    SELECT * FROM __dl\n"
      "    UNION ALL\n"
      "    SELECT *, 1 AS __rn FROM read_parquet([{}]{}) b WHERE {}NOT EXISTS (SELECT 1 FROM __dl d WHERE d._id = "
      "b._id)\n"
      "  )",
      first, pathList(r, deltas), suffix, only, SqlLiteral(r.BlobPathEnsured(base)), suffix,
      ids.empty() ? std::string() : fmt::format("_id IN ({}) AND ", ids));
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On entry i must stand on the opening quote; on success it stands just past the closing one. The
// text is appended to out, and after a failure both i and out are left partly advanced, so the
// caller must discard them.
bool readJSONString(std::string_view s, std::size_t& i, std::string& out) {
  ++i;
  for (;;) {
    std::size_t run = i;
    unsigned char high = 0;
    while (run < s.size() && s[run] != '"' && s[run] != '\\' && static_cast<unsigned char>(s[run]) >= 0x20) {
      // Collects the high bits of the run, so that the UTF-8 check is paid for only when some byte
      // is not ASCII.
      high |= static_cast<unsigned char>(s[run]);
      ++run;
    }
    // A run ends on an ASCII byte, so no character spans two runs.
    if ((high & 0x80) != 0 && !base::ValidUTF8(s.substr(i, run - i))) return false;
    out.append(s, i, run - i);
    i = run;
    // The run stopped at the end of the text or at a raw control byte, neither of which JSON
    // allows inside a string.
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return false;
    if (s[i] == '"') {
      ++i;
      return true;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        int cp = 0;
        for (int k = 0; k < 4; ++k) {
          const int d = hexDigit(s[i + static_cast<std::size_t>(k)]);
          if (d < 0) return false;
          cp = cp * 16 + d;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: return false;
    }
  }
}

namespace {

// The documents of rows in the form the engine's runner writes for one doc
// column ([{"doc":"…"}, …]) without building a JSON tree of them; none for
// any other text, which the full parser then reads and judges.
std::optional<std::vector<std::string>> docRowsDirect(std::string_view s) {
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < s.size() && jsonSpace(s[i])) ++i;
  };
  // Consumes the word only on a match, so a failed take leaves i in place for the next
  // alternative.
  const auto take = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  std::vector<std::string> docs;
  skip();
  if (!take("[")) return std::nullopt;
  skip();
  if (take("]")) {
    skip();
    return i == s.size() ? std::optional(std::move(docs)) : std::nullopt;
  }
  for (;;) {
    if (!take("{")) return std::nullopt;
    skip();
    if (!take("\"doc\"")) return std::nullopt;
    skip();
    if (!take(":")) return std::nullopt;
    skip();
    if (i < s.size() && s[i] == '"') {
      std::string doc;
      if (!readJSONString(s, i, doc)) return std::nullopt;
      docs.push_back(std::move(doc));
    } else if (!take("null")) {
      return std::nullopt;
    }
    skip();
    if (!take("}")) return std::nullopt;
    skip();
    if (take(",")) {
      skip();
      continue;
    }
    if (!take("]")) return std::nullopt;
    skip();
    // Anything after the closing bracket, such as a second result, rejects the fast path.
    return i == s.size() ? std::optional(std::move(docs)) : std::nullopt;
  }
}

}  // namespace

// ASCII is settled byte by byte, with bytes 9 to 13 and the space counting as blank. At the first
// byte of 0x80 or more the rest goes to TrimSpace, which judges spaces beyond ASCII.
bool blankOutput(std::string_view output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    const auto b = static_cast<unsigned char>(output[i]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) continue;
    if (b < 0x80) return false;
    return base::TrimSpace(output.substr(i)).empty();
  }
  return true;
}

base::Result<std::vector<std::string>> parseDocRows(std::string_view output) {
  std::vector<std::string> docs;
  // No output at all means no rows and must be caught first, since the JSON parser would reject an
  // empty text.
  if (blankOutput(output)) return docs;
  if (auto direct = docRowsDirect(output)) return std::move(*direct);
  json rows;
  try {
    rows = json::parse(output);
  } catch (const json::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
  if (!rows.is_array()) return base::Errorf("bad duckdb output: not a list of rows");
  for (const json& row : rows) {
    if (!row.is_object()) return base::Errorf("bad duckdb output: a row is not an object");
    auto it = row.find("doc");
    if (it != row.end() && it->is_string()) docs.push_back(it->get<std::string>());
  }
  return docs;
}

// The text index fields and the use of _id as a column are set in every case; the remaining
// members name precomputed columns and stay empty unless columns is set.
FilterCtx filterCtxFor(repo::Repo& r, std::string_view collection, bool columns) {
  const memberCols wanted = wantedOf(collectionIndexSpecs(r, collection));
  FilterCtx c;
  c.TextIndex = wanted.Search;
  c.IDColumn = true;
  if (!columns) return c;
  const auto raw = latestManifestRaw(r, collection);
  const auto rec = raw ? materializedOf(*raw) : std::nullopt;
  if (!rec) {
    c.GeoField = policyString(r, collection, "geoIndex");
    c.IxNum = columnFields(stringList(raw.get(), "indexes"));
    c.IxText = columnFields(stringList(raw.get(), "ixText"));
    c.IxArr = columnFields(stringList(raw.get(), "ixArr"));
    c.TextCol = sameStrings(stringList(raw.get(), "ixsText"), c.TextIndex);
  } else if (carries(rec, wanted)) {
    c.GeoField = rec->Cols.Geo;
    c.IxNum = rec->Cols.Num;
    c.IxText = rec->Cols.Text;
    c.IxArr = rec->Cols.Arr;
    c.TextCol = !rec->Cols.Search.empty();
  }
  return c;
}

// The list must not be empty, or the result is a bare ORDER BY. A field in both index lists sorts
// by its number column.
std::string sortSQL(const std::vector<SortField>& sort, const FilterCtx& ctx) {
  auto has = [](const std::vector<std::string>& list, const std::string& f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  std::vector<std::string> terms;
  for (const SortField& s : sort) {
    const std::string dir = s.Desc ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    if (has(ctx.IxNum, s.Field)) {
      terms.push_back("ix_" + indexColumnSuffix(s.Field) + " " + dir);
    } else if (has(ctx.IxText, s.Field)) {
      terms.push_back("ixt_" + indexColumnSuffix(s.Field) + " " + dir);
    } else {
      const std::string text = extractFrom("doc", s.Field);
      // Without a column, a field sorts as a number first and as text second. Ascending, 9 comes
      // before 10, although "10" is less than "9" as text. Values that are not numbers cast to
      // NULL, so they come before the numbers, ordered among themselves by text; descending puts
      // them after.
      terms.push_back(fmt::format("TRY_CAST({} AS DOUBLE) {}, {} {}", text, dir, text, dir));
    }
  }
  return fmt::format(" ORDER BY {}", fmt::join(terms, ", "));
}

// Stricter than parseDocRows: a row without a text doc or without __dist fails the whole result
// instead of being skipped, which keeps Docs and Dists the same length and in step.
base::Result<FoundDocs> parseScoredRows(std::string_view output) {
  FoundDocs out;
  const std::string text = lastJSONResult(output);
  json rows;
  try {
    rows = json::parse(text);
    if (!rows.is_array()) throw json::type_error::create(302, "scored rows are not a list", nullptr);
    for (const json& row : rows) {
      const json& dist = row.at("__dist");
      out.Docs.push_back(row.at("doc").get<std::string>());
      // A missing distance is reported as 0 although the query sorted it last, so a 0 after larger
      // values marks a row that has none.
      out.Dists.push_back(dist.is_null() ? 0 : dist.get<double>());
    }
  } catch (const json::exception& e) {
    return base::Wrapf(base::Error(e.what()), "parsing scored rows");
  }
  return out;
}

base::Result<FoundDocs> docFindCore(repo::Repo& r, std::string_view collection, const json& filter,
                                    const std::vector<SortField>& sort, std::int64_t skip, std::int64_t limit,
                                    bool withDistances) {
  return findOver(r, collection, filter, sort, skip, limit, withDistances, nullptr);
}

base::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view collection, const json& filter,
                                               std::int64_t limit) {
  auto found = docFindCore(r, collection, filter, {}, 0, limit, false);
  if (!found) return std::unexpected(found.error());
  return std::move(found->Docs);
}

base::Result<std::string> DocGet(repo::Repo& r, std::string_view collection, std::string_view id) {
  // An empty string is the cache's miss, so the query then decides.
  if (std::string hot = hotGet(r, collection, id); !hot.empty()) return hot;
  std::vector<std::string> used;
  // The braces build the object {"_id": id}, whose single key is what lets idPrefilter narrow the
  // ranking to this id.
  auto found = findOver(r, collection, json{{"_id", std::string(id)}}, {}, 0, 1, false, &used);
  if (!found) return std::unexpected(found.error());
  if (found->Docs.empty()) return std::string();
  // The entry is signed with the members this read actually used and not with a fresh listing,
  // which could already name a later commit. An absent document returns earlier and is not cached.
  hotFill(r, collection, {{std::string(id), found->Docs.front()}}, memberSig(used));
  return std::move(found->Docs.front());
}

base::Result<std::int64_t> DocCount(repo::Repo& r, std::string_view collection, const json& filter) {
  auto plan = planRead(r, collection, filter);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan || (*plan)->members.empty()) return 0;
  const readPlan& p = **plan;
  std::string stmt;
  // The same three forms, in the same order, as in findOver; a change to one must be made in the
  // other or counts and finds will disagree.
  if (!p.counters.empty()) {
    stmt = counterHead(p.view, p.counters) + fmt::format("SELECT count(*) AS n FROM __eff WHERE ({})", p.cond);
  } else if (!p.single) {
    stmt = fmt::format("{} SELECT count(*) AS n FROM __latest WHERE __rn = 1 AND NOT _deleted AND ({})",
                       latestCTEFor(r, collection, p.view, p.members, "", idPrefilter(filter)), p.cond);
  } else {
    stmt = fmt::format("SELECT count(*) AS n FROM \"{}\" WHERE NOT _deleted AND ({})", p.view, p.cond);
  }
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, p.view, p.members, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  const json rows = json::parse(*out, nullptr, false);
  // A failed parse gives a discarded value, which is not an array, so it ends up here too.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return base::Errorf("bad duckdb output: {}", *out);
  auto n = rows[0].find("n");
  return n != rows[0].end() && n->is_number() ? n->get<std::int64_t>() : 0;
}

// Unlike a find, this works with only some members held, so a document may appear in an older
// version, or although deleted, when the newer row is in a member not held here. Counter values
// are not merged in.
DocSample DocSampleLocal(repo::Repo& r, std::string_view collection, std::int64_t n) {
  DocSample s;
  if (auto ok = checkMarkers(r, collection, readMarkers()); !ok) {
    s.Err = std::unexpected(ok.error());
    return s;
  }
  auto cm = collectionMembers(r, CollectionName(collection), false, true);
  if (!cm) {
    s.Err = std::unexpected(cm.error());
    return s;
  }
  if (!*cm) return s;
  std::vector<std::string> held;
  for (const std::string& m : (*cm)->Members) {
    if (r.HasBlob(m)) held.push_back(m);
  }
  // Set before the first failure that follows the listing, so a caller can report the counts
  // together with Err.
  s.Held = static_cast<std::int64_t>(held.size());
  s.Members = static_cast<std::int64_t>((*cm)->Members.size());
  if (held.empty()) {
    s.Err = base::Errorf("no members held locally");
    return s;
  }
  const std::string view = viewOf(collection);
  // Ranks over the view and not in the split form, because that form reads the base file directly
  // and the base may not be among the held members.
  const std::string stmt = fmt::format("{} SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted{}",
                                       latestCTEPlain(view), n > 0 ? fmt::format(" LIMIT {}", n) : "");
  auto key = collKey(r, collection);
  if (!key) {
    s.Err = std::unexpected(key.error());
    return s;
  }
  auto out = runWithViewsKeyedStmts(r, view, held, *key, stmt, true);
  if (!out) {
    s.Err = std::unexpected(out.error());
    return s;
  }
  auto docs = parseDocRows(*out);
  if (!docs) {
    s.Err = std::unexpected(docs.error());
    return s;
  }
  s.Docs = std::move(*docs);
  return s;
}

base::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r) {
  auto tables = localTables(r, true);
  if (!tables) return std::unexpected(tables.error());
  std::vector<CollInfo> out;
  for (const Table& t : *tables) {
    // Other tables of the catalogue are passed over; "notes.collection" is listed as "notes".
    if (t.Name.size() < kCollSuffix.size() || !t.Name.ends_with(kCollSuffix)) continue;
    out.push_back(CollInfo{.Name = t.Name.substr(0, t.Name.size() - kCollSuffix.size()),
                           .Hash = t.Hash,
                           .Members = static_cast<std::int64_t>(t.Manifest.Members.size()),
                           .Indexes = t.Manifest.Indexes});
  }
  return out;
}

}  // namespace kestrune::lake
