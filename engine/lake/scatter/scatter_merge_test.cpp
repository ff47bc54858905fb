// The merge of partial files: how many slices of the key space, the slices'
// arrays joined into one answer, and a failing slice.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/scatter_run_internal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using zelt::testkit::ScopedEnv;

// Parquet files of the given row counts, written once.
class MergeFiles : public ::testing::Test {
 protected:
  // Runs once for the suite, since the large files are costly to write. Keys are the row number
  // modulo 1000 and a0 is 1 throughout, so a sum over a0 is a row count.
  static void SetUpTestSuite() {
    dir_ = new zelt::testkit::TempDir("lake-merge");
    // The order is part of the contract with the tests, which pick files by index: Files(0, 3) are
    // the large ones and Files(3, 2) the small ones.
    for (int rows : {3000000, 3000000, 3000000, 10, 10}) {
      const std::string path = dir_->Join(fmt::format("p{}.parquet", files_.size()));
      auto w = runDuckTimed(kInProc, {},
                            fmt::format("COPY (SELECT range % 1000 AS \"k0\", 1 AS \"a0\" FROM range({})) TO {} "
                                        "(FORMAT parquet)",
                                        rows, SqlLiteral(path)),
                            false, std::chrono::seconds(0));
      ASSERT_TRUE(w) << w.error().Text();
      files_.push_back(path);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    files_.clear();
  }
  // Takes n files starting at from; from + n must not exceed the number of files written.
  static std::vector<std::string> Files(std::size_t from, std::size_t n) {
    return {files_.begin() + static_cast<std::ptrdiff_t>(from), files_.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }

  static zelt::testkit::TempDir* dir_;
  static std::vector<std::string> files_;  // three of 3,000,000 rows, two of 10
};
zelt::testkit::TempDir* MergeFiles::dir_ = nullptr;
std::vector<std::string> MergeFiles::files_;

// Fills in only what mergeSplitK looks at. The key column carries its own double quotes because it
// is pasted into SQL as it stands.
Partials Grouped(const std::string& merge) {
  return {.MergeSQL = merge, .Plan = Plan{.Mode = "aggregate", .MergeKeyCols = {R"("k0")"}}};
}

// Each case that expects 1 fails a single condition for splitting, with the others met, so a wrong
// result points at the condition. The forced cases show that LIRSO_MERGE_SPLIT beats the row count
// but not an ORDER BY or a LIMIT.
TEST_F(MergeFiles, SlicesOfTheKeySpace) {
  const std::string merge = R"(SELECT "k0", sum("a0") AS n FROM partials GROUP BY "k0")";
  const Partials grouped = Grouped(merge);
  const Partials ordered = Grouped(merge + " ORDER BY n");
  // Lower case after a line break, to show that the word is found regardless of case and preceding
  // white space.
  const Partials limited = Grouped(merge + "\nlimit 3");
  Partials keyless = Grouped(merge);
  keyless.Plan->MergeKeyCols.clear();
  struct Case {
    const char* name;
    const Partials* p;
    std::vector<std::string> files;
    bool json;
    int procs;
    const char* split;
    int want;
  } cases[] = {
      {"9,000,000 rows in 3 files on 16 processors", &grouped, Files(0, 3), true, 16, nullptr, 3},
      {"the same on 4 processors", &grouped, Files(0, 3), true, 4, nullptr, 2},
      {"ORDER BY in the merge", &ordered, Files(0, 3), true, 16, nullptr, 1},
      {"one file", &grouped, Files(0, 1), true, 16, nullptr, 1},
      {"table text", &grouped, Files(0, 3), false, 16, nullptr, 1},
      {"no key columns", &keyless, Files(0, 3), true, 16, nullptr, 1},
      {"too few rows", &grouped, Files(3, 2), true, 16, nullptr, 1},
      {"no partial result", nullptr, Files(0, 3), true, 16, nullptr, 1},
      {"forced on a small merge", &grouped, Files(3, 2), true, 16, "4", 4},
      {"forced with spaces", &grouped, Files(3, 2), true, 16, " 4 ", 4},
      {"forced by a text", &grouped, Files(0, 3), true, 16, "x", 1},
      {"forced but ordered: each slice would order alone", &ordered, Files(3, 2), true, 16, "4", 1},
      {"forced but limited", &limited, Files(3, 2), true, 16, "4", 1},
  };
  for (const Case& c : cases) {
    // Cases without a value run with the variable unset, so a setting in the surrounding
    // environment cannot change the computed count.
    ScopedEnv split("LIRSO_MERGE_SPLIT", c.split ? std::optional<std::string>(c.split) : std::nullopt);
    EXPECT_EQ(mergeSplitK(c.p, c.files, c.json, c.procs), c.want) << c.name;
  }
  {
    // With the minimum at 0 the size check passes, and 20 rows at 5 each would allow 4 slices; the
    // two files hold it to 2.
    ScopedEnv min("LIRSO_MERGE_SPLIT_MIN_ROWS", "0");
    ScopedEnv per("LIRSO_MERGE_SPLIT_ROWS_PER", "5");
    EXPECT_EQ(mergeSplitK(&grouped, Files(3, 2), true, 16), 2) << "20 rows at 5 a slice, 2 files";
  }
}

// Both variables get the same text, which brings out their one difference: "0" is kept as a
// minimum but replaced by the default as rows per slice. "1e6" is not read as an integer, so both
// defaults apply.
TEST_F(MergeFiles, SplitSettings) {
  struct Case {
    const char* value;
    std::int64_t minRows, rowsPer;
  } cases[] = {{nullptr, 4000000, 1500000}, {"0", 0, 1500000}, {" 12 ", 12, 12}, {"-1", 4000000, 1500000},
               {"1e6", 4000000, 1500000}};
  for (const Case& c : cases) {
    const auto v = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    ScopedEnv min("LIRSO_MERGE_SPLIT_MIN_ROWS", v);
    ScopedEnv per("LIRSO_MERGE_SPLIT_ROWS_PER", v);
    EXPECT_EQ(mergeSplitMinRows(), c.minRows) << (c.value ? c.value : "unset");
    EXPECT_EQ(mergeSplitRowsPer(), c.rowsPer) << (c.value ? c.value : "unset");
  }
}

// Places files without a body at the start, in the middle and at the end, the positions where a
// careless join would leave a comma too many.
TEST(MergeSlices, ArraysJoinWithoutStrayCommas) {
  zelt::testkit::TempDir dir("lake-slices");
  struct Slice {
    const char* text;
    bool body;
  } slices[] = {
      {"[]\n", false},
      {"[{\"a\":1},\n{\"a\":2}]\n", true},
      {"", false},
      {"no array here", false},
      {"[{\"a\":3}]", true},
      {"[]", false},
  };
  std::vector<std::string> files;
  for (const Slice& s : slices) {
    files.push_back(dir.Join(fmt::format("slice{}.json", files.size())));
    ASSERT_TRUE(base::WriteFile(files.back(), s.text, 0644));
    auto body = jsonArrayBody(files.back());
    // Empty text and text without brackets must still succeed; they count as having no body, not
    // as errors.
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->has_value(), s.body) << s.text;
  }
  std::string out;
  ASSERT_TRUE(streamJSONArrays(files, [&out](std::string_view b) -> base::Result<void> {
    out.append(b);
    return base::Ok();
  }));
  // The line break inside the second file's array is copied untouched; the one before the last
  // object comes from the separator.
  EXPECT_EQ(out, "[{\"a\":1},\n{\"a\":2},\n{\"a\":3}]");
  // A missing file, in contrast, is an error.
  EXPECT_FALSE(jsonArrayBody(dir.Join("missing.json")));
}

TEST_F(MergeFiles, AFailingSliceFailsTheMergeByNumber) {
  std::string out;
  const Writer collect = [&out](std::string_view b) -> base::Result<void> {
    out.append(b);
    return base::Ok();
  };
  const std::string read =
      fmt::format("SELECT * FROM read_parquet([{}], union_by_name=true)", SqlFileList(Files(3, 2)));
  // Both small files hold the keys 0 to 9 once each, so three slices must return 10 rows with n =
  // 2. A key spread over two slices would show up as extra rows with n = 1. The cast is there
  // because DuckDB sums integers into a HUGEINT.
  auto ok = runSplitMergeTo(DuckdbBinary(), {}, read,
                            R"(SELECT "k0", sum("a0")::BIGINT AS n FROM partials GROUP BY "k0")",
                            {R"("k0")"}, 3, std::chrono::seconds(0), collect, dir_->Path());
  ASSERT_TRUE(ok) << ok.error().Text();
  const json rows = json::parse(out);
  EXPECT_EQ(rows.size(), 10u);
  for (const json& row : rows) EXPECT_EQ(row["n"], 2);

  // The unknown column makes all three slices fail, and the lowest number is the one reported, so
  // the expected 1/3 does not depend on which thread finishes first.
  auto failed = runSplitMergeTo(DuckdbBinary(), {}, read, "SELECT nope FROM partials", {R"("k0")"}, 3,
                                std::chrono::seconds(0), collect, dir_->Path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("merge slice 1/3: duckdb: ")) << failed.error().Text();
}

}  // namespace
}  // namespace kestrune::lake
