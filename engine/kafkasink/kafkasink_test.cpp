// Record ingest over a real library and real DuckDB.

#include "engine/kafkasink/kafkasink.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/kafkasink/kafkasink_internal.h"
#include "engine/lake/tables/append.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql.h"
#include "engine/repo/repo.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::kafkasink {
namespace {

using nlohmann::json;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;

// Each test gets its own library in its own temporary directory. The order of the two members
// matters: repo_ is declared after dir_, so it is destroyed first, while its files still exist.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "box", {.Log = {}});
    // A failure here returns before the move, so repo_ stays null.
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, hence the null check.
    if (repo_) (void)repo_->Close();
  }

  // Both ends are inclusive and each document's v equals its offset, so Batch("g", 0, 9) holds ten
  // records and a row can be traced back to its record by value. The partition stays at its
  // default, which the tests below read back as 0.
  static IngestRequest Batch(std::string group, std::int64_t from, std::int64_t to, std::string mode = "") {
    IngestRequest req{.Group = std::move(group), .Topic = "t", .Target = "events", .Mode = std::move(mode)};
    for (std::int64_t o = from; o <= to; ++o) req.Records.push_back({.Offset = o, .Doc = json{{"v", o}}});
    return req;
  }

  // Runs a query and parses its JSON rows. A failed query is recorded as a test failure and yields
  // null, so the caller's comparison fails too instead of reading a result that is not there.
  json Rows(const std::string& sql) {
    auto out = lake::SqlRun(*repo_, sql, true);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? json::parse(*out) : json();
  }

  // The stored offset documents as find gives them.
  json OffsetDocs() {
    auto docs = lake::DocFind(*repo_, kOffsetsCollection, json(nullptr), 0);
    EXPECT_TRUE(docs) << docs.error().Text();
    json out = json::array();
    if (docs) {
      for (const auto& d : *docs) out.push_back(json::parse(d));
    }
    return out;
  }

  TempDir dir_{"kafkasink"};
  std::unique_ptr<repo::Repo> repo_;
};

// Comparing offsets as one JSON array checks their number, order and fields in a single step, and
// a mismatch prints readably.
json OffsetsJSON(const std::vector<PartitionOffset>& offs) {
  json out = json::array();
  for (const auto& o : offs) out.push_back({{"Topic", o.Topic}, {"Partition", o.Partition}, {"Next", o.Next}});
  return out;
}

// Three batches of one group meet the stored offset in turn: 0..9 is all new, the same batch again
// is all old, and 5..14 straddles the stored 10, so 5..9 are skipped and 10..14 written.
TEST_F(IngestTest, TableModeWritesEachOffsetOnce) {
  auto first = Ingest(*repo_, Batch("g", 0, 9));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Records, 10);
  EXPECT_EQ(first->Rows, 10);
  EXPECT_TRUE(first->Applied);
  // Next is the first offset not yet ingested, one past the last one written: 9 + 1 = 10.
  EXPECT_EQ(OffsetsJSON(first->Offsets), json::parse(R"([{"Topic":"t","Partition":0,"Next":10}])"));

  auto again = Ingest(*repo_, Batch("g", 0, 9));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Records, 0);
  EXPECT_EQ(again->Skipped, 10);
  // With nothing new there is nothing to commit, yet the result still reports where the group
  // stands.
  EXPECT_FALSE(again->Applied);
  EXPECT_EQ(OffsetsJSON(again->Offsets), OffsetsJSON(first->Offsets));

  auto overlap = Ingest(*repo_, Batch("g", 5, 14));
  ASSERT_TRUE(overlap) << overlap.error().Text();
  EXPECT_EQ(overlap->Records, 5);
  EXPECT_EQ(overlap->Skipped, 5);

  // Equal n and d show that no offset was written twice: 10 rows from the first batch and 5 from
  // the overlap.
  EXPECT_EQ(Rows("select count(*) as n, count(distinct _kafka_offset) as d, min(_kafka_topic) as t from events"),
            json::parse(R"([{"n":15,"d":15,"t":"t"}])"));
  json docs = OffsetDocs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["_id"], "g:t:0");
  EXPECT_EQ(docs[0]["next"], "15") << "next is stored as a decimal string";
  EXPECT_EQ(docs[0]["group"], "g");

  // A request without records is no error; it serves to ask for the current offsets.
  auto empty = Ingest(*repo_, IngestRequest{.Group = "g", .Topic = "t", .Target = "events"});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Applied);
  EXPECT_EQ(OffsetsJSON(empty->Offsets), json::parse(R"([{"Topic":"t","Partition":0,"Next":15}])"));
}

