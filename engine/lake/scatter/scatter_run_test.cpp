// The distributed query on one node: ScatterRun over a table of 64 members
// against the same statement in one DuckDB over the same 64 files.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "engine/lake/testing/same_rows.h"
#include "engine/lake/testing/scatter_statements.h"
#include "engine/lake/testing/sql_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::ordered_json;
using testing::ExpectSameRows;
using testing::Statement;
using testing::Statements;
using zelt::testkit::ScopedEnv;

// Each sales member is expected to hold 40 rows, so the whole table has 64 * 40 = 2560; the tests
// below derive their member and row counts from this number.
constexpr int kMembers = 64;

// The members' files, written once: sales in 64 members, customers in 2.
struct Files {
  zelt::testkit::TempDir dir{"lake-scatter-run"};
  std::map<std::string, std::vector<std::string>> byView;
};

// The first call writes the files and later calls return the same object. Nothing deletes it, so
// the paths in byView stay valid for every test of the process.
Files& SharedFiles() {
  static Files* files = [] {
    auto* f = new Files();
    auto db = duckexec::DB::Open({});
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a lambda that
    // returns a pointer cannot do.
    EXPECT_TRUE(db) << db.error().Text();
    auto write = [&](const std::string& view, int i, const std::string& select) {
      const std::string path = f->dir.Join(fmt::format("{}-{}.parquet", view, i));
      auto done = (*db)->Exec({fmt::format("COPY ({}) TO {} (FORMAT parquet)", select, SqlLiteral(path))});
      EXPECT_TRUE(done) << done.error().Text();
      f->byView[view].push_back(path);
    };
    for (int m = 0; m < kMembers; ++m) write("sales", m, testing::SalesMember(m));
    for (int m = 0; m < 2; ++m) write("customers", m, testing::CustomersMember(m));
    return f;
  }();
  return *files;
}

// Each test enters the shared files into its repository, runs statements through ScatterRun and,
// where it compares answers, asks Oracle for the same statement over the same files. The callbacks
// set in Env fill log_ and parts_, which show a test what ran besides the rows.
class ScatterRunTest : public testing::SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    for (const auto& [view, paths] : SharedFiles().byView) {
      std::vector<std::string> members;
      for (const std::string& p : paths) {
        auto added = repo_->Files().addFileInner(p, "", "", {}, {});
        ASSERT_TRUE(added) << added.error().Text();
        // From here on a member is named by the hash the repository gave it, in the order of the
        // paths, so members_ and byView can be read side by side.
        members.push_back(added->Hash);
      }
      members_[view] = members;
      Table(*repo_, view + ".table", members);
    }
    // A table the query is pinned to no member of: with its schema, and
    // without one (customers).
    repo::TableEntry empty = Entry("empty.table", {members_["customers"][0]});
    // Same names and types as the table Oracle creates under the name empty, so both sides see the
    // same columns.
    empty.Schema = {{.Name = "qty", .Type = "INTEGER"}, {.Name = "region", .Type = "VARCHAR"}};
    Commit(*repo_, empty);
  }

  // The callbacks write to the fixture: log_ grows with every line, while parts_ is replaced by
  // each report. ScatterPartials reports only when it succeeds, so after a failure parts_ still
  // has what was there before the run.
  ScatterEnv Env() {
    return {.Repo = repo_.get(),
            .Library = "corvale",
            .Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "lib"},
            .Log = base::Logf([this](std::string_view l) { log_.emplace_back(l); }),
            .OnParts = [this](const std::vector<repo::QueryPart>& p) { parts_ = p; }};
  }

  base::Result<std::string> Run(const std::string& sql, const ScatterViews& views = {}) {
    return ScatterRun(Env(), sql, "", true, false, false, views, false, false);
  }

  // The statement in one DuckDB over the same files.
  static base::Result<ordered_json> Oracle(const std::string& sql) {
    auto db = duckexec::DB::Open({});
    if (!db) return std::unexpected(db.error());
    // No file belongs to the view called empty, so it is created as a table without rows; the
    // other names become views over their full file lists.
    std::vector<std::string> setup = {"CREATE TABLE empty (qty INTEGER, region VARCHAR)"};
    for (const auto& [view, paths] : SharedFiles().byView) {
      setup.push_back(fmt::format("CREATE VIEW {} AS SELECT * FROM read_parquet([{}])", view, SqlFileList(paths)));
    }
    if (auto made = (*db)->Exec(setup); !made) return std::unexpected(made.error());
    auto out = (*db)->QueryString(sql, true);
    if (!out) return std::unexpected(out.error());
    return ordered_json::parse(*out);
  }

  std::map<std::string, std::vector<std::string>> members_;
  std::vector<std::string> log_;
  std::vector<repo::QueryPart> parts_;
};

