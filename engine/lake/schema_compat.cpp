/*
 * Checks a batch's columns against a table's by comparing counts, then looking up each batch
 * column's type by name, so column order plays no part.
 */
#include "engine/lake/schema_compat.h"

#include <map>
#include <string>

#include "base/gofmt.h"

namespace kestrune::lake {

base::Result<void> schemaCompatible(const std::vector<repo::SchemaCol>& table,
                                    const std::vector<repo::SchemaCol>& batch) {
  // The loop below walks only the batch, so a batch that merely lacks a table column is refused
  // here and nowhere later.
  if (batch.size() != table.size()) {
    return base::Errorf(
        "batch has {} column(s), table has {} — schema drift; the record does not match the table it is landing in",
        batch.size(), table.size());
  }
  std::map<std::string, std::string, std::less<>> types;
  for (const repo::SchemaCol& c : table) types.emplace(c.Name, c.Type);
  for (const repo::SchemaCol& c : batch) {
    auto it = types.find(c.Name);
    if (it == types.end()) return base::Errorf("batch has column {} which the table does not", base::Quote(c.Name));
    if (it->second != c.Type) {
      return base::Errorf("batch column {} is {} but the table has {}", base::Quote(c.Name), c.Type, it->second);
    }
  }
  return base::Ok();
}

}  // namespace kestrune::lake