// Covers three rules at once. A value that does not cast, "twelve" as INTEGER, becomes null
// instead of failing the batch. A metadata field inside the document wins over the record's own,
// so offset 1 is stored as 900 and sorts last. A record without a document still gets a row, with
// its metadata filled in and its schema columns null.
TEST_F(IngestTest, SchemaCastsAndKeepsTheDocumentsOwnMetadata) {
  IngestRequest req{.Group = "g", .Topic = "t", .Target = "typed", .Schema = {{"v", "INTEGER"}, {"label", "VARCHAR"}}};
  req.Records = {{.Offset = 0, .Timestamp = 77, .Doc = json{{"v", "12"}, {"label", "a"}}},
                 {.Offset = 1, .Doc = json{{"v", "twelve"}, {"label", "b"}, {"_kafka_offset", 900}}},
                 {.Partition = 2, .Offset = 4}};
  auto res = Ingest(*repo_, req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Rows, 3);
  EXPECT_EQ(Rows("select label, v, _kafka_offset as o, _kafka_partition as p, _kafka_ts = 77 as ts77 "
                 "from typed order by o"),
            json::parse(R"([{"label":"a","v":12,"o":0,"p":0,"ts77":true},
                            {"label":null,"v":null,"o":4,"p":2,"ts77":false},
                            {"label":"b","v":null,"o":900,"p":0,"ts77":false}])"));
  // The four metadata columns appear although the schema names only v and label. They sort first
  // because an underscore precedes lower-case letters.
  EXPECT_EQ(Rows("select column_name as c, column_type as t from (describe typed) order by c"),
            json::parse(R"([{"c":"_kafka_offset","t":"BIGINT"},{"c":"_kafka_partition","t":"BIGINT"},
                            {"c":"_kafka_topic","t":"VARCHAR"},{"c":"_kafka_ts","t":"BIGINT"},
                            {"c":"label","t":"VARCHAR"},{"c":"v","t":"INTEGER"}])"));
}

// Batches need not carry every column of the table. The missing label has to come out null both
// when only the existing table knows the column and when the request's schema names it.
TEST_F(IngestTest, AColumnNoRecordOfTheBatchCarriesIsWrittenNull) {
  IngestRequest first = Batch("g", 0, 0);
  first.Records[0].Doc = json{{"v", 1}, {"label", "a"}};
  ASSERT_TRUE(Ingest(*repo_, first));
  // The table's columns, then the request's own schema.
  IngestRequest later = Batch("g", 1, 2);
  // Offset 2 now has no document at all, so its v is null as well, while offset 1 keeps v = 1.
  later.Records[1].Doc.reset();
  auto res = Ingest(*repo_, later);
  ASSERT_TRUE(res) << res.error().Text();
  IngestRequest typed = Batch("g", 3, 3);
  // The upper-case key must land in column v: the row for offset 3 is expected to hold 3, not
  // null.
  typed.Records[0].Doc = json{{"V", 3}};
  typed.Schema = {{"v", "BIGINT"}, {"label", "VARCHAR"}};
  res = Ingest(*repo_, typed);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(Rows("select _kafka_offset as o, v, label from events order by o"),
            json::parse(R"([{"o":0,"v":1,"label":"a"},{"o":1,"v":1,"label":null},
                            {"o":2,"v":null,"label":null},{"o":3,"v":3,"label":null}])"));
}