TEST_F(ScatterRunTest, AnswersAsOneDuckDBOverTheSameFiles) {
  for (const Statement& s : Statements()) {
    // Cleared per statement so that the size check below cannot pass on the previous statement's
    // report.
    parts_.clear();
    auto got = Run(s.sql, s.views);
    ASSERT_TRUE(got) << s.name << ": " << got.error().Text();
    auto want = Oracle(s.sql);
    ASSERT_TRUE(want) << s.name << ": " << want.error().Text();
    ExpectSameRows(ordered_json::parse(*got), *want, s.ordered, s.tolerance, s.name);
    ASSERT_EQ(parts_.size(), 1u) << s.name;
    EXPECT_EQ(parts_[0].Name, "local");
    EXPECT_EQ(parts_[0].Err, "");
  }
  parts_.clear();
  ASSERT_TRUE(Run("SELECT count(*) FROM sales"));
  // One node holds everything, so its single report must cover all 64 members and the 2560 rows
  // read from them.
  EXPECT_EQ(parts_.at(0).Members, kMembers);
  EXPECT_EQ(parts_[0].InRows, kMembers * 40);
}

TEST_F(ScatterRunTest, DuckDBsCommandLineProgramAnswersAlike) {
  ScopedEnv runner("LIRSO_DUCKDB", FAKE_DUCKDB_PATH);
  // The statements are picked by their position in Statements(), so inserting one before position
  // 13 changes which ones run here.
  for (const Statement& s : {Statements()[0], Statements()[2], Statements()[10], Statements()[13]}) {
    auto got = Run(s.sql, s.views);
    ASSERT_TRUE(got) << s.name << ": " << got.error().Text();
    auto want = Oracle(s.sql);
    ASSERT_TRUE(want) << want.error().Text();
    ExpectSameRows(ordered_json::parse(*got), *want, s.ordered, s.tolerance, s.name);
  }
}

TEST_F(ScatterRunTest, ATableWithoutMembersOrSchemaAnswersNoRow) {
  // The pin leaves customers without members, and without a schema in its manifest firstJobs has
  // no types for an empty view and makes no job. So there is not even the row with n = 0 that
  // count(*) gives over an empty table.
  auto got = Run("SELECT count(*) AS n FROM customers", {{"customers", {}}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "[]");
  EXPECT_TRUE(parts_.empty()) << "nothing ran";
}

TEST_F(ScatterRunTest, AMemberNotHeldHasNoParticipant) {
  const std::string& lost = members_["sales"][5];
  // Only the stored content goes; the manifest still lists the hash, so the statement finds its
  // table and then fails for want of a holder.
  ASSERT_TRUE(std::filesystem::remove(*repo_->BlobPath(lost)));
  auto got = Run("SELECT count(*) FROM sales");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            fmt::format("member {} of \"sales.table\" has no reachable participant holding it", lost.substr(0, 10)));
  EXPECT_TRUE(parts_.empty()) << "no report after a failure";

  // A broadcast table this node cannot read whole names it.
  auto joined = Run("SELECT c.tier, count(*) FROM customers c JOIN sales s ON s.cid = c.id GROUP BY c.tier");
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().Text().find("no reachable participant holding it"), std::string::npos);
}

TEST_F(ScatterRunTest, PartialsAndMergeReadNothingOutsideTheStore) {
  zelt::testkit::TempDir outside("lake-outside");
  const std::string secret = outside.Join("secret.txt");
  ASSERT_TRUE(base::WriteFile(secret, "north", 0644));
  const std::string read = fmt::format("SELECT content FROM read_text({})", SqlLiteral(secret));
  // The first statement's WHERE goes into the partial. In the second the inner aggregate becomes
  // the partial and the outer WHERE stays in the merge, so between them the file read is tried in
  // both stages.
  for (const std::string& sql : {
           fmt::format("SELECT count(*) AS n FROM sales WHERE region IN ({})", read),
           fmt::format("SELECT region, n FROM (SELECT region, count(*) AS n FROM sales GROUP BY region) x "
                       "WHERE region IN ({})",
                       read),
       }) {
    auto got = Run(sql);
    ASSERT_FALSE(got) << sql << " answered " << *got;
    EXPECT_NE(got.error().Text().find("Permission Error"), std::string::npos) << got.error().Text();
  }
}

