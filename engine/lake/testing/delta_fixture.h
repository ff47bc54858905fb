#pragma once
// Tests only: a store whose collections are written through the put path,
// its library state with the write path's default settings and no seams
// whatever the environment says, and the collection's head and members read
// back with DuckDB.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/lake/write/delta_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/testing/catalog_fixture.h"

namespace kestrune::lake::testing {

class DeltaTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    state_ = StateOf(*repo_);
    state_->SetSettings(DeltaSettings{});
    state_->SetSeams({});
  }

  // Changes the settings of the store's library.
  void Set(const std::function<void(DeltaSettings&)>& change) {
    DeltaSettings s = state_->Settings();
    change(s);
    state_->SetSettings(s);
  }

  std::shared_ptr<State> state_;

  // The collection's head manifest; null when it has none.
  nlohmann::json Head(const std::string& collection) {
    auto head = repo_->Catalog().ResolveRef(CollectionName(collection));
    if (!head) return nullptr;
    auto bytes = repo_->ReadBlob(*head);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return bytes ? nlohmann::json::parse(*bytes) : nlohmann::json();
  }

  // Commits a head for the collection with the given members and further
  // top-level keys, as another writer (or a fold) would.
  std::string Seed(const std::string& collection, const nlohmann::json& extra,
                   std::vector<std::string> members = {}) {
    repo::TableEntry e = Entry(CollectionName(collection), std::move(members));
    for (const auto& [k, v] : extra.items()) e.Extra[k] = v.dump();
    return Commit(*repo_, e);
  }

  // The rows of query over the member's file, as a JSON list; setup runs first.
  nlohmann::json Rows(const std::string& member, const std::string& select, const std::string& tail = "",
                      std::vector<std::string> setup = {}) {
    auto path = repo_->BlobPath(member);
    EXPECT_TRUE(path);
    auto out = runDuckTimed(kInProc, setup,
                            "SELECT " + select + " FROM read_parquet(" + SqlLiteral(*path) + tail + ")", true,
                            std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text();
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }

  // The member's columns as "name TYPE" texts, in order.
  std::vector<std::string> Columns(const std::string& member) {
    auto path = repo_->BlobPath(member);
    auto out = runDuckTimed(kInProc, {}, "DESCRIBE SELECT * FROM read_parquet(" + SqlLiteral(*path) + ")", true,
                            std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text();
    std::vector<std::string> cols;
    if (!out) return cols;
    for (const auto& row : nlohmann::json::parse(*out)) {
      cols.push_back(row["column_name"].get<std::string>() + " " + row["column_type"].get<std::string>());
    }
    return cols;
  }
};

}  // namespace kestrune::lake::testing