// Offsets are tracked per partition. Of the three records, the second one at partition 0, offset 3
// is dropped and the first wins, so v is 3 and not "second". Offset 3 of partition 1 is a
// different record and is kept.
TEST_F(IngestTest, ARepeatedOffsetInOneBatchWritesOneRow) {
  IngestRequest req = Batch("g", 3, 3);
  req.Records.push_back({.Offset = 3, .Doc = json{{"v", "second"}}});
  req.Records.push_back({.Partition = 1, .Offset = 3});
  auto res = Ingest(*repo_, req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Records, 2);
  EXPECT_EQ(res->Skipped, 1);
  EXPECT_EQ(Rows("select _kafka_partition as p, count(*) as n, min(v) as v from events group by p order by p"),
            json::parse(R"([{"p":0,"n":1,"v":3},{"p":1,"n":1,"v":null}])"));
}

// Each request must fail with its exact message and leave neither rows, documents nor offsets
// behind, even where only one record of the batch is at fault.
TEST_F(IngestTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    IngestRequest req;
    std::string want;
  };
  IngestRequest noID = Batch("g", 0, 1, "collection");
  noID.Records[0].Doc = json{{"id", "a"}};
  // An empty id and a null _id both count as missing. The record before it has a usable id, so
  // this also shows that a batch is refused as a whole.
  noID.Records[1].Doc = json{{"id", ""}, {"_id", nullptr}};
  IngestRequest badType = Batch("g", 0, 1);
  // The text closes a parenthesis and carries on with more SQL, so it must be turned down as a
  // type name.
  badType.Schema = {{"v", "INTEGER) TO '/tmp/x' --"}};
  IngestRequest lastOffset = Batch("g", 0, 0);
  // Next would be the offset plus one, which does not fit in a signed 64-bit integer here. The
  // valid record in partition 0 must not be written either.
  lastOffset.Records.push_back({.Partition = 1, .Offset = std::numeric_limits<std::int64_t>::max()});
  const Case cases[] = {
      {"no group", IngestRequest{.Topic = "t", .Target = "x"}, "group is required"},
      {"no topic", IngestRequest{.Group = "g", .Target = "x"}, "topic is required"},
      {"no target", IngestRequest{.Group = "g", .Topic = "t"}, "target is required"},
      {"stream", Batch("g", 0, 0, "stream"), R"(mode must be "table" or "collection", got "stream")"},
      {"no id", noID, R"(record at t/0/1 has no "id" field and no _id to use as document id)"},
      {"bad type", badType, R"(column "v" has type "INTEGER) TO '/tmp/x' --", which is not a plain DuckDB type name)"},
      {"last offset", lastOffset, "record at t/1/9223372036854775807: no next offset follows the largest 64-bit integer"},
  };
  for (const Case& c : cases) {
    auto res = Ingest(*repo_, c.req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), c.want) << c.name;
  }
  // The cases share one library, so a single look after the loop covers every batch aimed at
  // "events".
  EXPECT_FALSE(lake::TableExists(*repo_, "events"));
  auto docs = lake::DocFind(*repo_, "events", json(nullptr), 0);
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
  auto offs = LoadOffsets(*repo_, "g");
  ASSERT_TRUE(offs);
  EXPECT_TRUE(offs->empty());
}