TEST_F(ScatterRunTest, ASplitMergeGivesTheUnsplitRows) {
  const std::vector<TableInfo> tables = {{.View = "sales", .Bytes = 1}};
  struct Case {
    const char* sql;
    std::size_t rows;
  } cases[] = {
      {"SELECT product, region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY product, region", 65},
      // One group: three of the four slices are empty.
      {"SELECT region, count(*) AS n FROM sales WHERE region = 'east' GROUP BY region", 1},
  };
  // No value leaves LIRSO_DUCKDB unset and the engine runs in process; the path selects the
  // command line program.
  const std::optional<std::string> runners[] = {std::nullopt, FAKE_DUCKDB_PATH};
  for (const Case& c : cases) {
    for (const auto& cli : runners) {
      const std::string name = fmt::format("{} on {}", c.sql, cli ? "the command line" : "the engine in process");
      ScopedEnv runner("LIRSO_DUCKDB", cli);
      auto plan = PlanQuery(c.sql, tables);
      ASSERT_TRUE(plan) << plan.error().Text();
      // Two executors' partials, each over half of the members.
      zelt::testkit::TempDir folder("lake-split");
      // Built by hand in place of ScatterPartials, so that the same two files can be merged once
      // whole and once in slices.
      Partials p{.MergeSQL = plan->Merge, .Plan = *plan, .Folder = folder.Path()};
      const auto& all = members_["sales"];
      for (std::size_t half = 0; half < 2; ++half) {
        // Half 0 takes members 0 to 31 and half 1 members 32 to 63, so each member is counted
        // once.
        const std::vector<std::string> share(all.begin() + half * kMembers / 2,
                                             all.begin() + (half + 1) * kMembers / 2);
        p.Files.push_back(folder.Join(fmt::format("partial-{}.parquet", half)));
        ASSERT_TRUE(
            RunPartialToFile(*repo_, {{.View = "sales", .Hashes = share}}, plan->Partial, p.Files.back(), true, 0));
      }
      // Merges p and returns the text the sink received. The sink appends because output may come
      // in several pieces, and log_ is emptied first so that afterwards it holds the lines of this
      // merge alone.
      const auto merged = [&](const char* split) -> std::string {
        ScopedEnv forced("LIRSO_MERGE_SPLIT", split ? std::optional<std::string>(split) : std::nullopt);
        std::string out;
        log_.clear();
        auto ran = mergePartialsTo(Env(), p, true, [&out](std::string_view b) -> base::Result<void> {
          out.append(b);
          return base::Ok();
        });
        EXPECT_TRUE(ran) << name << ": " << ran.error().Text();
        return out;
      };
      const std::string whole = merged(nullptr);
      const std::string sliced = merged("4");
      // Equal rows would also come out if the setting were ignored, so the log has to show that
      // the split took place.
      EXPECT_NE(std::find_if(log_.begin(), log_.end(),
                             [](const std::string& l) { return l.starts_with("merge: 4 slices of the key space"); }),
                log_.end())
          << name;
      // Parsed without exceptions, so malformed output fails the check below with its text in the
      // message.
      const ordered_json rows = ordered_json::parse(sliced, nullptr, false);
      ASSERT_FALSE(rows.is_discarded()) << name << ": " << sliced;
      EXPECT_EQ(rows.size(), c.rows) << name;
      ExpectSameRows(rows, ordered_json::parse(whole), false, 0, name);
      auto want = Oracle(c.sql);
      ASSERT_TRUE(want) << want.error().Text();
      ExpectSameRows(rows, *want, false, 0, name);
    }
  }
}

TEST_F(ScatterRunTest, TheGroupsCeilingIsNoted) {
  struct Case {
    const char* cap;
    const char* note;
  } cases[] = {
      {"100", "TRUNCATED: "},
      {"5000", "groups: "},
  };
  for (const Case& c : cases) {
    ScopedEnv cap("LIRSO_NUM_GROUPS_LIMIT", c.cap);
    // The table has 2560 rows, so it cannot have more groups than that: a ceiling of 5000 is out
    // of reach, while 100 is expected to cut the answer.
    log_.clear();
    auto got = Run("SELECT id, count(*) AS n FROM sales GROUP BY id");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_NE(std::find_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(c.note); }),
              log_.end())
        << c.cap;
  }
  // Counts that cannot be read never make an answer exact.
  Partials p{.Files = {tmp_ + "/missing.parquet"}, .Plan = Plan{.GroupsCap = 10}};
  log_.clear();
  groupsNote(Env(), p);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].find("exact"), std::string::npos) << log_[0];
  EXPECT_NE(log_[0].find("not known"), std::string::npos) << log_[0];
}

TEST_F(ScatterRunTest, RatesAreSavedForTheShape) {
  ASSERT_TRUE(Run("SELECT region, count(*) FROM sales GROUP BY region"));
  const rateFile rates = loadRates(repo_->Root());
  // runJobs has the participant observe members and seconds of a successful job, and saveRates
  // stores that under the repository root, so one run leaves one shape with the 64 members of this
  // node.
  ASSERT_EQ(rates.shapes.size(), 1u);
  const auto& byName = rates.shapes.begin()->second;
  ASSERT_TRUE(byName.contains("local"));
  EXPECT_EQ(byName.at("local").m, kMembers);
}

}  // namespace
}  // namespace kestrune::lake
