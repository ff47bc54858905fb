// The query log. Each record is one insert and one trim on the catalogue,
// outside the write lock; a record that cannot be written is simply lost.

#include "engine/repo/query_log.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/utf8.h"
#include "engine/repo/clock_internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_internal.h"

namespace kestrune::repo {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kRedacted = "[redacted]";
// Removed literals shorter than this are not looked for in failure texts,
// where they would match ordinary words.
constexpr std::size_t kScrubMin = 4;

// A whole number from the environment, white space around it ignored; def
// when unset, unreadable or below min.
std::int64_t EnvWhole(const std::string& name, std::int64_t def, std::int64_t min) {
  const std::string v = base::EnvString(name, "");
  std::string_view s = base::TrimSpace(v);
  if (s.empty()) return def;
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || out < min) return def;
  return out;
}

// One statement of a query text as the redaction sees it.
struct Stmt {
  struct Span {
    std::size_t begin, end;  // in the query text; a literal's quotes included
    std::string text;        // a word upper-cased, or what lies between a literal's quotes
  };
  std::vector<Span> words;     // outside literals and comments
  std::vector<Span> literals;  // string literals
  std::size_t end = 0;         // its ";" or the end of the text
};

bool LogSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool WordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool WordChar(char c) { return WordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Reads the quoted literal whose opening quote is at quote (begin is where it
// starts, before an E prefix); an unterminated literal runs to the end.
std::size_t ReadQuoted(std::string_view sql, std::size_t begin, std::size_t quote, bool backslash,
                       Stmt& st) {
  std::size_t j = quote + 1;
  while (j < sql.size()) {
    if (backslash && sql[j] == '\\') {
      j += 2;
    } else if (sql[j] == '\'') {
      if (j + 1 < sql.size() && sql[j + 1] == '\'') {
        j += 2;
      } else {
        break;
      }
    } else {
      ++j;
    }
  }
  const std::size_t close = std::min(j, sql.size());
  const std::size_t end = std::min(close + 1, sql.size());
  st.literals.push_back({begin, end, std::string(sql.substr(quote + 1, close - quote - 1))});
  return end;
}

// Splits sql into statements at top-level semicolons, with their words and
// string literals; comments and quoted identifiers hide what they hold.
std::vector<Stmt> ScanStatements(std::string_view sql) {
  std::vector<Stmt> out(1);
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    Stmt& st = out.back();
    const char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      i = std::min(sql.find('\n', i), n);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const auto e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '\'') {
      i = ReadQuoted(sql, i, i, false, st);
    } else if (c == '"') {
      std::string word;
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        if (sql[j] != '"') {
          word += sql[j];
        } else if (j + 1 < n && sql[j + 1] == '"') {
          word += '"';
          ++j;
        } else {
          break;
        }
      }
      st.words.push_back({i, std::min(j + 1, n), base::ToUpperASCII(word)});
      i = std::min(j + 1, n);
    } else if (c == '$' && i + 1 < n && !(sql[i + 1] >= '0' && sql[i + 1] <= '9')) {
      std::size_t j = i + 1;
      while (j < n && WordStart(sql[j])) ++j;
      if (j < n && sql[j] == '$') {
        const std::string_view tag = sql.substr(i, j - i + 1);
        const auto close = sql.find(tag, j + 1);
        const std::size_t content_end = close == std::string_view::npos ? n : close;
        const std::size_t end = close == std::string_view::npos ? n : close + tag.size();
        st.literals.push_back({i, end, std::string(sql.substr(j + 1, content_end - j - 1))});
        i = end;
      } else {
        ++i;
      }
    } else if (WordStart(c)) {
      std::size_t j = i;
      while (j < n && WordChar(sql[j])) ++j;
      const std::string_view word = sql.substr(i, j - i);
      if ((word == "E" || word == "e") && j < n && sql[j] == '\'') {
        i = ReadQuoted(sql, i, j, true, st);
      } else {
        st.words.push_back({i, j, base::ToUpperASCII(word)});
        i = j;
      }
    } else if (c == ';') {
      st.end = i;
      out.emplace_back();
      ++i;
    } else {
      ++i;
    }
  }
  out.back().end = n;
  return out;
}

// The parts of a statement that hold secrets: every literal of one that
// creates a secret or adds a key, the value of a SET of a secret setting.
std::vector<Stmt::Span> SecretParts(std::string_view sql, Stmt& st) {
  const auto& w = st.words;
  for (const auto& x : w) {
    if (x.text == "ADD_PARQUET_KEY" || x.text == "ENCRYPTION_KEY") return std::move(st.literals);
  }
  if (w.empty()) return {};
  if (w[0].text == "CREATE") {
    // CREATE [OR REPLACE] [PERSISTENT | TEMPORARY] SECRET
    for (std::size_t k = 1; k < std::min<std::size_t>(w.size(), 5); ++k) {
      if (w[k].text == "SECRET") return std::move(st.literals);
    }
  }
  if (w[0].text != "SET") return {};
  std::size_t k = 1;
  if (k < w.size() && (w[k].text == "GLOBAL" || w[k].text == "SESSION" || w[k].text == "LOCAL" ||
                       w[k].text == "VARIABLE")) {
    ++k;
  }
  if (k >= w.size()) return {};
  bool secret = false;
  for (std::string_view part : {"KEY", "SECRET", "TOKEN", "PASSWORD", "CREDENTIAL", "CONNECTION"}) {
    secret = secret || w[k].text.find(part) != std::string::npos;
  }
  if (!secret) return {};
  // A bare word is taken as a text too, so the whole value goes, not only literals.
  std::size_t b = w[k].end;
  while (b < st.end && (LogSpace(sql[b]) || sql[b] == '=')) ++b;
  if (k + 1 < w.size() && w[k + 1].text == "TO" && w[k + 1].begin == b) {
    b = w[k + 1].end;
    while (b < st.end && LogSpace(sql[b])) ++b;
  }
  std::size_t e = st.end;
  while (e > b && LogSpace(sql[e - 1])) --e;
  if (b >= e) return {};
  std::string text(sql.substr(b, e - b));
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  return {{b, e, std::move(text)}};
}