// With key as the id field, the number 42 becomes the id "42", and the later of its two records
// wins. Offset 1 has no key and falls back to its _id. Offset 2 has no document and writes
// nothing, but still counts as ingested: 4 records, 2 rows, next offset 4.
TEST_F(IngestTest, CollectionModeCollapsesIDsAndPassesOverEmptyRecords) {
  IngestRequest req{.Group = "g", .Topic = "t", .Target = "people", .Mode = "collection", .IDField = "key"};
  req.Records = {{.Offset = 0, .Doc = json{{"key", 42}, {"name", "first"}}},
                 {.Offset = 1, .Doc = json{{"_id", "b"}, {"name", "bee"}}},
                 {.Offset = 2},
                 {.Offset = 3, .Doc = json{{"key", 42}, {"name", "later"}}}};
  auto res = Ingest(*repo_, req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Rows, 2);
  EXPECT_EQ(res->Records, 4);
  EXPECT_EQ(OffsetsJSON(res->Offsets), json::parse(R"([{"Topic":"t","Partition":0,"Next":4}])"));
  auto docs = lake::DocFind(*repo_, "people", json(nullptr), 0);
  ASSERT_TRUE(docs) << docs.error().Text();
  std::map<std::string, std::string> names;
  for (const auto& d : *docs) {
    json j = json::parse(d);
    names[j["_id"]] = j["name"];
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"42", "later"}, {"b", "bee"}}));

  // Only records without documents: the offsets still move.
  IngestRequest bare{.Group = "g", .Topic = "t", .Target = "people", .Mode = "collection"};
  bare.Records = {{.Offset = 4}, {.Offset = 5}};
  auto res2 = Ingest(*repo_, bare);
  ASSERT_TRUE(res2) << res2.error().Text();
  // Moving the stored offset from 4 to 6 is a commit of its own, so Applied is true with no rows
  // written.
  EXPECT_TRUE(res2->Applied);
  EXPECT_EQ(res2->Rows, 0);
  EXPECT_EQ(OffsetsJSON(res2->Offsets), json::parse(R"([{"Topic":"t","Partition":0,"Next":6}])"));
}

// Plays a lost race through the beforeCommit hook. A retry that kept its first plan would write
// 5..9 a second time, giving 20 rows for 15 offsets; reloading the offsets first leaves only
// 10..14 to write.
TEST_F(IngestTest, AStaleBaseReloadsTheOffsetsBeforeRebuilding) {
  ASSERT_TRUE(Ingest(*repo_, Batch("g", 0, 4)));
  // Another node ingests 0..9 of the same group and topic; its commit lands
  // after this node prepared 5..14 and before it commits.
  int fired = 0;
  auto peerCommits = [&] {
    // The hook runs before every attempt, so the peer commits on the first call only; otherwise
    // the retry would meet a moved base again.
    if (fired++ > 0) return;
    // The file must have the columns the ingest itself writes. range(5, 10) excludes its end, so
    // it holds offsets 5..9.
    const std::string pq = dir_.Join("peer.parquet");
    ASSERT_TRUE(lake::DuckRun(fmt::format(
        "COPY (SELECT i AS v, 't' AS _kafka_topic, 0::BIGINT AS _kafka_partition, i AS _kafka_offset, "
        "0::BIGINT AS _kafka_ts FROM range(5, 10) r(i)) TO {} (FORMAT parquet)",
        lake::SqlLiteral(pq))));
    auto data = lake::PrepareAppend(*repo_, "events", pq);
    ASSERT_TRUE(data) << data.error().Text();
    ASSERT_TRUE(repo_->Files().CommitTables({data->first}));
    // The peer's rows and its offset document are two separate commits, but both land inside the
    // hook, so the retry finds them together.
    ASSERT_TRUE(lake::DocPut(*repo_, kOffsetsCollection,
                             json::array({{{"_id", "g:t:0"}, {"group", "g"}, {"topic", "t"}, {"partition", 0},
                                           {"next", "10"}}})));
  };
  auto res = detail::ingestWith(*repo_, Batch("g", 5, 14), peerCommits);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(fired, 2) << "one commit lost, the next one won";
  // Measured against the peer's stored 10: 5..9 are skipped and 10..14 written.
  EXPECT_EQ(res->Records, 5);
  EXPECT_EQ(res->Skipped, 5);
  EXPECT_EQ(OffsetsJSON(res->Offsets), json::parse(R"([{"Topic":"t","Partition":0,"Next":15}])"));
  EXPECT_EQ(Rows("select count(*) as n, count(distinct _kafka_offset) as d, max(_kafka_offset) as m from events"),
            json::parse(R"([{"n":15,"d":15,"m":14}])"));
  // Read back from the store, to show that the new offset was saved and not just reported.
  auto offs = LoadOffsets(*repo_, "g");
  ASSERT_TRUE(offs);
  EXPECT_EQ(offs->at("g:t:0").Next, 15);
}

