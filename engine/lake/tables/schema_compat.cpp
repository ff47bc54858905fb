/*
 * Compares a batch's columns with a table's by count first, then by name and exact type text, and
 * returns at the first mismatch. Position plays no part, so a reordered batch passes.
 */
#include "engine/lake/tables/schema_compat_internal.h"

#include <algorithm>

#include "base/gofmt.h"

namespace kestrune::lake {

base::Result<void> schemaCompatible(const std::vector<repo::SchemaCol>& table,
                                    const std::vector<repo::SchemaCol>& batch) {
  if (batch.size() != table.size()) {
    return base::Errorf(
        "batch has {} column(s), table has {} — schema drift; the record does not match the table it is landing in",
        batch.size(), table.size());
  }
  for (const repo::SchemaCol& col : batch) {
    // A linear search by name; the first table column so named supplies the type to compare.
    auto it = std::find_if(table.begin(), table.end(), [&](const repo::SchemaCol& t) { return t.Name == col.Name; });
    if (it == table.end()) return base::Errorf("batch has column {} which the table does not", base::Quote(col.Name));
    if (it->Type != col.Type) {
      return base::Errorf("batch column {} is {} but the table has {}", base::Quote(col.Name), col.Type, it->Type);
    }
  }
  return base::Ok();
}

}  // namespace kestrune::lake
