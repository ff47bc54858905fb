/*
 * Checks the text a query's explanation gains, from the parts that judge a plan to the finished
 * command line. Info and MustPlan supply hand-made tables and a plan from PlanQuery. The Advice
 * tests compare formatAdvice output with the exact text, while the sizing tests first format facts
 * filled in by hand and then measure real members through CollectSizingFacts in a temporary store.
 * One test runs the generated command in bash, since quoting is proved only by what a shell passes
 * on. The expected strings are compared whole in many places, so changed wording or spacing in the
 * formatters has to be repeated here.
 */
#include "engine/lake/scatter/advice_internal.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gojson.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/repo.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

// Name is built from t.View and not from the parameter, because view has already been moved from
// by then. Bytes defaults to 1000; tests that need tables of different sizes pass it.
TableInfo Info(std::string view, std::vector<repo::SchemaCol> schema, std::int64_t bytes = 1000) {
  TableInfo t;
  t.View = std::move(view);
  t.Name = t.View + ".table";
  t.Bytes = bytes;
  t.Schema = std::move(schema);
  return t;
}

// EXPECT_TRUE does not end the test, so a query that fails to plan yields an empty Plan and the
// remaining cases of a table still run. The streamed p.error() is evaluated only on failure, when
// there is an error to read.
Plan MustPlan(const std::string& sql, const std::vector<TableInfo>& tables) {
  auto p = PlanQuery(sql, tables);
  EXPECT_TRUE(p) << sql << ": " << p.error().Text();
  return p ? *p : Plan{};
}

TEST(TypeHelpers, DeclaredLengthAndColumnType) {
  EXPECT_EQ(declaredLen("VARCHAR(64)"), 64);
  // Lower case and blanks around the name, the parentheses and the number are all accepted.
  EXPECT_EQ(declaredLen(" char ( 8 ) "), 8);
  EXPECT_EQ(declaredLen("VARCHAR"), std::nullopt);
  EXPECT_EQ(declaredLen("INTEGER"), std::nullopt);
  // 99999999999 is above the largest 32-bit int, 2147483647, so the length counts as undeclared
  // instead of wrapping to some smaller number.
  EXPECT_EQ(declaredLen("VARCHAR(99999999999)"), std::nullopt);

  // The order matters to the lookups below: "other" comes first and has a column k, and both t and
  // u have a column that matches "name" when case is ignored.
  const std::vector<TableInfo> tables = {Info("other", {{.Name = "k", .Type = "DATE"}}),
                                         Info("t", {{.Name = "Name", .Type = "VARCHAR"}}),
                                         Info("u", {{.Name = "name", .Type = "INTEGER"}})};
  // Blanks, the qualifier, the quotes and the case all drop out before the comparison, so t."NAME"
  // finds the column declared as Name.
  EXPECT_EQ(colType(tables, {"t", "u"}, " t.\"NAME\" "), "VARCHAR");
  EXPECT_EQ(colType(tables, {"u", "t"}, "name"), "VARCHAR") << "tables are searched in their own order";
  // Only "other" has k, and it is not among the views given, so the type is unknown even though
  // some table could answer.
  EXPECT_EQ(colType(tables, {"t"}, "k"), "");
}

// The adjacent literals join into two output lines: the note behind "  - " and its fix behind "
// -> ". The breaks within the literals carry no meaning, the \n marks do.
const std::string kWideFixed =
    "  - grouping on k (VARCHAR(64)): over 12 characters, so each key is a "
    "heap pointer rather than an inline "
    "string\n"
    "    -> GROUP BY hash(k), or a substring of 12 characters or fewer that is "
    "still unique, costs what an "
    "integer key costs — a partial-stage saving that grows with rows per "
    "node\n";
// Without a declared width the note can only speak conditionally, hence a text of its own.
const std::string kWideOpen =
    "  - grouping on k (VARCHAR, no declared width): if values exceed 12 "
    "characters each key is a heap pointer\n"
    "    -> GROUP BY hash(k) prices it as an integer whatever the width\n";