// The id "a:b:x:y:0" also begins with "a:", so picking a group's offsets by id prefix alone would
// hand group "a" a second entry. Each group must see exactly its own.
TEST_F(IngestTest, GroupsSharingAPrefixKeepTheirOwnOffsets) {
  IngestRequest a = Batch("a", 0, 2);
  IngestRequest ab = Batch("a:b", 0, 6);
  ab.Topic = "x:y";  // "a:b:x:y:0" also reads as group "a", topic "b:x:y"
  ASSERT_TRUE(Ingest(*repo_, a));
  ASSERT_TRUE(Ingest(*repo_, ab));
  auto offsA = LoadOffsets(*repo_, "a");
  auto offsAB = LoadOffsets(*repo_, "a:b");
  ASSERT_TRUE(offsA && offsAB);
  ASSERT_EQ(offsA->size(), 1u);
  EXPECT_EQ(offsA->at("a:t:0").Next, 3);
  ASSERT_EQ(offsAB->size(), 1u);
  EXPECT_EQ(offsAB->at("a:b:x:y:0").Topic, "x:y");
  EXPECT_EQ(offsAB->at("a:b:x:y:0").Next, 7);
}

// Stored offsets may be numbers or decimal text, and a fraction is cut, 3.9 to 3. Entries with an
// unreadable next, a partition that is no number or an id without a partition are left out without
// failing the load. These documents have no topic or partition field, so both must come from the
// id.
TEST_F(IngestTest, StoredNextReadsAsNumberOrDecimalText) {
  ASSERT_TRUE(lake::DocPut(*repo_, kOffsetsCollection, json::parse(R"([
    {"_id": "g:t:0", "group": "g", "next": 7},
    {"_id": "g:t:1", "group": "g", "next": "9223372036854775806"},
    {"_id": "g:t:2", "group": "g", "next": 3.9},
    {"_id": "g:t:3", "group": "g", "next": "x"},
    {"_id": "g:t:nope", "group": "g", "next": 1},
    {"_id": "g:t", "group": "g", "next": 1}])")));
  auto offs = LoadOffsets(*repo_, "g");
  ASSERT_TRUE(offs) << offs.error().Text();
  std::map<std::string, std::int64_t> got;
  for (const auto& [k, v] : *offs) got[k] = v.Next;
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{
                     {"g:t:0", 7}, {"g:t:1", 9223372036854775806LL}, {"g:t:2", 3}}));

  // 5..9 after a stored 7: 5 and 6 skipped.
  auto res = Ingest(*repo_, Batch("g", 5, 9));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Skipped, 2);
  EXPECT_EQ(res->Records, 3);
  // The batch touched partition 0 only, yet the result also lists partitions 1 and 2 from the
  // store.
  EXPECT_EQ(res->Offsets.size(), 3u) << "every known partition of the topic";
}

// Points TMPDIR at a directory of the test's own, so that leftovers can be told apart from other
// programs' files. One success and two failures at different stages must all clean up after
// themselves.
TEST_F(IngestTest, TemporaryFilesGoOnEveryPath) {
  TempDir tmp("kafkasink-tmp");
  ScopedEnv env("TMPDIR", tmp.Path());
  ASSERT_TRUE(Ingest(*repo_, Batch("g", 0, 2)));
  // DuckDB refuses the COPY; the append refuses the Parquet file.
  IngestRequest noType = Batch("g", 3, 4);
  // The name has the form of a plain type, so it gets past the name check and fails only when
  // DuckDB runs the statement.
  noType.Schema = {{"v", "NOSUCHTYPE"}};
  IngestRequest otherSchema = Batch("g", 3, 4);
  // The table already exists with a column v from the first ingest, so a file with w instead does
  // not fit it.
  otherSchema.Schema = {{"w", "VARCHAR"}};
  for (const IngestRequest& bad : {noType, otherSchema}) {
    auto res = Ingest(*repo_, bad);
    EXPECT_FALSE(res) << bad.Schema[0].Type;
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
    if (e.path().filename().string().starts_with("ingest-")) left.push_back(e.path().string());
  }
  // The message is evaluated only when the check fails, and then left has a first element.
  EXPECT_TRUE(left.empty()) << left.front();
}

