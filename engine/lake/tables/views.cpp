/*
 * Turns table specifications into the DuckDB statements that bind them as views, and resolves the
 * keys encrypted members need. ViewStmtsPartial drives it: it sorts out names that cannot be
 * bound, emits the schemas, then for each table the key, the view and the flat alias. That order
 * matters, because each statement relies on the ones before it. Key resolution goes from the
 * marker through KnownMasters to either a master key itself or an unwrapped data key.
 */
#include "engine/lake/tables/views.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine/keys/keys.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/tables/views_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCompat = "lirso_compat";
constexpr std::string_view kPgCompat = "pg_compat";

std::string schemaStmt(std::string_view schema) { return fmt::format("CREATE SCHEMA IF NOT EXISTS \"{}\";", schema); }

std::string withoutSuffix(std::string_view name, std::string_view suffix) {
  if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

// The name part of SplitName, made safe.
std::string namePart(std::string_view name) { return detail::wordSafe(repo::SplitName(name).second); }

std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A value that is not a string reads like a missing one, so callers see an empty string for
  // both.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The quoted paths of every member, or none when one is not held here.
std::optional<std::string> memberFiles(repo::Repo& r, const std::vector<std::string>& members) {
  std::vector<std::string> paths;
  // One absent member gives up the whole table, since a view over the rest would silently return
  // fewer rows.
  for (const std::string& m : members) {
    // Only a blob hash becomes a path.
    if (!r.BlobPath(m) || !r.HasBlob(m)) return std::nullopt;
    paths.push_back(r.BlobPathEnsured(m));
  }
  return SqlFileList(paths);
}

}  // namespace

std::string ViewNameOf(std::string_view name) { return detail::wordSafe(withoutSuffix(name, ".table")); }

bool HasBindableName(std::string_view name) {
  const std::string rest = withoutSuffix(withoutSuffix(name, ".collection"), ".table");
  const std::string part = repo::SplitName(rest).second;
  // For "crm.%%.table" the name part is "%%", which has no word character; made safe it would be
  // only "__", so the table is refused instead.
  return std::any_of(part.begin(), part.end(), detail::isWordChar);
}

std::string SchemaOf(std::string_view name) {
  const std::string schema = repo::SplitName(name).first;
  // Empty stands for main, and callers test for that to leave out the schema prefix and the alias.
  return schema == "main" ? std::string() : detail::wordSafe(schema);
}

std::string ViewRefOf(std::string_view name) {
  const std::string schema = SchemaOf(name);
  // "crm.orders.table" gives "crm"."orders", while ViewNameOf flattens the same name to
  // crm_orders.
  const std::string ref = "\"" + namePart(withoutSuffix(name, ".table")) + "\"";
  return schema.empty() ? ref : "\"" + schema + "\"." + ref;
}

std::string QualifiedAliasStmt(std::string_view name) {
  const std::string schema = SchemaOf(name);
  if (schema.empty()) return {};
  // Selects from the table's own view, so it has to run after the statement that creates that
  // view.
  return fmt::format("CREATE OR REPLACE VIEW \"{}\".\"{}\" AS SELECT * FROM \"{}\".\"{}\";", kCompat, ViewNameOf(name),
                     schema, namePart(withoutSuffix(name, ".table")));
}

std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& names) {
  // The set both sorts the statements and merges schemas whose safe forms are equal.
  std::set<std::string> stmts;
  for (const std::string& n : names) {
    if (std::string schema = SchemaOf(n); !schema.empty()) stmts.insert(schemaStmt(schema));
  }
  return {stmts.begin(), stmts.end()};
}

