#include "engine/lake/tables/append.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/schema_compat_internal.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

base::Result<std::pair<repo::TableEntry, std::int64_t>> PrepareAppend(repo::Repo& r, std::string_view name,
                                                                      const std::string& path) {
  const std::string table = TableName(name);
  auto counted = duckJSON(DuckdbBinary(), {}, fmt::format("SELECT count(*) AS n FROM read_parquet({})", SqlLiteral(path)));
  if (!counted) return base::Errorf("batch is not readable as parquet: {}", counted.error().Text());
  std::int64_t rows = 0;
  if (!counted->empty() && (*counted)[0].contains("n") && (*counted)[0]["n"].is_number()) {
    rows = (*counted)[0]["n"].get<std::int64_t>();
  }

  std::string base;
  std::optional<Manifest> head;
  if (auto ref = r.Catalog().ResolveRef(table)) {
    base = *ref;
    head = currentTable(r, table);
    std::string why;
    if (!head && !r.HasBlob(base)) {
      auto got = fetchManifest(r, base);
      if (!got) why = got.error().Text();
    }
    if (!head) head = currentTable(r, table);
    if (!head) {
      return base::Errorf(
          "{}'s current manifest {} is not held here and no peer offered it; refusing to append over it{}", name,
          base.substr(0, 10), why.empty() ? "" : " (" + why + ")");
    }
  }

  auto added = r.Files().addFileInner(path, "", "", {}, {});
  if (!added) return std::unexpected(added.error());
  repo::TableEntry e;
  e.Name = table;
  std::vector<std::string> members = head ? head->Members : std::vector<std::string>{};
  members.push_back(added->Hash);
  e.Members = std::move(members);

  auto batch = SchemaForMembers(r, {added->Hash});
  if (!batch) return std::unexpected(batch.error());
  if (head && !head->Schema.empty()) {
    if (auto ok = schemaCompatible(head->Schema, *batch); !ok) return std::unexpected(ok.error());
    e.Schema = head->Schema;
  } else {
    e.Schema = std::move(*batch);
  }

  repo::NumStats num = head ? head->Stats : repo::NumStats{};
  repo::TextStats text = head ? head->StrStats : repo::TextStats{};
  FooterStats fresh = AllStatsForMembers(r, {added->Hash});
  if (fresh.Num) num.insert(fresh.Num->begin(), fresh.Num->end());
  if (fresh.Text) text.insert(fresh.Text->begin(), fresh.Text->end());
  if (!num.empty()) e.Stats = std::move(num);
  if (!text.empty()) e.StrStats = std::move(text);

  e.Guard = true;
  e.Base = base;
  if (head) {
    e.Indexes = head->Indexes;
    e.TextIndex = head->TextIndex;
    if (!head->Encrypted.is_null()) e.Encrypted = head->Encrypted;
  }
  return std::pair{std::move(e), rows};
}

}  // namespace kestrune::lake
