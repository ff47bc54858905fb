/*
 * Runs schemaCompatible over one fixed two-column table and compares the whole error text.
 */
#include "engine/lake/tables/schema_compat_internal.h"

#include <gtest/gtest.h>

namespace kestrune::lake {
namespace {

using Cols = std::vector<repo::SchemaCol>;

// The three-column batch also pins the order of the checks: its column x is unknown to the table,
// yet the count is what gets reported.
TEST(SchemaCompatible, OrderFreeSameNamesAndTypes) {
  const Cols table = {{"id", "BIGINT"}, {"name", "VARCHAR"}};
  const struct {
    Cols batch;
    std::string err;  // empty: compatible
  } cases[] = {
      {{{"name", "VARCHAR"}, {"id", "BIGINT"}}, ""},
      {{{"id", "INTEGER"}, {"name", "VARCHAR"}}, "batch column \"id\" is INTEGER but the table has BIGINT"},
      {{{"id", "BIGINT"}, {"name", "VARCHAR"}, {"x", "DOUBLE"}},
       "batch has 3 column(s), table has 2 — schema drift; the record does not match the table it is landing in"},
      {{{"id", "BIGINT"}, {"nom", "VARCHAR"}}, "batch has column \"nom\" which the table does not"},
      // Type texts are compared exactly.
      {{{"id", "BIGINT"}, {"name", "VARCHAR(16)"}}, "batch column \"name\" is VARCHAR(16) but the table has VARCHAR"},
  };
  for (const auto& c : cases) {
    auto got = schemaCompatible(table, c.batch);
    // The match is on full messages, so rewording an error in schemaCompatible means changing its
    // case here too.
    EXPECT_EQ(got ? "" : got.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace kestrune::lake