ViewStmts ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs) {
  ViewStmts out;
  std::vector<const ViewSpec*> bindable;
  std::vector<std::string> names;
  for (const ViewSpec& s : specs) {
    if (HasBindableName(s.Name)) {
      bindable.push_back(&s);
      names.push_back(s.Name);
    } else {
      out.LeftOut.push_back(s.Name);
    }
  }
  // Built before members are looked at, so a schema is created even if its only table is left out
  // later.
  out.Stmts = SchemaStmtsFor(names);
  if (!out.Stmts.empty()) {
    out.Stmts.push_back(schemaStmt(kCompat));
    out.Stmts.push_back(schemaStmt(kPgCompat));
    // With the compatibility schema on the path, a query can say crm_orders without naming
    // lirso_compat.
    out.Stmts.push_back(fmt::format("SET search_path='main,{},{}';", kCompat, kPgCompat));
  }

  std::map<std::string, std::string> keyNames;  // data key → its DuckDB name
  for (const ViewSpec* s : bindable) {
    if (s->Members.empty()) continue;
    auto files = memberFiles(r, s->Members);
    if (!files) {
      out.LeftOut.push_back(s->Ref.empty() ? s->Name : s->Ref);
      continue;
    }
    std::string option;
    if (!s->Enc.is_null()) {
      auto key = ResolveDataKeyMarker(r, s->Enc, s->Name);
      if (key && !key->empty()) {
        // The name is formatted before the insertion, so the first key gets lirso_k0 and the next
        // distinct one lirso_k1. A key already in the map keeps its name and is not registered
        // again.
        auto [it, fresh] = keyNames.try_emplace(*key, fmt::format("lirso_k{}", keyNames.size()));
        if (fresh) {
          // Must come before the view, because DuckDB reads the encrypted footer when it creates
          // the view.
          out.Stmts.push_back(fmt::format("PRAGMA add_parquet_key({}, {});", SqlLiteral(it->second), SqlKeyLiteral(*key)));
        }
        // Doubled braces are fmt's escape; the result reads ", encryption_config={footer_key:
        // 'lirso_k0'}".
        option = fmt::format(", encryption_config={{footer_key: {}}}", SqlLiteral(it->second));
      }
    }
    out.Stmts.push_back(
        fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}]{});", ViewRefOf(s->Name), *files, option));
    if (std::string alias = QualifiedAliasStmt(s->Name); !alias.empty()) out.Stmts.push_back(std::move(alias));
  }
  return out;
}

std::vector<std::string> KnownMasters(const repo::Repo& r) {
  std::vector<std::string> out;
  // An unset library key is skipped, which makes the first earlier key the front of the list.
  if (std::string key = r.EncryptionKey(); !key.empty()) out.push_back(std::move(key));
  for (std::string& k : r.EncryptionKeyHistory()) out.push_back(std::move(k));
  return out;
}

base::Result<std::string> ResolveDataKeyMarker(const repo::Repo& r, const nlohmann::json& marker,
                                               std::string_view table) {
  // Comes before the master check, so plain tables resolve on a node that holds no key.
  if (marker.is_null() || marker == false) return std::string();
  const std::vector<std::string> masters = KnownMasters(r);
  // Comes before the shape check: without masters, even a malformed marker reports the missing
  // key.
  if (masters.empty()) {
    return base::Errorf(
        "{} is encrypted and this node holds no library key — copy the \"encryptionKey\" field from a key-holding "
        "peer's .lirso/config.json",
        base::Quote(table));
  }
  if (marker == true) return masters.front();
  if (!marker.is_object()) return base::Errorf("{} has an unrecognized encrypted marker shape", base::Quote(table));
  const std::string mk = textOf(marker, "mk");
  std::vector<std::string> ids;
  for (const std::string& m : masters) {
    // The first master with a matching id decides; if unwrapping with it fails, that failure is
    // returned and no other master is tried.
    if (keys::KeyID(m) == mk) return keys::UnwrapKey(m, textOf(marker, "k"), table);
    ids.push_back(keys::KeyID(m));
  }
  return base::Errorf("{} is wrapped by master key {}; this node holds {} — copy the current key from the rotating node",
                      base::Quote(table), mk, fmt::join(ids, ", "));
}

base::Result<std::string> ResolveDataKey(const repo::Repo& r, const nlohmann::json& manifest, std::string_view table) {
  // A manifest that is no object, or has no marker, counts as a plain table and gives an empty
  // key.
  if (!manifest.is_object()) return std::string();
  auto it = manifest.find("encrypted");
  if (it == manifest.end()) return std::string();
  return ResolveDataKeyMarker(r, *it, table);
}

}  // namespace kestrune::lake
