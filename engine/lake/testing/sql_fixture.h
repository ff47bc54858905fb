#pragma once
// Tests only: stores whose tables have real Parquet members written by
// DuckDB.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/testing/catalog_fixture.h"
#include "engine/repo/manifest.h"

namespace kestrune::lake::testing {

class SqlTest : public CatalogTest {
 protected:
  // select's rows written as a Parquet file in the test folder; its path.
  std::string WriteParquet(const std::string& select) {
    const std::string path = fmt::format("{}/batch-{}.parquet", tmp_, ++files_);
    auto w = runDuckTimed(kInProc, {}, fmt::format("COPY ({}) TO {} (FORMAT parquet)", select, SqlLiteral(path)), false,
                          std::chrono::seconds(0));
    EXPECT_TRUE(w) << w.error().Text();
    return path;
  }

  // select's rows as a file of r; its hash.
  std::string Member(repo::Repo& r, const std::string& select) {
    auto added = r.Files().addFileInner(WriteParquet(select), "", "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    return added ? added->Hash : std::string();
  }

  // Commits the table name of members to r; the head's hash.
  std::string Table(repo::Repo& r, const std::string& name, const std::vector<std::string>& members) {
    return Commit(r, Entry(name, members));
  }

  int files_ = 0;
};

}  // namespace kestrune::lake::testing
