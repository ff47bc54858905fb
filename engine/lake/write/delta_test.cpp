/*
 * Checks the write path of delta members from the bottom up. The fixture tests write a bare
 * Parquet file and read it back through DuckDB, take a member through writeDeltaMember,
 * buildDeltaEntry and CommitTables by hand, and then run appendDelta often enough to see its
 * pruning. The last test needs no repository: it sets one environment variable at a time and reads
 * the settings back.
 */
#include "engine/lake/write/delta_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/testing/delta_fixture.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

class DeltaMemberTest : public testing::DeltaTest {
 protected:
  // Reads the file back through DuckDB rather than trusting the writer's own description, so rows
  // and statistics are checked apart. Each call takes a new file name, so no result can come from
  // an earlier file. A failed write returns before out is assigned, which leaves the caller's
  // previous memberWrite in place.
  base::Result<json> Written(const std::vector<DeltaRow>& rows, memberWrite* out) {
    const std::string path = dir_.Join("m" + std::to_string(++files_) + ".parquet");
    auto w = writeDeltaParquetGo(rows, path);
    if (!w) return std::unexpected(w.error());
    *out = *w;
    auto got = runDuckTimed(kInProc, {}, "SELECT _id, _ts, _deleted, doc FROM read_parquet(" + SqlLiteral(path) + ")",
                            true, std::chrono::seconds(0));
    if (!got) return std::unexpected(got.error());
    return json::parse(*got);
  }
  int files_ = 0;
};

TEST_F(DeltaMemberTest, ThePlainWriterKeepsRowsInOrderAndDescribesThem) {
  // The ids are out of order and one is empty, so a writer that sorted or dropped rows would show.
  // The third row also sets Fv and Cd, for which the plain member has no column; the schema must
  // still count four.
  memberWrite w;
  auto rows = Written({{.ID = "b", .Ts = 5, .Doc = "{}"},
                       {.ID = "a", .Ts = 9, .Deleted = true, .Doc = "{\"z\":1}"},
                       {.ID = "", .Ts = 1, .Doc = "", .Fv = "{\"x\":1}", .Cd = "{}"}},
                      &w);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, json::parse(R"([{"_id":"b","_ts":5,"_deleted":false,"doc":"{}"},
                                   {"_id":"a","_ts":9,"_deleted":true,"doc":"{\"z\":1}"},
                                   {"_id":"","_ts":1,"_deleted":false,"doc":""}])"));
  ASSERT_EQ(w.schema.size(), 4u);
  EXPECT_EQ(repo::SchemaText(w.schema), "_id VARCHAR, _ts BIGINT, _deleted BOOLEAN, doc VARCHAR");
  // Statistics cover tombstones too: the times 5, 9 and 1 give [1, 9], where the 9 comes from the
  // deleted row. Text compares by bytes, so the greatest doc is {} and not {"z":1}, because }
  // sorts after the quotation mark.
  EXPECT_EQ(w.num, (std::map<std::string, std::vector<double>>{{"_ts", {1, 9}}}));
  EXPECT_EQ(w.str, (std::map<std::string, std::vector<std::string>>{{"_id", {"", "b"}}, {"doc", {"", "{}"}}}));

  // No rows: a valid file, the same columns, no statistics.
  rows = Written({}, &w);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(w.schema.size(), 4u);
  EXPECT_TRUE(w.num.empty());
  EXPECT_TRUE(w.str.empty());

  // A kept handle is reused after a write that failed.
  EXPECT_FALSE(writeDeltaParquetGo({{.ID = "a"}}, dir_.Join("no/such/folder/m.parquet")));
  rows = Written({{.ID = "c", .Ts = 2, .Doc = "{}"}}, &w);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DeltaMemberTest, TheFileAddTravelsWithTheCommitOrGoesAtOnce) {
  for (bool fold : {true, false}) {
    SCOPED_TRACE(fold);
    // With folding on, the member's file_add waits in memberSub and reaches the catalogue through
    // the entry's PreSubs; with it off, writeDeltaMember records the file itself. Both ways must
    // end in the same catalogue record.
    Set([fold](DeltaSettings& s) { s.FoldMemberAdd = fold; });
    const std::string coll = fold ? "folded" : "direct";
    auto w = writeDeltaMember(*repo_, coll, {{.ID = "a", .Ts = 1, .Doc = "{}"}});
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->memberSub.has_value(), fold);
    // Written alone, the member is a catalogue file only when added at once.
    EXPECT_EQ(repo_->Catalog().FileRecord(w->added).has_value(), !fold);
    auto entry = buildDeltaEntry(*repo_, coll, {*w}, nullptr);
    ASSERT_TRUE(entry) << entry.error().Text();
    EXPECT_EQ(entry->PreSubs.size(), fold ? 1u : 0u);
    ASSERT_TRUE(repo_->Files().CommitTables({*entry}));
    auto rec = repo_->Catalog().FileRecord(w->added);
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->Name, coll + ".collection.delta.parquet");
  }
}

