#include "engine/lake/tables/append.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/schema_compat_internal.h"
#include "engine/lake/tables/sql.h"
#include "engine/lake/testing/sql_fixture.h"

namespace kestrune::lake {
namespace {

using ::testing::ElementsAre;

TEST(SchemaCompatible, SameColumnsInAnyOrder) {
  const std::vector<repo::SchemaCol> table = {{"id", "BIGINT"}, {"name", "VARCHAR"}};
  struct Case {
    std::vector<repo::SchemaCol> batch;
    const char* err;  // null: compatible
  } cases[] = {
      {{{"name", "VARCHAR"}, {"id", "BIGINT"}}, nullptr},
      {{{"id", "INTEGER"}, {"name", "VARCHAR"}}, "batch column \"id\" is INTEGER but the table has BIGINT"},
      {{{"id", "BIGINT"}, {"name", "VARCHAR"}, {"x", "INTEGER"}},
       "batch has 3 column(s), table has 2 — schema drift; the record does not match the table it is landing in"},
      {{{"id", "BIGINT"}, {"nom", "VARCHAR"}}, "batch has column \"nom\" which the table does not"},
      {{{"id", "BIGINT"}, {"name", "varchar"}}, "batch column \"name\" is varchar but the table has VARCHAR"},
  };
  for (const Case& c : cases) {
    auto got = schemaCompatible(table, c.batch);
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

class AppendTest : public testing::SqlTest {
 protected:
  // Prepares and commits a batch to T; the new head.
  std::string Append(repo::Repo& r, const std::string& select) {
    auto prep = PrepareAppend(r, "T", WriteParquet(select));
    EXPECT_TRUE(prep) << prep.error().Text();
    return prep ? Commit(r, prep->first) : std::string();
  }
};

TEST_F(AppendTest, ANewTableTakesTheBatchsSchema) {
  auto prep = PrepareAppend(*repo_, "T", WriteParquet("SELECT range::BIGINT AS id, 'n' || range AS name FROM range(4)"));
  ASSERT_TRUE(prep) << prep.error().Text();
  const repo::TableEntry& e = prep->first;
  EXPECT_EQ(prep->second, 4);
  EXPECT_EQ(e.Name, "T.table");
  EXPECT_TRUE(e.Guard);
  EXPECT_EQ(e.Base, "");
  ASSERT_TRUE(e.Members && e.Members->size() == 1);
  EXPECT_EQ(repo::SchemaText(e.Schema), "id BIGINT, name VARCHAR");
  ASSERT_TRUE(e.Stats && e.StrStats);
  EXPECT_EQ(e.Stats->at(e.Members->front()).at("id"), (std::vector<double>{0, 3}));
  EXPECT_EQ(e.StrStats->at(e.Members->front()).at("name"), (std::vector<std::string>{"n0", "n3"}));
}

TEST_F(AppendTest, BatchesMustMatchTheHead) {
  const std::string head = Append(*repo_, "SELECT 1::BIGINT AS id, 'a' AS name");
  auto ok = PrepareAppend(*repo_, "T", WriteParquet("SELECT 'b' AS name, 2::BIGINT AS id"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first.Base, head);
  EXPECT_EQ(repo::SchemaText(ok->first.Schema), "id BIGINT, name VARCHAR");
  EXPECT_EQ(ok->first.Stats->size(), 2u);
  struct Case {
    const char* select;
    const char* err;
  } cases[] = {
      {"SELECT 2::INTEGER AS id, 'b' AS name", "batch column \"id\" is INTEGER but the table has BIGINT"},
      {"SELECT 2::BIGINT AS id, 'b' AS name, 3 AS x",
       "batch has 3 column(s), table has 2 — schema drift; the record does not match the table it is landing in"},
  };
  for (const Case& c : cases) {
    auto got = PrepareAppend(*repo_, "T", WriteParquet(c.select));
    ASSERT_FALSE(got) << c.select;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  const std::string junk = tmp_ + "/junk.parquet";
  ASSERT_TRUE(base::WriteFile(junk, "not parquet"));
  auto bad = PrepareAppend(*repo_, "T", junk);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("batch is not readable as parquet: "));
}

TEST_F(AppendTest, AHeadNotHeldHereIsNotAppendedOver) {
  const std::string head = Append(*repo_, "SELECT 1::BIGINT AS id");
  auto b = NewStore("b");
  Replicate(*repo_, *b);
  auto got = PrepareAppend(*b, "T", WriteParquet("SELECT 2::BIGINT AS id"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "T's current manifest " + head.substr(0, 10) +
                                    " is not held here and no peer offered it; refusing to append over it (no "
                                    "reachable peer to ask)");
  // A peer that serves the head lets the append through.
  Serve(*repo_, *b, 7001);
  EXPECT_TRUE(PrepareAppend(*b, "T", WriteParquet("SELECT 3::BIGINT AS id")));
}

TEST_F(AppendTest, TwoAppendsFromOneHeadLoseNoMember) {
  Append(*repo_, "SELECT 1 AS k");
  auto first = PrepareAppend(*repo_, "T", WriteParquet("SELECT 2 AS k"));
  const std::string second = WriteParquet("SELECT 3 AS k");
  auto racing = PrepareAppend(*repo_, "T", second);
  ASSERT_TRUE(first && racing);
  Commit(*repo_, first->first);
  auto refused = repo_->Files().CommitTables({racing->first});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(repo::ErrStaleBase)) << refused.error().Text();
  auto retry = PrepareAppend(*repo_, "T", second);
  ASSERT_TRUE(retry) << retry.error().Text();
  Commit(*repo_, retry->first);
  auto rows = SqlRun(*repo_, "SELECT k FROM T ORDER BY k", true);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*rows), nlohmann::json::parse(R"([{"k": 1}, {"k": 2}, {"k": 3}])"));
  EXPECT_EQ(MembersHeld(*repo_, "T"), std::pair(std::int64_t{3}, std::int64_t{3}));
}

}  // namespace
}  // namespace kestrune::lake
