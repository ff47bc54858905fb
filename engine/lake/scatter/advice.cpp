/*
 * Turns a split query plan into text for the person running it: advice on costly shapes, and the
 * inputs for sizing a cluster. AdviseOnPlan and WideStringGroupKeys judge from the plan and the
 * tables' recorded schemas alone. CollectSizingFacts also reads the parquet footer of one locally
 * held member and scales it to the table. formatSizing prints those facts and ends with the
 * command from EstimatorCommand, which leaves out options whose facts stayed zero, so facts that
 * are only partly filled still give a usable report.
 */
#include "engine/lake/scatter/advice_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/table_names_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

namespace {

// Longest string that DuckDB keeps inline in a group key; longer ones are
// heap pointers.
constexpr int kInlineChars = 12;

// Accepts a name or a two-part name, each part with or without double quotes, such as url or
// t."url". An expression like lower(url) does not match, and callers then skip it, because the
// schema records no type for it.
const re2::RE2& plainColumnRe() {
  static const re2::RE2 re(R"(^\s*"?[A-Za-z_][\w$]*"?(\s*\.\s*"?[A-Za-z_][\w$]*"?)?\s*$)");
  return re;
}

// The one group captures the width and stays empty when none is declared: VARCHAR(20) gives 20,
// plain TEXT gives nothing. The whole type must match, so VARCHAR[] is no string type here.
const re2::RE2& stringTypeRe() {
  static const re2::RE2 re(R"((?i)^\s*(?:varchar|char|string|text)\s*(?:\(\s*(\d+)\s*\))?\s*$)");
  return re;
}

bool isPlainColumn(std::string_view expr) { return re2::RE2::FullMatch(expr, plainColumnRe()); }

bool isStringType(std::string_view type) { return re2::RE2::FullMatch(type, stringTypeRe()); }

// The divided table comes first, then the broadcast ones in plan order; the advice on missing
// schemas names tables in this order.
std::vector<std::string> planViews(const Plan& plan) {
  std::vector<std::string> views{plan.ScatterView};
  views.insert(views.end(), plan.BroadcastViews.begin(), plan.BroadcastViews.end());
  return views;
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// text as one shell word: between single quotes, each ' written as '\''.
std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, a quote is written with
    // a backslash, and the word is opened again: a'b becomes 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// scatterView is not written; it is kept only for EstimatorCommand to build its count query.
void to_json(nlohmann::ordered_json& j, const SizingFacts& f) {
  j = base::RecordWriter()
          .Field("rows", f.Rows)
          .Field("stored_bytes", f.StoredBytes)
          .Field("read_bytes", f.ReadBytes)
          .Field("read_fraction", f.ReadFraction)
          .Field("columns_read", f.Columns)
          .OmitEmpty("column_bytes", f.ColumnBytes)
          .Field("group_key", f.GroupKey)
          .OmitEmpty("group_key_type", f.GroupKeyType)
          .OmitEmpty("group_key_chars", f.GroupKeyChars)
          .Field("mode", f.Mode)
          .Field("executors", f.Executors)
          .Field("members", f.Members)
          .Field("members_sampled", f.Sampled)
          .OmitEmpty("notes", f.Notes)
          .Done();
}

// None covers three cases: no string type, no declared width, and a width too large for int.
// Callers that have already checked for a string type read none as unbounded.
std::optional<int> declaredLen(std::string_view type) {
  std::string digits;
  if (!re2::RE2::FullMatch(type, stringTypeRe(), &digits) || digits.empty()) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    // Tests before multiplying, so n never overflows. With a largest int of 2147483647, n =
    // 214748364 may still take the digit 7 but not 8.
    if (n > (std::numeric_limits<int>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views,
                    std::string_view column) {
  const std::string name = lastIdent(base::TrimSpace(column));
  for (const auto& t : tables) {
    // Only tables the plan uses are searched, in the order of tables rather than of views. When
    // two of them have a column of the same name, the first one decides the type.
    if (std::find(views.begin(), views.end(), t.View) == views.end()) continue;
    for (const auto& col : t.Schema) {
      if (base::EqualFoldASCII(col.Name, name)) return col.Type;
    }
  }
  // Empty stands for an unknown type, which callers take as a reason not to judge the key rather
  // than as a type of its own.
  return "";
}

// Applies the same test as the group key loop of AdviseOnPlan, but to the COUNT(DISTINCT)
// arguments as well. VARCHAR(12) is left out; VARCHAR(13) and a VARCHAR without a width are kept.
// A column that is both a group key and a distinct argument is listed twice.
std::vector<std::string> WideStringGroupKeys(const Plan* plan, const std::vector<TableInfo>& tables) {
  std::vector<std::string> out;
  if (plan == nullptr) return out;
  const auto views = planViews(*plan);
  auto consider = [&](const std::string& key) {
    if (!isPlainColumn(key)) return;
    const std::string type = colType(tables, views, key);
    if (type.empty() || !isStringType(type)) return;
    auto len = declaredLen(type);
    if (!len || *len > kInlineChars) out.push_back(key);
  };
  for (const auto& k : plan->GroupKeys) consider(k);
  for (const auto& k : plan->DistinctCols) consider(k);
  return out;
}

// The advice comes in a fixed order: missing schemas, distinct counts, wide group keys, unlimited
// rows, broadcasts. Without a plan there is none.
std::vector<Advice> AdviseOnPlan(const Plan* plan, const std::vector<TableInfo>& tables, int executors) {
  std::vector<Advice> out;
  if (plan == nullptr) return out;
  const auto views = planViews(*plan);

  // A missing schema matters only when there are keys whose types would be looked up, so a plan
  // without keys gets no such note.
  if (!plan->GroupKeys.empty() || !plan->DistinctCols.empty()) {
    std::vector<std::string> bare;
    for (const auto& v : views) {
      auto t = std::find_if(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.View == v; });
      // A view that is not in tables at all is passed over, and a view that the plan names twice
      // is reported once.
      if (t != tables.end() && t->Schema.empty() && std::find(bare.begin(), bare.end(), v) == bare.end()) {
        bare.push_back(v);
      }
    }
    if (!bare.empty()) {
      out.push_back({fmt::format("{} carries no schema in its manifest, so key "
                                 "types cannot be judged here. That "
                                 "happens when a table is composed on a node "
                                 "holding none of its members — schema is "
                                 "read from local members only",
                                 joined(bare)),
                     "compose the table where at least one member is held, or "
                     "re-commit it from such a node"});
    }
  }

  if (!plan->DistinctCols.empty()) {
    // An executor count of zero or less is shown as 1, so that the sentence still makes sense.
    out.push_back({fmt::format("COUNT(DISTINCT {}) ships every distinct value to the "
                               "single merge node; each of the "
                               "{} executors sends its own set",
                               joined(plan->DistinctCols), std::max(executors, 1)),
                   "adding nodes makes this shape worse, not better. Count distinct "
                   "within a partition you already "
                   "group by so the work stays in the partial, or accept the merge "
                   "cost"});
  }

  for (const auto& key : plan->GroupKeys) {
    if (!isPlainColumn(key)) continue;
    const std::string type = colType(tables, views, key);
    if (type.empty() || !isStringType(type)) continue;
    auto len = declaredLen(type);
    // Keys known to fit inline need no advice. The two messages below differ because a declared
    // width is a known limit, while without one the cost depends on the values.
    if (len && *len <= kInlineChars) continue;
    if (len) {
      out.push_back({fmt::format("grouping on {} ({}): over {} characters, so each key "
                                 "is a heap pointer rather than "
                                 "an inline string",
                                 key, type, kInlineChars),
                     fmt::format("GROUP BY hash({}), or a substring of {} characters or "
                                 "fewer that is still unique, "
                                 "costs what an integer key costs — a partial-stage "
                                 "saving that grows with rows per "
                                 "node",
                                 key, kInlineChars)});
    } else {
      out.push_back({fmt::format("grouping on {} ({}, no declared width): if values "
                                 "exceed {} characters each key is a heap "
                                 "pointer",
                                 key, type, kInlineChars),
                     fmt::format("GROUP BY hash({}) prices it as an integer whatever the width", key)});
    }
  }

  // Limited says that the LIMIT reached the partial query, where it holds down what each executor
  // sends. The aggregating modes are left out because their partials send groups or distinct
  // values rather than matching rows.
  if ((plan->Mode == "projection" || plan->Mode == "passthrough") && !plan->Limited) {
    out.push_back(
        {"this returns rows rather than aggregates, and carries no "
         "LIMIT, so every matching row crosses the "
         "network to one node",
         "add a LIMIT, or aggregate — the merge is a single node "
         "however large the cluster is"});
  }

  if (!plan->BroadcastViews.empty() && executors > 1) {
    // The empty second text makes formatAdvice print no arrow line: this one is information and
    // asks for no change.
    out.push_back({fmt::format("{} is broadcast: a copy goes to each of the {} executors", joined(plan->BroadcastViews),
                               executors),
                   ""});
  }
  return out;
}

std::string formatAdvice(const std::vector<Advice>& advice) {
  if (advice.empty()) return "";
  std::string out = "advice:\n";
  for (const auto& a : advice) {
    out += "  - " + a.Note + "\n";
    if (!a.Fix.empty()) out += "    -> " + a.Fix + "\n";
  }
  return out;
}

base::Result<columnSizes> columnFootprint(const repo::Repo& r, std::string_view member) {
  auto path = r.BlobPath(member);
  if (!path) return std::unexpected(path.error());
  // parquet_metadata reads the footer, not the column data, and gives one row for each column in
  // each row group, hence the sum by column path.
  auto out = runDuckTimed(DuckdbBinary(), {},
                          fmt::format("SELECT path_in_schema AS c, sum(total_compressed_size) AS b FROM "
                                      "parquet_metadata({}) GROUP BY 1",
                                      SqlLiteral(*path)),
                          true, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  auto rows = detail::jsonRows(*out);
  if (!rows) return std::unexpected(base::Error("unreadable footer"));
  columnSizes sizes;
  for (const auto& row : *rows) {
    auto c = row.find("c");
    auto b = row.find("b");
    // A row without a text name or a size is skipped instead of failing the whole footprint.
    if (c == row.end() || !c->is_string() || b == row.end()) continue;
    if (auto n = detail::jsonCount(*b)) sizes.bytes[c->get<std::string>()] += *n;
  }
  // The rows come from the file-level metadata because the row group figures repeat for each
  // column, and summing those would multiply the count by the number of columns.
  sizes.rows =
      detail::countOf(fmt::format("SELECT sum(num_rows) AS n FROM parquet_file_metadata({})", SqlLiteral(*path))).n;
  return sizes;
}

// Keeps words inside quotes from passing for column names: in kind = 'bytes' only kind is left. A
// doubled quote needs no case of its own, since 'it''s' reads as two quoted pieces side by side
// and both are dropped.
std::string stripSQLLiterals(std::string_view sql) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const auto close = sql.find(c, i + 1);
      // After a quote that is never closed, the rest of the text is dropped.
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    out += c;
  }
  return out;
}

// Compares whole words without regard to case, so a column id is not found in user_id. A word
// counts wherever it stands in the statement, including as an alias. The names come back in the
// spelling of columnBytes, which lets the caller look them up there again.
std::vector<std::string> columnsReferenced(std::string_view sql,
                                           const std::map<std::string, std::int64_t>& columnBytes) {
  static const re2::RE2 word(R"(([A-Za-z_][A-Za-z0-9_]*))");
  const std::string stripped = stripSQLLiterals(sql);
  std::set<std::string> words;
  re2::StringPiece rest(stripped);
  std::string w;
  while (re2::RE2::FindAndConsume(&rest, word, &w)) words.insert(base::ToLower(w));
  std::vector<std::string> out;
  for (const auto& [col, bytes] : columnBytes) {
    if (words.contains(base::ToLower(col))) out.push_back(col);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each early return hands back what is known so far: only the executor count without a plan, the
// mode and view when the table is not listed, the member count and stored size when no footer can
// be read.
SizingFacts CollectSizingFacts(const repo::Repo& r, const std::vector<TableInfo>& tables, const Plan* plan,
                               int executors) {
  SizingFacts f;
  f.Executors = executors;
  if (plan == nullptr) return f;
  f.Mode = plan->Mode;
  f.scatterView = plan->ScatterView;
  auto t = std::find_if(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.View == plan->ScatterView; });
  if (t == tables.end()) return f;
  f.Members = static_cast<int>(t->Members.size());
  f.StoredBytes = t->Bytes;

  auto held = std::find_if(t->Members.begin(), t->Members.end(), [&](const std::string& m) { return r.HasBlob(m); });
  if (held == t->Members.end()) {
    f.Notes.push_back(
        "no member of this table is held locally, so row count "
        "and per-column sizes could not be read; supply "
        "--rows and --read-fraction by hand");
    return f;
  }
  auto sizes = columnFootprint(r, *held);
  if (!sizes) {
    f.Notes.push_back("could not read a parquet footer: " + sizes.error().Text());
    return f;
  }
  f.Sampled = 1;
  // One member stands for all of them: 1,000 rows in the sampled member of a table with 8 members
  // give 8,000.
  f.Rows = sizes->rows * f.Members;
  f.ColumnBytes = sizes->bytes;
  f.Columns = columnsReferenced(plan->Partial, f.ColumnBytes);
  std::int64_t total = 0, named = 0;
  for (const auto& [col, bytes] : f.ColumnBytes) total += bytes;
  for (const auto& col : f.Columns) named += f.ColumnBytes.at(col);
  // Guards the division when the footer yielded no sizes. If the named columns take 30 of 120
  // compressed bytes, the fraction is 0.25, and 4,000 stored bytes count as 1,000 read.
  if (total > 0) {
    f.ReadFraction = static_cast<double>(named) / static_cast<double>(total);
    f.ReadBytes = static_cast<std::int64_t>(f.ReadFraction * static_cast<double>(f.StoredBytes));
  }

  // Only one key is described: the first GROUP BY item, or the first distinct argument when
  // nothing is grouped.
  if (!plan->GroupKeys.empty()) {
    f.GroupKey = plan->GroupKeys.front();
  } else if (!plan->DistinctCols.empty()) {
    f.GroupKey = plan->DistinctCols.front();
  }
  if (!f.GroupKey.empty()) {
    f.GroupKeyType = colType(tables, planViews(*plan), f.GroupKey);
    // Zero means that no width is known, and EstimatorCommand then leaves --key-chars out.
    f.GroupKeyChars = declaredLen(f.GroupKeyType).value_or(0);
  }
  return f;
}

std::string EstimatorCommand(const SizingFacts& f) {
  constexpr std::string_view kBreak = " \\\n    ";
  std::string out = "experiments/sizing/estimate --recommend";
  if (f.Rows > 0) out += fmt::format("{}--rows {}", kBreak, f.Rows);
  if (f.ReadFraction > 0) out += fmt::format(" --read-fraction {:.3f}", f.ReadFraction);
  // A key of unknown type stays varchar; only a known type that is no string makes it integer.
  std::string_view keyKind = "varchar";
  if (f.GroupKey.empty()) {
    keyKind = "none";
  } else if (!f.GroupKeyType.empty() && !isStringType(f.GroupKeyType)) {
    keyKind = "integer";
  }
  out += fmt::format("{}--group-key {}", kBreak, keyKind);
  if (f.GroupKeyChars > 0) out += fmt::format(" --key-chars {}", f.GroupKeyChars);
  if (!f.GroupKey.empty()) {
    // The key comes from the caller's statement: the whole query is one
    // single-quoted word, so nothing in it is expanded when pasted.
    out += fmt::format("{}--groups $(kestrune sql --scatter {})", kBreak,
                       shellWord(fmt::format("SELECT count(DISTINCT {}) FROM {}", f.GroupKey, f.scatterView)));
  }
  return out;
}

std::string formatSizing(const SizingFacts& f) {
  std::string out = "sizing inputs (measured from parquet footers, not estimated):\n";
  // Facts that are zero or empty are left out, so a table without a local member still shows its
  // stored size, the note and the command.
  if (f.Rows > 0) out += fmt::format("  rows            {} across {} member(s)\n", commas(f.Rows), f.Members);
  if (f.StoredBytes > 0) out += fmt::format("  stored          {}\n", humanBytes(f.StoredBytes));
  if (f.ReadFraction > 0) {
    out += fmt::format("  reads           {} of it ({:.1f}%), columns: {}\n", humanBytes(f.ReadBytes),
                       f.ReadFraction * 100, joined(f.Columns));
  }
  if (!f.GroupKey.empty()) {
    out += fmt::format("  group key       {} ({})\n", f.GroupKey,
                       f.GroupKeyType.empty() ? "type unknown" : f.GroupKeyType);
  }
  for (const auto& n : f.Notes) out += fmt::format("  note            {}\n", n);
  out += "\n  size a cluster for it:\n";
  // Kept in a named string because rest is a view into it for the whole loop.
  const std::string text = EstimatorCommand(f);
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    // Indents the command line by line. On the last line nl is npos and substr takes what remains,
    // so it is printed before the loop ends. Continuation lines bring four spaces of their own and
    // end up at eight.
    out += fmt::format("    {}\n", rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace kestrune::lake
