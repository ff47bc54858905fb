#include "engine/repo/fts.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include <re2/re2.h>

#include "engine/repo/repo.h"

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
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  const std::string_view trimmed =
      first == std::string_view::npos
          ? std::string_view()
          : text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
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

base::Result<void> Repo::refreshTouched(util::dbq& q, const Touched& touched) {
  for (const std::string& h : touched) {
    if (auto r = refreshFtsQ(q, h); !r) return r;
  }
  return base::Ok();
}

}  // namespace kestrune::repo