// Keys match in any case, and reading stops after the first JSON value, so the text behind it does
// no harm. The offset 9007199254740993 is 2^53 + 1, which a double would round to
// 9007199254740992.
TEST(IngestDecode, FirstValueKeysInAnyCaseExactIntegers) {
  auto req = DecodeIngestRequest(R"({"GROUP":"g","Topic":"t","target":"x","MODE":"collection","idfield":"k",
    "Schema":[{"NAME":"a","Type":"BIGINT"}],
    "records":[{"Partition":2,"OFFSET":9007199254740993,"timestamp":5,"Doc":{"a":1}},{"offset":1,"doc":null}]}
    {"this": "is not read"} trailing)");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Group, "g");
  EXPECT_EQ(req->Topic, "t");
  EXPECT_EQ(req->Mode, "collection");
  EXPECT_EQ(req->IDField, "k");
  ASSERT_EQ(req->Schema.size(), 1u);
  EXPECT_EQ(req->Schema[0].Type, "BIGINT");
  ASSERT_EQ(req->Records.size(), 2u);
  EXPECT_EQ(req->Records[0].Offset, 9007199254740993LL) << "no trip through a double";
  EXPECT_EQ(req->Records[0].Partition, 2);
  EXPECT_EQ(req->Records[0].Timestamp, 5);
  EXPECT_EQ(*req->Records[0].Doc, json({{"a", 1}}));
  // A null document decodes to no document, the same as leaving the key out.
  EXPECT_FALSE(req->Records[1].Doc);

  // In order: a fraction, a partition one above the 32-bit maximum, an offset beyond signed 64
  // bits, a group that is no string, a document that is no object, a top-level array and empty
  // input.
  for (const char* bad : {R"({"records":[{"offset":1.5}]})", R"({"records":[{"partition":2147483648}]})",
                          R"({"records":[{"offset":18446744073709551615}]})", R"({"group":1})",
                          R"({"records":[{"doc":[1]}]})", "[1]", ""}) {
    EXPECT_FALSE(DecodeIngestRequest(bad)) << bad;
  }
}

// The check is about form, not about whether DuckDB knows the type. Words are parted by single
// spaces, arguments in parentheses are whole numbers, and a list suffix must be empty: INTEGER[]
// passes, INT[3] does not.
TEST(IngestTypes, PlainDuckDBTypeNamesOnly) {
  for (const char* ok : {"VARCHAR", "DECIMAL(18,3)", "DECIMAL(18, 3)", "DOUBLE PRECISION", "INTEGER[]",
                         "timestamp with time zone", "VARCHAR(16)[]"}) {
    EXPECT_TRUE(plainTypeName(ok)) << ok;
  }
  for (const char* bad : {"", "INT)", "INT; DROP", "VARCHAR('a')", "DECIMAL(1.5)", "INT  X", " INT", "STRUCT(a INT)",
                          "INT[3]"}) {
    EXPECT_FALSE(plainTypeName(bad)) << bad;
  }
}

// Equal values fail too, so calls in quick succession must still get different timestamps.
TEST(IngestTs, StrictlyIncreasing) {
  std::int64_t last = nextIngestTs();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t t = nextIngestTs();
    ASSERT_GT(t, last);
    last = t;
  }
}

}  // namespace
}  // namespace kestrune::kafkasink