TEST_F(DeltaMemberTest, EveryThirtySecondSuccessfulAppendPrunesTheTrail) {
  // Each append's head names every earlier member, so a pruning leaves the
  // head alone; the live versions tell when one ran.
  auto versions = [this] { return repo_->Catalog().ListFilesNamed("trail.collection")->size(); };
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(appendDelta(*repo_, "trail", {{.ID = "a", .Ts = i, .Doc = "{}"}}));
    if (i == 31) {
      EXPECT_EQ(versions(), 31u);
    }
    if (i == 32 || i == 64) {
      EXPECT_EQ(versions(), 1u) << i;
    }
    // The first Seed puts a one-column schema on the head, so the four-column batch is refused.
    // The second restores the four columns with the same members, so that the later appends
    // succeed.
    if (i == 40) {
      // A failed append does not count.
      Seed("trail", {{"schema", json::parse(R"([{"name":"x","type":"BIGINT"}])")}}, Head("trail")["members"]);
      ASSERT_FALSE(appendDelta(*repo_, "trail", {{.ID = "a", .Ts = i, .Doc = "{}"}}));
      json ok = Head("trail");
      Seed("trail", {{"schema", json::parse(R"([{"name":"_id","type":"VARCHAR"},{"name":"_ts","type":"BIGINT"},
        {"name":"_deleted","type":"BOOLEAN"},{"name":"doc","type":"VARCHAR"}])")}}, ok["members"]);
    }
    if (i == 63) {
      // One version is left by the pruning at 32, then come 31 appends (33 to 63) and the two
      // seeded heads: 1 + 31 + 2 = 34. Had the failed append counted, the 64th count would have
      // fallen here and left 1.
      EXPECT_EQ(versions(), 34u);
    }
  }
}

TEST(DeltaSettings, ReadFromTheEnvironment) {
  using std::chrono::milliseconds;
  // Each row names one variable and the full settings expected from it, so a value that leaks into
  // another setting fails too. Values that do not parse or are out of range fall back to the
  // default: a window of 0 gives 2 ms and a maximum of 0 gives 16. The put-phases switch is on
  // even for the text 0, while folding goes off for OFF in spite of its case and blanks.
  const struct {
    const char* var;
    const char* value;
    bool putPhases, pipeTrace, foldMemberAdd;
    milliseconds linger, window;
    std::int64_t max;
  } cases[] = {
      {"LIRSO_PUT_PHASES", nullptr, false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_PUT_PHASES", "0", true, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_PIPE_TRACE", "yes", false, true, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_FOLD_MEMBER_ADD", " OFF ", false, false, false, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_FOLD_MEMBER_ADD", "", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_FOLD_MEMBER_ADD", "maybe", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_GROUP_LINGER_MS", "5", false, false, true, milliseconds(5), milliseconds(2), 16},
      {"LIRSO_GROUP_LINGER_MS", "-5", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_GROUP_LINGER_MS", "soon", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_COALESCE_WINDOW_MS", "0", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_COALESCE_WINDOW_MS", "10", false, false, true, milliseconds(0), milliseconds(10), 16},
      {"LIRSO_COALESCE_MAX", "0", false, false, true, milliseconds(0), milliseconds(2), 16},
      {"LIRSO_COALESCE_MAX", "+3", false, false, true, milliseconds(0), milliseconds(2), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? c.value : "(unset)"));
    zelt::testkit::ScopedEnv env(c.var, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const DeltaSettings s = deltaSettingsFromEnv();
    EXPECT_EQ(s.PutPhases, c.putPhases);
    EXPECT_EQ(s.PipeTrace, c.pipeTrace);
    EXPECT_EQ(s.FoldMemberAdd, c.foldMemberAdd);
    EXPECT_EQ(s.GroupLinger, c.linger);
    EXPECT_EQ(s.CoalesceWindow, c.window);
    EXPECT_EQ(s.CoalesceMax, c.max);
  }
}

}  // namespace
}  // namespace kestrune::lake
