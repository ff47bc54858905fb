#include "engine/repo/fts_internal.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/utf8.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/row_runs_internal.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

// A real number in its shortest form that reads back the same, in exponent
// form when the decimal exponent is below -4 or at least 6 ("1e-05",
// "1.2345675e+06").
std::string ShortestReal(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string NumberText(double d) {
  // Whole values inside the 64-bit range read as integers; past it a
  // conversion has no defined value.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isfinite(d) && d == std::trunc(d) && d < kLimit && d >= -kLimit) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return ShortestReal(d);
}

void Walk(const json& v, const std::string& path, std::vector<std::string>& out) {
  switch (v.type()) {
    case json::value_t::null:
      out.push_back(path);
      return;
    case json::value_t::object:
      // A std::map-backed object iterates its keys in byte order.
      for (const auto& [k, child] : v.items()) Walk(child, path + "." + k, out);
      return;
    case json::value_t::array:
      for (const json& child : v) Walk(child, path, out);
      return;
    case json::value_t::boolean:
      out.push_back(path + (v.get<bool>() ? " true" : " false"));
      return;
    case json::value_t::string:
      out.push_back(path + " " + v.get<std::string>());
      return;
    default:
      if (v.is_number()) out.push_back(path + " " + NumberText(v.get<double>()));
      return;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

}  // namespace

json tryParseJSON(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (!LooksLikeJSON(trimmed)) return std::string(text);
  // Numbers become reals, as a generic JSON decoder gives them.
  json v = json::parse(
      trimmed,
      [](int, json::parse_event_t, json& parsed) {
        if (parsed.is_number()) parsed = parsed.get<double>();
        return true;
      },
      false);
  if (v.is_discarded()) return std::string(text);
  return v;
}

std::string flattenMetaForFts(std::string_view key, std::string_view value) {
  std::vector<std::string> parts;
  Walk(tryParseJSON(value), std::string(key), parts);
  return Join(parts);
}

std::string Repo::extractContent(std::string_view hash, std::string_view mime,
                                 std::int64_t length) const {
  if (!IsTextMime(mime) || length <= 0) return {};
  // A blob held only in the object-store tier has no local file and so no content.
  auto path = BlobPath(hash);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string buf(static_cast<std::size_t>(std::min(length, kFtsContentBytes)), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  RE2::GlobalReplace(&buf, ControlCharRun(), " ");
  return buf;
}

base::Result<void> Repo::refreshFtsQ(util::dbq& q, std::string_view hash) {
  auto old = q.QueryRow("SELECT fts_rowid FROM fts_map WHERE hash = ?", hash);
  if (old) {
    if (auto r = q.Exec("DELETE FROM fts WHERE rowid = ?", old->Int(0)); !r)
      return std::unexpected(r.error());
    if (auto r = q.Exec("DELETE FROM fts_map WHERE hash = ?", hash); !r)
      return std::unexpected(r.error());
  } else if (!old.error().Is(util::kErrNoRows)) {
    return std::unexpected(old.error());
  }

  auto file =
      q.QueryRow("SELECT name, mime, length FROM files WHERE hash = ? AND deleted = 0", hash);
  if (!file) {
    if (file.error().Is(util::kErrNoRows)) return base::Ok();
    return std::unexpected(file.error());
  }
  const std::string name = file->Text(0);
  const std::string mime = file->Text(1);
  const std::int64_t length = file->Int(2);

  std::vector<std::string> tags;
  auto trows = q.Query("SELECT tag FROM tags WHERE hash = ? AND deleted = 0 ORDER BY tag", hash);
  if (!trows) return std::unexpected(trows.error());
  while (trows->Next()) tags.push_back(trows->Current().Text(0));
  if (auto r = trows->Err(); !r) return r;

  std::vector<std::string> meta;
  auto mrows =
      q.Query("SELECT key, value FROM meta WHERE hash = ? AND deleted = 0 ORDER BY key", hash);
  if (!mrows) return std::unexpected(mrows.error());
  while (mrows->Next()) {
    meta.push_back(flattenMetaForFts(mrows->Current().Text(0), mrows->Current().Text(1)));
  }
  if (auto r = mrows->Err(); !r) return r;

  const std::string content =
      EngineFileName(name) ? std::string() : extractContent(hash, mime, length);
  auto ins = q.Exec("INSERT INTO fts (hash, name, tags, meta, content) VALUES (?, ?, ?, ?, ?)",
                    hash, name, Join(tags), Join(meta), content);
  if (!ins) return std::unexpected(ins.error());
  auto map = q.Exec("INSERT OR REPLACE INTO fts_map (hash, fts_rowid) VALUES (?, ?)", hash,
                    ins->LastInsertId);
  if (!map) return std::unexpected(map.error());
  return base::Ok();
}

base::Result<void> Repo::refreshTouched(util::dbq& q, const detail::Touched& touched) {
  // What refreshFtsQ reads of each hash, read for many hashes a statement;
  // the rows are then replaced hash by hash in order, as refreshFtsQ would,
  // so that each new row gets the row id it would have got.
  const std::vector<std::string_view> hashes(touched.begin(), touched.end());
  struct Live {
    std::string name, mime;
    std::int64_t length = 0;
    std::vector<std::string> tags, meta;
  };
  std::map<std::string, std::int64_t, std::less<>> old;
  std::map<std::string, Live, std::less<>> live;
  auto read = [&](std::string_view head, std::string_view tail, auto&& take) {
    return rowRuns(
        head, "?", tail, hashes.size(),
        [&](std::size_t i, std::vector<util::Arg>& a) { a.emplace_back(hashes[i]); },
        [&](const std::string& sql, const std::vector<util::Arg>& args) -> base::Result<void> {
          auto rows = q.QueryArgs(sql, args);
          if (!rows) return std::unexpected(rows.error());
          while (rows->Next()) take(rows->Current());
          return rows->Err();
        });
  };
  auto r = read("SELECT hash, fts_rowid FROM fts_map WHERE hash IN (", ")",
                [&](const util::Row& row) { old[row.Text(0)] = row.Int(1); });
  if (!r) return r;
  r = read("SELECT hash, name, mime, length FROM files WHERE deleted = 0 AND hash IN (", ")",
           [&](const util::Row& row) {
             Live& f = live[row.Text(0)];
             f.name = row.Text(1);
             f.mime = row.Text(2);
             f.length = row.Int(3);
           });
  if (!r) return r;
  r = read("SELECT hash, tag FROM tags WHERE deleted = 0 AND hash IN (", ") ORDER BY hash, tag",
           [&](const util::Row& row) {
             if (auto f = live.find(row.Text(0)); f != live.end()) f->second.tags.push_back(row.Text(1));
           });
  if (!r) return r;
  r = read("SELECT hash, key, value FROM meta WHERE deleted = 0 AND hash IN (",
           ") ORDER BY hash, key", [&](const util::Row& row) {
             if (auto f = live.find(row.Text(0)); f != live.end()) {
               f->second.meta.push_back(flattenMetaForFts(row.Text(1), row.Text(2)));
             }
           });
  if (!r) return r;

  std::vector<std::string_view> unmapped;
  std::vector<std::pair<std::string_view, std::int64_t>> mapped;
  for (std::string_view h : hashes) {
    if (auto o = old.find(h); o != old.end()) {
      if (auto d = q.Exec("DELETE FROM fts WHERE rowid = ?", o->second); !d)
        return std::unexpected(d.error());
      unmapped.push_back(h);
    }
    auto f = live.find(h);
    if (f == live.end()) continue;
    const Live& l = f->second;
    const std::string content =
        EngineFileName(l.name) ? std::string() : extractContent(h, l.mime, l.length);
    auto ins = q.Exec("INSERT INTO fts (hash, name, tags, meta, content) VALUES (?, ?, ?, ?, ?)",
                      h, l.name, Join(l.tags), Join(l.meta), content);
    if (!ins) return std::unexpected(ins.error());
    mapped.emplace_back(h, ins->LastInsertId);
  }
  r = execRuns(q, "DELETE FROM fts_map WHERE hash IN (", "?", ")", unmapped.size(),
               [&](std::size_t i, std::vector<util::Arg>& a) { a.emplace_back(unmapped[i]); });
  if (!r) return r;
  return execRuns(q, "INSERT OR REPLACE INTO fts_map (hash, fts_rowid) VALUES ", "(?, ?)", "",
                  mapped.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                    a.insert(a.end(), {mapped[i].first, mapped[i].second});
                  });
}

}  // namespace kestrune::repo