TEST(Advice, GroupKeyTypes) {
  struct Case {
    std::string type;
    std::string advice;
    std::vector<std::string> wide;
  };
  // Twelve characters is the last width that stays inline, so VARCHAR(12) gives nothing and
  // VARCHAR(64) gives the note. A bare VARCHAR counts as wide because no limit is declared. Types
  // other than strings give nothing.
  const std::vector<Case> cases = {
      {"VARCHAR(8)", "", {}},
      {"VARCHAR(12)", "", {}},
      {"VARCHAR(64)", "advice:\n" + kWideFixed, {"k"}},
      {"VARCHAR", "advice:\n" + kWideOpen, {"k"}},
      {"INTEGER", "", {}},
      {"DATE", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::vector<TableInfo> tables = {Info("t", {{.Name = "k", .Type = c.type}, {.Name = "v", .Type = "BIGINT"}})};
    const Plan plan = MustPlan("SELECT k, sum(v) FROM t GROUP BY k", tables);
    // Both functions are asked about the same plan because they must agree: a key type that gets
    // advice here is also listed as wide, and one without advice is not.
    EXPECT_EQ(formatAdvice(AdviseOnPlan(&plan, tables, 2)), c.advice);
    EXPECT_EQ(WideStringGroupKeys(&plan, tables), c.wide);
  }
}

TEST(Advice, Shapes) {
  // t is far larger than the other two, 5000 bytes against 10, and the join cases expect small on
  // the broadcast side. Its tier column is VARCHAR(4), short enough that grouping on it adds no
  // key note to the broadcast one.
  const std::vector<TableInfo> tables = {
      Info("t",
           {{.Name = "k", .Type = "VARCHAR"}, {.Name = "name", .Type = "VARCHAR"}, {.Name = "id", .Type = "INTEGER"}},
           5000),
      Info("small", {{.Name = "id", .Type = "INTEGER"}, {.Name = "tier", .Type = "VARCHAR(4)"}}, 10),
      Info("bare", {}, 10)};
  const std::string kRows =
      "  - this returns rows rather than aggregates, and carries no LIMIT, so "
      "every matching row crosses the network "
      "to one node\n"
      "    -> add a LIMIT, or aggregate — the merge is a single node however "
      "large the cluster is\n";
  // This advice has an empty Fix, so no "->" line follows the note.
  const std::string kBroadcast3 = "  - small is broadcast: a copy goes to each of the 3 executors\n";
  struct Case {
    std::string name, sql;
    int executors;
    std::string advice;
  };
  // Each case isolates one shape. lower(name) gets no note although name alone is a VARCHAR
  // without width, since an expression is not a schema column; a key the schema lacks is passed
  // over likewise. A broadcast to one executor is silent, and to three it is reported. With 0
  // executors the COUNT(DISTINCT) note still speaks of 1. The join with bare runs on one executor,
  // so the missing schema is the only thing noted.
  const std::vector<Case> cases = {
      {"an expression key", "SELECT lower(name), count(*) FROM t GROUP BY lower(name)", 2, ""},
      {"a key missing from the schema", "SELECT nope, count(*) FROM t GROUP BY nope", 2, ""},
      {"rows without a limit", "SELECT * FROM t", 2, "advice:\n" + kRows},
      {"rows with a limit", "SELECT * FROM t LIMIT 10", 2, ""},
      {"projection without a limit", "SELECT id, name FROM t WHERE id > 3", 2, "advice:\n" + kRows},
      {"broadcast to one executor",
       "SELECT s.tier, count(*) FROM t JOIN small s ON s.id = t.id GROUP BY "
       "s.tier",
       1, ""},
      {"broadcast to three executors",
       "SELECT s.tier, count(*) FROM t JOIN small s ON s.id = t.id GROUP BY "
       "s.tier",
       3, "advice:\n" + kBroadcast3},
      {"count distinct with no executor at work", "SELECT count(DISTINCT id) FROM t", 0,
       "advice:\n"
       "  - COUNT(DISTINCT id) ships every distinct value to the single merge "
       "node; each of the 1 executors sends its "
       "own set\n"
       "    -> adding nodes makes this shape worse, not better. Count distinct "
       "within a partition you already group "
       "by so the work stays in the partial, or accept the merge cost\n"},
      {"a table without schema", "SELECT t.id, count(*) FROM t JOIN bare b ON b.id = t.id GROUP BY t.id", 1,
       "advice:\n"
       "  - bare carries no schema in its manifest, so key types cannot be "
       "judged here. That happens when a table is "
       "composed on a node holding none of its members — schema is read from "
       "local members only\n"
       "    -> compose the table where at least one member is held, or "
       "re-commit it from such a node\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = MustPlan(c.sql, tables);
    EXPECT_EQ(formatAdvice(AdviseOnPlan(&plan, tables, c.executors)), c.advice);
  }
  // A null plan is a valid argument and gives no advice and no keys.
  EXPECT_TRUE(AdviseOnPlan(nullptr, tables, 3).empty());
  EXPECT_TRUE(WideStringGroupKeys(nullptr, tables).empty());
}

TEST(Advice, ColumnsReferenced) {
  // The doubled quote in 'it''s b' does not end the removal early, and the unclosed "d) is dropped
  // up to the end of the text. Blanks outside the quotes stay, which leaves two of them before
  // FROM.
  EXPECT_EQ(stripSQLLiterals(R"(SELECT "a", 'it''s b' FROM t WHERE c = "d)"), "SELECT ,  FROM t WHERE c = ");
  const std::map<std::string, std::int64_t> cols = {{"Region", 1}, {"qty", 2}, {"price", 3}, {"id", 4}};
  // Matching ignores case but returns the spelling of the map, so region gives Region and QTY
  // gives qty. price occurs only inside a literal and is not counted. Region sorts first because
  // capitals precede small letters.
  EXPECT_EQ(columnsReferenced("SELECT region AS \"k0\", sum(QTY) FROM t WHERE note = 'price'", cols),
            (std::vector<std::string>{"Region", "qty"}));
  EXPECT_TRUE(columnsReferenced(R"(SELECT "region", sum("qty") AS "price" FROM t)", cols).empty());
  EXPECT_TRUE(columnsReferenced("SELECT ids, price_2 FROM t", cols).empty()) << "whole words only";
}

// The numbers are chosen to be checked by hand: 3 << 20 is 3145728 bytes, shown as 3.0 MB, and a
// quarter of it is 786432, shown as 768.0 KB. The fraction 0.25 agrees with the column bytes, (10
// + 15) of 100.
TEST(Sizing, FormattedFactsAndCommand) {
  SizingFacts f;
  f.Rows = 4000;
  f.StoredBytes = 3 << 20;
  f.ReadFraction = 0.25;
  f.ReadBytes = (3 << 20) / 4;
  f.Columns = {"k", "v"};
  f.ColumnBytes = {{"k", 10}, {"v", 15}, {"w", 75}};
  f.GroupKey = "k";
  f.GroupKeyType = "VARCHAR(20)";
  f.GroupKeyChars = 20;
  f.Mode = "aggregate";
  f.Executors = 2;
  f.Members = 4;
  f.Sampled = 1;
  f.scatterView = "t";
  // Rows are grouped as 4,000 for the reader but passed as 4000 in the command. The type
  // VARCHAR(20) is split there into varchar and a length of 20.
  EXPECT_EQ(formatSizing(f),
            "sizing inputs (measured from parquet footers, not estimated):\n"
            "  rows            4,000 across 4 member(s)\n"
            "  stored          3.0 MB\n"
            "  reads           768.0 KB of it (25.0%), columns: k, v\n"
            "  group key       k (VARCHAR(20))\n"
            "\n"
            "  size a cluster for it:\n"
            "    experiments/sizing/estimate --recommend \\\n"
            "        --rows 4000 --read-fraction 0.250 \\\n"
            "        --group-key varchar --key-chars 20 \\\n"
            "        --groups $(kestrune sql --scatter 'SELECT count(DISTINCT "
            "k) FROM t')\n");
  // The middle raw string needs the delimiter j because VARCHAR(20)" contains )", which would end
  // a plain one. scatterView is absent from the JSON, and so are the notes while there are none.
  EXPECT_EQ(base::GoJSON(nlohmann::ordered_json(f)).value(),
            R"({"rows":4000,"stored_bytes":3145728,"read_bytes":786432,"read_fraction":0.25,"columns_read":["k","v"],)"
            R"j("column_bytes":{"k":10,"v":15,"w":75},"group_key":"k","group_key_type":"VARCHAR(20)",)j"
            R"("group_key_chars":20,"mode":"aggregate","executors":2,"members":4,"members_sampled":1})");

  // Nearly empty facts show what is left out. The text drops the rows, stored, reads and group key
  // lines, and the command keeps only --group-key none. The JSON still writes the zero counts, an
  // empty columns_read and an empty group_key, but not column_bytes or the type and length of the
  // key.
  SizingFacts bare;
  bare.Mode = "passthrough";
  bare.Notes = {"no member here"};
  EXPECT_EQ(formatSizing(bare),
            "sizing inputs (measured from parquet footers, not estimated):\n"
            "  note            no member here\n"
            "\n"
            "  size a cluster for it:\n"
            "    experiments/sizing/estimate --recommend \\\n"
            "        --group-key none\n");
  EXPECT_EQ(base::GoJSON(nlohmann::ordered_json(bare)).value(),
            R"({"rows":0,"stored_bytes":0,"read_bytes":0,"read_fraction":0,"columns_read":[],"group_key":"",)"
            R"("mode":"passthrough","executors":0,"members":0,"members_sampled":0,"notes":["no member here"]})");

  // A known type that is not a string, such as DATE, is passed as integer; an unknown type falls
  // back to varchar.
  SizingFacts date;
  date.GroupKey = "day";
  date.GroupKeyType = "DATE";
  date.scatterView = "t";
  EXPECT_NE(EstimatorCommand(date).find("--group-key integer \\"), std::string::npos);
  date.GroupKeyType = "";
  EXPECT_NE(EstimatorCommand(date).find("--group-key varchar \\"), std::string::npos);
}

// The command as a shell reads it: with stand-ins for the estimator and the
// client, the key reaches the client as part of one argument, unexpanded.
TEST(Sizing, CommandKeepsTheKeyQuotedForTheShell) {
  zelt::testkit::TempDir dir("estimate");
  const std::string d = dir.Path();
  ASSERT_TRUE(base::MkdirAll(d + "/experiments/sizing"));
  ASSERT_TRUE(base::MkdirAll(d + "/bin"));
  ASSERT_TRUE(base::WriteFile(d + "/experiments/sizing/estimate", "#!/bin/sh\nprintf '[%s]' \"$@\"\n", 0755));
  // Its argument count and third argument go to the file named by KS_OUT, while 7 goes to standard
  // output, where $(...) picks it up as the value of --groups.
  ASSERT_TRUE(
      base::WriteFile(d + "/bin/kestrune", "#!/bin/sh\nprintf '%s|' \"$#\" \"$3\" > \"$KS_OUT\"\necho 7\n", 0755));
  SizingFacts f;
  // The key combines a single quote, double quotes, both forms of command substitution and a
  // variable, and the view adds a semicolon. Each would change the command if it reached the shell
  // unquoted.
  f.GroupKey = R"k(a'b "$(touch pwned)" `touch pwned2` $HOME)k";
  f.scatterView = "t;x";
  const std::string cmd = EstimatorCommand(f);

  const std::string script = d + "/cmd.sh";
  ASSERT_TRUE(base::WriteFile(script, cmd + "\n"));
  // bash -n parses without executing, so broken quoting is reported as a syntax error before the
  // command is run.
  auto syntax = zelt::testkit::RunProgram({"/bin/bash", "-n", script});
  ASSERT_EQ(syntax.status, 0) << syntax.err;

  auto run = zelt::testkit::RunProgram({"/bin/bash", "-c",
                                        fmt::format("cd '{0}' && export PATH='{0}/bin':\"$PATH\" "
                                                    "KS_OUT='{0}/args' && . ./cmd.sh",
                                                    d)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[--recommend][--group-key][varchar][--groups][7]");
  // The count of 3 shows that the whole query, blanks included, arrived as a single argument after
  // sql and --scatter.
  EXPECT_EQ(base::ReadFile(d + "/args").value(), fmt::format("3|SELECT count(DISTINCT {}) FROM t;x|", f.GroupKey));
  // The touch commands would have left their files here, as this is the folder the command ran in.
  EXPECT_FALSE(base::FileExists(d + "/pwned"));
  EXPECT_FALSE(base::FileExists(d + "/pwned2"));
}

class SizingFactsTest : public testing::SqlTest {};

TEST_F(SizingFactsTest, MeasuredFromTheFirstHeldMember) {
  auto r = NewStore("a");
  // Well-formed hashes that the store does not hold. One of them leads the member list, so the
  // measurement has to pass over it to the first held member.
  const std::string absent1(64, 'a'), absent2(64, 'b');
  const std::string held = Member(*r,
                                  "SELECT range AS id, 'name-' || range::VARCHAR AS name, range % 7 AS qty "
                                  "FROM range(1000)");
  // The stored size is given by hand, so ReadBytes below is a share of 40000 and not of the real
  // file's size.
  TableInfo t = Info(
      "t", {{.Name = "id", .Type = "BIGINT"}, {.Name = "name", .Type = "VARCHAR"}, {.Name = "qty", .Type = "BIGINT"}},
      40000);
  t.Members = {absent1, held, absent2, held};
  const std::vector<TableInfo> tables = {t};

  const Plan plan = MustPlan("SELECT name, sum(qty) FROM t GROUP BY name", tables);
  const SizingFacts f = CollectSizingFacts(*r, tables, &plan, 3);
  EXPECT_EQ(f.Sampled, 1);
  EXPECT_EQ(f.Members, 4);
  // 1000 rows of the one sampled member times 4 listed members, though two of them are not held.
  EXPECT_EQ(f.Rows, 4000);
  EXPECT_EQ(f.StoredBytes, 40000);
  EXPECT_EQ(f.Executors, 3);
  EXPECT_EQ(f.Mode, "aggregate");
  // An assertion and not an expectation, because the at() calls below would throw on a missing
  // column.
  ASSERT_EQ(f.ColumnBytes.size(), 3u);
  EXPECT_EQ(f.Columns, (std::vector<std::string>{"name", "qty"}));
  const double named = static_cast<double>(f.ColumnBytes.at("name") + f.ColumnBytes.at("qty"));
  const double total = named + static_cast<double>(f.ColumnBytes.at("id"));
  // The plan names name and qty but not id, so the share is their compressed bytes over those of
  // all three columns. The sizes depend on the Parquet writer, so the expected value is worked out
  // from the measured ones.
  EXPECT_DOUBLE_EQ(f.ReadFraction, named / total);
  EXPECT_EQ(f.ReadBytes, static_cast<std::int64_t>(f.ReadFraction * 40000));
  EXPECT_EQ(f.GroupKey, "name");
  EXPECT_EQ(f.GroupKeyType, "VARCHAR");
  EXPECT_EQ(f.GroupKeyChars, 0);
  EXPECT_TRUE(f.Notes.empty());
  const std::string text = formatSizing(f);
  EXPECT_NE(text.find("  rows            4,000 across 4 member(s)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--rows 4000 --read-fraction"), std::string::npos) << text;
  EXPECT_NE(text.find("  group key       name (VARCHAR)\n"), std::string::npos) << text;

  // A key the schema does not give.
  const Plan unknown = MustPlan("SELECT nope, count(*) FROM t GROUP BY nope", tables);
  const SizingFacts u = CollectSizingFacts(*r, tables, &unknown, 1);
  EXPECT_NE(formatSizing(u).find("  group key       nope (type unknown)\n"), std::string::npos);
  EXPECT_NE(EstimatorCommand(u).find("--group-key varchar \\"), std::string::npos);

  // A partial naming its columns only in double quotes reads none of them.
  Plan quoted = plan;
  // Only the partial is replaced; the group key and mode stay those of the planned query. With no
  // columns found the fraction is 0, and the command then omits --read-fraction instead of passing
  // a zero.
  quoted.Partial = R"(SELECT "name" AS "k0", sum("qty") AS "a0" FROM t GROUP BY "k0")";
  const SizingFacts q = CollectSizingFacts(*r, tables, &quoted, 1);
  EXPECT_TRUE(q.Columns.empty());
  EXPECT_EQ(q.ReadFraction, 0);
  EXPECT_EQ(EstimatorCommand(q).find("--read-fraction"), std::string::npos);
}

TEST_F(SizingFactsTest, WhatCannotBeMeasuredBecomesANote) {
  auto r = NewStore("a");
  TableInfo t = Info("t", {{.Name = "k", .Type = "INTEGER"}});
  t.Members = {std::string(64, 'c')};
  // Planned once and reused below while the members of t change, since the plan is made from the
  // view and its schema.
  const Plan plan = MustPlan("SELECT k, count(*) FROM t GROUP BY k", {t});

  const SizingFacts none = CollectSizingFacts(*r, {t}, &plan, 1);
  EXPECT_EQ(none.Sampled, 0);
  EXPECT_EQ(none.Members, 1);
  EXPECT_EQ(none.Notes, (std::vector<std::string>{"no member of this table is held locally, so row count and "
                                                  "per-column sizes could not be "
                                                  "read; supply --rows and --read-fraction by hand"}));

  // This member is held but is not Parquet, so the failure comes from reading it and not from
  // looking for it. Only the start of the note is compared, as the rest is DuckDB's own message.
  t.Members = {AddRaw(*r, "junk.txt", "not a parquet file")};
  const SizingFacts junk = CollectSizingFacts(*r, {t}, &plan, 1);
  ASSERT_EQ(junk.Notes.size(), 1u);
  EXPECT_TRUE(junk.Notes[0].starts_with("could not read a parquet footer: duckdb: ")) << junk.Notes[0];
  EXPECT_EQ(junk.Sampled, 0);

  // No table for the scatter view: only the plan's facts.
  const SizingFacts lost = CollectSizingFacts(*r, {}, &plan, 2);
  EXPECT_EQ(lost.Mode, "aggregate");
  EXPECT_EQ(lost.Executors, 2);
  EXPECT_TRUE(lost.Notes.empty());
}

}  // namespace
}  // namespace kestrune::lake