// text with every removed secret of kScrubMin bytes or more replaced.
std::string Scrub(std::string text, const std::vector<std::string>& removed) {
  for (const auto& r : removed) {
    if (r.size() < kScrubMin) continue;
    for (auto pos = text.find(r); pos != std::string::npos;
         pos = text.find(r, pos + kRedacted.size())) {
      text.replace(pos, r.size(), kRedacted);
    }
  }
  return text;
}

// The stored participants; empty when they do not decode.
std::vector<QueryPart> DecodeParts(const std::string& text) {
  std::vector<QueryPart> out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  try {
    for (const auto& e : j) {
      QueryPart p;
      auto field = [&](const char* key, auto& dst) {
        if (auto it = e.find(key); it != e.end() && !it->is_null()) {
          it->get_to(dst);
        }
      };
      if (!e.is_object()) return {};
      field("name", p.Name);
      field("members", p.Members);
      field("secs", p.Secs);
      field("err", p.Err);
      field("inRows", p.InRows);
      field("basis", p.Basis);
      out.push_back(std::move(p));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

}  // namespace

void to_json(ojson& j, const QueryPart& p) {
  j = ojson::object();
  j["name"] = p.Name;
  j["members"] = p.Members;
  j["secs"] = p.Secs;
  if (!p.Err.empty()) j["err"] = p.Err;
  if (p.InRows != 0) j["inRows"] = p.InRows;
  if (!p.Basis.empty()) j["basis"] = p.Basis;
}

void to_json(ojson& j, const QueryRecord& r) {
  j = ojson::object();
  j["id"] = r.ID;
  j["started"] = r.Started;
  j["secs"] = r.Secs;
  j["sql"] = r.SQL;
  j["rows"] = r.Rows;
  j["scattered"] = r.Scattered;
  if (!r.Participants.empty()) j["participants"] = r.Participants;
  if (!r.Err.empty()) j["err"] = r.Err;
  j["origin"] = r.Origin;
}

std::int64_t QueryLogKeep() { return EnvWhole("LIRSO_QUERYLOG_KEEP", 2000, 0); }

std::int64_t queryLogSQLChars() { return EnvWhole("LIRSO_QUERYLOG_SQL_CHARS", 4000, 1); }

std::string redactSecrets(std::string_view sql, std::vector<std::string>& removed) {
  std::vector<Stmt::Span> cut;
  for (auto& st : ScanStatements(sql)) {
    for (auto& part : SecretParts(sql, st)) cut.push_back(std::move(part));
  }
  if (cut.empty()) return std::string(sql);
  std::string out;
  std::size_t at = 0;
  for (auto& l : cut) {
    out.append(sql.substr(at, l.begin - at));
    out += '\'';
    out += kRedacted;
    out += '\'';
    at = l.end;
    removed.push_back(std::move(l.text));
  }
  out.append(sql.substr(at));
  return out;
}

void QueryLog::LogQuery(const QueryRecord& rec) {
  const std::int64_t keep = QueryLogKeep();
  if (keep == 0 || !repo_.db_) return;
  std::vector<std::string> removed;
  std::string sql = redactSecrets(rec.SQL, removed);
  const auto chars = static_cast<std::size_t>(queryLogSQLChars());
  if (sql.size() > chars) sql = std::string(base::TruncateBytes(sql, chars)) + "…";
  std::string parts;
  if (!rec.Participants.empty()) {
    parts = ojson(rec.Participants).dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  auto ins = repo_.DB().Exec(
      "INSERT INTO query_log (started, secs, sql, rows, scattered, participants, err, origin) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      rec.Started != 0 ? rec.Started : nowMillis(), rec.Secs, sql, rec.Rows, rec.Scattered, parts,
      Scrub(rec.Err, removed), rec.Origin);
  if (!ins) return;
  (void)repo_.DB().Exec("DELETE FROM query_log WHERE id <= (SELECT MAX(id) FROM query_log) - ?", keep);
}

base::Result<std::vector<QueryRecord>> QueryLog::Queries(int limit) {
  if (limit < 1 || limit > 5000) limit = 200;
  auto rows = repo_.DB().Query(
      "SELECT id, started, secs, sql, rows, scattered, participants, err, origin FROM query_log "
      "ORDER BY id DESC LIMIT ?",
      limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<QueryRecord> out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    QueryRecord r{.ID = row.Int(0),
                  .Started = row.Int(1),
                  .Secs = row.Double(2),
                  .SQL = row.Text(3),
                  .Rows = row.Int(4),
                  .Scattered = !row.IsNull(5) && row.Int(5) == 1,
                  .Participants = {},
                  .Err = row.Text(7),
                  .Origin = row.Text(8)};
    if (const std::string parts = row.Text(6); !parts.empty()) r.Participants = DecodeParts(parts);
    out.push_back(std::move(r));
  }
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

}  // namespace kestrune::repo
