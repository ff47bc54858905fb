// The table and SQL routes against a real library and real DuckDB.

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/net/net.h"
#include "engine/lake/tables/append.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/ui/helpers.h"
#include "engine/ui/tables_internal.h"
#include "engine/ui/testing/live_api.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

// Each select as one member of the table, committed in turn; the members'
// hashes in order.
std::vector<std::string> AddTable(repo::Repo& r, const std::string& name, const std::vector<std::string>& selects) {
  // The folder goes away when this returns, so the parquet files are mere input; later queries
  // rely on what the library took in.
  zelt::testkit::TempDir tmp("ui-table");
  // One commit per select, since each append builds on the table as the last commit left it. Two
  // selects give m0.parquet and m1.parquet, and a table of two members.
  for (std::size_t i = 0; i < selects.size(); ++i) {
    const std::string pq = tmp.Join(fmt::format("m{}.parquet", i));
    auto ran = lake::DuckRun(fmt::format("COPY ({}) TO {} (FORMAT parquet)", selects[i], lake::SqlLiteral(pq)));
    // Throws because gtest's ASSERT macros need a void function; gtest reports the exception as a
    // failure of the calling test.
    if (!ran) throw std::runtime_error(ran.error().Text());
    auto entry = lake::PrepareAppend(r, name, pq);
    if (!entry) throw std::runtime_error(entry.error().Text());
    auto done = r.Files().CommitTables({entry->first});
    if (!done) throw std::runtime_error(done.error().Text());
  }
  // Read back from the catalogue after the last commit. Tests use the order: removing the blob of
  // members[1] takes away the second select's data.
  return lake::currentTable(r, lake::TableName(name))->Members;
}

// A stand-in for the distributed query: answers from a script and records
// what it was asked. It outlives the server it hooks into.
struct FakeScatter {
  // Held for the whole of a hook call. The tests touch asked and answers without it, so they must
  // do that between requests and not while one is running.
  std::mutex mu;
  std::vector<std::string> asked;
  // Must hold at least one entry before a request reaches the hook: with none, the index below
  // wraps around and at() throws.
  std::vector<base::Result<std::string>> answers;  // in turn; the last repeats
  // The hook captures this, so a test declares the FakeScatter before its LiveApi; locals are
  // destroyed in reverse order, and the server stops first.
  ServerHooks Hooks() {
    return {.ScatterRun = [this](const lake::ScatterEnv& env, const std::string& sql, const std::string& merge,
                                 bool jsonOut, bool explain, bool sizing, const lake::ScatterViews& views,
                                 bool noRefresh, bool requirePeer) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      // These checks run on every call and pin what the SQL route passes: no merge text, JSON
      // output, no flags and no views.
      EXPECT_TRUE(merge.empty());
      EXPECT_TRUE(jsonOut);
      EXPECT_FALSE(explain || sizing || noRefresh || requirePeer);
      EXPECT_TRUE(views.empty());
      // The library and node name that LiveApi gives to repo::Init.
      EXPECT_EQ(env.Library, "corvale");
      EXPECT_EQ(env.Identity.NodeName, "box");
      EXPECT_FALSE(env.Identity.NodeID.empty());
      // Reported before the answer is chosen, so a call that goes on to fail has named its two
      // participants too. The query log's participants come from here.
      env.OnParts({{.Name = "box", .Members = 1}, {.Name = "peer", .Members = 1}});
      asked.push_back(sql);
      // The query is already recorded, so asked.size() is the number of this call, from 1. With
      // two answers, calls 1, 2 and 3 take index 0, 1 and 1.
      auto a = answers.at(std::min(asked.size(), answers.size()) - 1);
      return a;
    }};
  }
};

// Relies on the log listing the newest query first, so call it straight after the request in
// question. The element is copied out before the parsed reply dies. With an empty log the result
// is null, as indexing a non-const array past its end fills it with nulls.
json LastQuery(LiveApi& api) {
  return LiveApi::JSON(api.Get("/api/queries?limit=1"))["queries"][0];
}

// Columns come back sorted by name, not in select order: "select 2 as b, 1 as a" gives a, b. A
// result without rows gives an empty column list.
TEST(SqlRoute, JsonRowsCappedAndSortedColumns) {
  LiveApi api;
  struct Case {
    const char* query;
    std::size_t rows;
    json first;
    json columns;
  };
  const Case cases[] = {
      {"select 42 as x;;", 1, {{"x", 42}}, {"x"}},
      {"  select 2 as b, 1 as a ; ", 1, {{"a", 1}, {"b", 2}}, {"a", "b"}},
      {"select range as r from range(600)", 500, {{"r", 0}}, {"r"}},
      {"select 1 as a where false", 0, nullptr, json::array()},
  };
  for (const Case& c : cases) {
    // A format of "csv" still gets the JSON form, so the field is no error when it names something
    // other than parquet.
    auto r = api.Post("/api/sql", json{{"query", c.query}, {"format", "csv"}}.dump());
    ASSERT_EQ(r.status, 200) << c.query;
    json body = LiveApi::JSON(r);
    ASSERT_TRUE(body["rows"].is_array()) << c.query << ": " << r.body;
    EXPECT_EQ(body["rows"].size(), c.rows) << c.query;
    // Indexing the empty rows array would append a null to it, so the case without rows skips
    // this.
    if (c.rows > 0) {
      EXPECT_EQ(body["rows"][0], c.first) << c.query;
    }
    EXPECT_EQ(body["columns"], c.columns) << c.query;
    EXPECT_FALSE(body.contains("note"));
    json logged = LastQuery(api);
    EXPECT_EQ(logged["sql"], c.query) << "the text as sent is logged";
    EXPECT_EQ(logged["origin"], "ui");
    // The log counts the rows sent, after the cap: 500 for range(600), not 600.
    EXPECT_EQ(logged["rows"].get<std::int64_t>(), static_cast<std::int64_t>(c.rows)) << c.query;
  }
  // A limit that is no number is not refused: the listing still holds the four queries run above.
  json listing = LiveApi::JSON(api.Get("/api/queries?limit=x"));
  EXPECT_EQ(listing["keep"], 2000);
  EXPECT_EQ(listing["queries"].size(), 4u);
}

TEST(SqlRoute, FailuresAnswerThreeLinesAndAreLogged) {
  LiveApi api;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The order matters: the last case is the one that reaches DuckDB, so it is the newest log entry
  // afterwards, and it is picked again below as cases[3]. Its error has five lines, of which the
  // reply keeps three.
  const Case cases[] = {
      {"{", 400, "invalid JSON body (or larger than the 1048576-byte limit)"},
      {"{}", 400, "query required"},
      {R"({"query": 5})", 400, "query required"},
      {R"x({"query": "select error('one' || chr(10) || 'two' || chr(10) || 'three' || chr(10) || 'four' || chr(10) || 'five')"})x",
       200, "Invalid Input Error: one two three"},
  };
  for (const Case& c : cases) {
    auto r = api.Post("/api/sql", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    const std::string err = LiveApi::JSON(r).value("error", "");
    EXPECT_NE(err.find(c.error), std::string::npos) << c.body << " -> " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
  json logged = LastQuery(api);
  // Sends the failing query a second time and compares its reply with the entry logged for the
  // first run. Together with the run in the loop this makes the two entries counted below.
  EXPECT_EQ(logged["err"], LiveApi::JSON(api.Post("/api/sql", cases[3].body))["error"]);
  EXPECT_EQ(logged["origin"], "ui");
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/queries"))["queries"].size(), 2u) << "only the runs are logged";
}

TEST(SqlRoute, OneStatementOnlyAndTheSandboxHolds) {
  // Hooked in so that a refused query can be shown never to reach the scatter; asked must stay
  // empty.
  FakeScatter scatter;
  LiveApi api({}, scatter.Hooks());
  zelt::testkit::TempDir tmp("ui-sql-safety");
  const std::string out = tmp.Join("x.csv");
  const std::string secret = tmp.Join("secret.txt");
  ASSERT_TRUE(base::WriteFile(secret, "hunter2"));
  scatter.answers = {std::string("[]")};
  // Shaped to fit the local wrapper: put into "SELECT * FROM (%s\n) LIMIT 500" it closes the
  // bracket early and reopens one at the end, giving three well-formed statements, the middle one
  // a COPY to out. Wrapping alone would not stop it, so the statement count has to be checked on
  // the text as sent.
  const std::string breakout = fmt::format("1); COPY (select 1) TO '{}'; SELECT (1", out);
  // The same text goes through the local, scatter and parquet forms, since each must refuse it;
  // the last body shows that two harmless selects are refused as well.
  for (const json& body : {json{{"query", breakout}}, json{{"query", breakout}, {"scatter", true}},
                           json{{"query", breakout}, {"format", "parquet"}},
                           json{{"query", "select 1; select 2"}}}) {
    auto r = api.Post("/api/sql", body.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(LiveApi::JSON(r)["error"], "several statements: one query per request") << body.dump();
  }
  // The error alone would not prove that the COPY did not run; the missing file does.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(scatter.asked.empty()) << "refused before the scatter";

  // A single select, so it passes the statement count and the refusal has to come from DuckDB's
  // settings.
  auto read = LiveApi::JSON(api.Post("/api/sql", json{{"query", fmt::format("select content from read_text('{}')", secret)}}.dump()));
  ASSERT_TRUE(read.contains("error")) << read.dump();
  // Searches the whole reply, because an error text could quote the file's content too.
  EXPECT_EQ(read.dump().find("hunter2"), std::string::npos);
  // A failure in the parquet form is answered as JSON. Raw parquet would not parse, and the first
  // four bytes in the message would show it.
  auto pq = api.Post("/api/sql", json{{"query", fmt::format("select * from read_text('{}')", secret)}, {"format", "parquet"}}.dump());
  EXPECT_TRUE(LiveApi::JSON(pq).contains("error")) << pq.body.substr(0, 4);
}

TEST(SqlRoute, ParquetFormIsRawBytesAndNotLogged) {
  LiveApi api;
  // The raw string needs its x delimiter because the query holds )" after range(700, which would
  // end a plain one.
  auto r = api.Post("/api/sql", R"x({"query": "select range as i from range(700)", "format": "parquet"})x");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.apache.parquet");
  // A parquet file starts and ends with the magic PAR1, so checking both ends also catches a body
  // cut short.
  EXPECT_TRUE(r.body.starts_with("PAR1")) << r.body.substr(0, 40);
  EXPECT_TRUE(r.body.ends_with("PAR1"));
  const std::string ms = r.Header("X-Query-Ms");
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  EXPECT_TRUE(LiveApi::JSON(api.Get("/api/queries"))["queries"].empty());

  // The rows come back whole: no cap of 500.
  zelt::testkit::TempDir tmp("ui-sql-pq");
  ASSERT_TRUE(base::WriteFile(tmp.Join("out.parquet"), r.body));
  auto n = lake::duckJSON(lake::kInProc, {}, fmt::format("select count(*) as n from {}", lake::SqlLiteral(tmp.Join("out.parquet"))));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ((*n)[0]["n"], 700);
}

TEST(SqlRoute, DocumentFormReadsACollection) {
  LiveApi api;
  ASSERT_TRUE(lake::DocPut(api.Repo(), "notes", json::parse(R"([{"_id": "a", "n": 1}, {"_id": "b", "n": 2}])")));
  // With a collection given, the query field is not run.
  json all = LiveApi::JSON(api.Post("/api/sql", R"({"collection": "notes", "query": "ignored"})"));
  EXPECT_EQ(all["columns"], json({"doc"}));
  ASSERT_EQ(all["rows"].size(), 2u) << all.dump();
  EXPECT_TRUE(all["rows"][0]["doc"].is_string()) << "each document as its JSON text";
  json one = LiveApi::JSON(api.Post("/api/sql", R"({"collection": "notes", "filter": {"n": 2}})"));
  ASSERT_EQ(one["rows"].size(), 1u);
  EXPECT_EQ(json::parse(one["rows"][0]["doc"].get<std::string>())["_id"], "b");
  // An empty name is no error, and the doc column is listed even without rows, unlike in the SQL
  // form.
  json empty = LiveApi::JSON(api.Post("/api/sql", R"({"collection": ""})"));
  EXPECT_EQ(empty, json::parse(R"({"columns": ["doc"], "rows": []})"));
  EXPECT_TRUE(LiveApi::JSON(api.Get("/api/queries"))["queries"].empty());
}

TEST(SqlRoute, DocumentFormAsksAHolderWhenMembersAreElsewhere) {
  ServerOptions opts;
  ServerHooks hooks;
  LiveApi api;
  repo::TableEntry far;
  far.Name = lake::CollectionName("far");
  // A well-formed hash for which no blob is stored: the catalogue lists the member, but this node
  // does not hold it.
  far.Members = {std::string(64, 'e')};
  ASSERT_TRUE(api.Repo().Files().CommitTables({far}));
  // Asked before a RemoteDocFind hook is set, so this is the plain local error; the last request
  // below expects it again as a prefix.
  json local = LiveApi::JSON(api.Post("/api/sql", R"({"collection": "far"})"));
  EXPECT_NE(local.value("error", "").find("needs every member local"), std::string::npos) << local.dump();

  hooks.RemoteDocFind = [](const std::string& coll, const json& filter, std::int64_t limit,
                              bool countOnly) -> base::Result<RemoteFind> {
    // Accepts one exact call and fails any other. The first request below matches with its filter
    // {"n": 1}; the second sends no filter, so it lands here and serves as the failing remote.
    if (coll != "far" || filter != json{{"n", 1}} || limit != 200 || countOnly) return base::Errorf("unexpected call");
    return RemoteFind{.documents = R"([{"_id": "r1", "n": 1}])", .distances = "[]", .node = "west"};
  };
  // Replaces the server but keeps the library, so the table committed above is still there.
  api.Serve(opts, hooks);
  // The doc text has no blanks although the hook's has: the documents are parsed and written out
  // again, not passed through.
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/sql", R"({"collection": "far", "filter": {"n": 1}})")),
            (json{{"rows", {{{"doc", R"({"_id":"r1","n":1})"}}}},
                  {"columns", {"doc"}},
                  {"note", "answered by west — this node holds a partial, offloaded copy"}}));
  json failed = LiveApi::JSON(api.Post("/api/sql", R"({"collection": "far"})"));
  EXPECT_EQ(failed["error"], local["error"].get<std::string>() + "; remote: unexpected call");
  EXPECT_TRUE(LiveApi::JSON(api.Get("/api/queries"))["queries"].empty());
}

TEST(SqlRoute, ScatterOnRequestTakesTheScatterText) {
  FakeScatter scatter;
  LiveApi api({}, scatter.Hooks());
  scatter.answers = {std::string(R"([{"n": 1}, {"n": 2}])")};
  // The \n is a JSON escape here and becomes a line feed when the body is parsed. Trimming ";" and
  // the line feed leaves a text ending in a LIMIT clause with OFFSET, so no second LIMIT is added.
  json r = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select n from t LIMIT 10 OFFSET 5;\n", "scatter": true})"));
  EXPECT_EQ(r["rows"], json::parse(R"([{"n": 1}, {"n": 2}])")) << r.dump();
  json logged = LastQuery(api);
  EXPECT_EQ(logged["scattered"], true);
  EXPECT_EQ(logged["participants"].size(), 2u);
  EXPECT_EQ(logged["rows"], 2);
  // A text "true" is no request to scatter.
  json local = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select 7 as n", "scatter": "true"})"));
  EXPECT_EQ(local["rows"], json::parse(R"([{"n": 7}])"));
  // One entry after two requests: the second, with "scatter" as a text, ran locally.
  EXPECT_EQ(scatter.asked, std::vector<std::string>{"select n from t LIMIT 10 OFFSET 5"});

  scatter.answers = {base::Errorf("planning: boom\nline two\nline three\nline four")};
  json failed = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select 1", "scatter": true})"));
  EXPECT_EQ(failed["error"], "planning: boom line two line three");
  // Without a LIMIT of its own the query gets the cap on a new line.
  EXPECT_EQ(scatter.asked.back(), "select 1\nLIMIT 500");
}

TEST(SqlRoute, ATableHeldInPartIsAnsweredByScatter) {
  FakeScatter scatter;
  LiveApi api({}, scatter.Hooks());
  auto members = AddTable(api.Repo(), "sales", {"select 1 as v", "select 2 as v"});
  ASSERT_EQ(members.size(), 2u);
  // The catalogue still lists both members, so the table is now held 1 of 2.
  ASSERT_TRUE(std::filesystem::remove(*api.Repo().BlobPath(members[1])));
  // The first answer is the kind of error that is tried again, the second is what the retry
  // receives. "peer down" further on is not tried again.
  scatter.answers = {base::Errorf("table sales: no reachable participant holding it"),
                     std::string(R"([{"v": 1}, {"v": 2}])")};
  json r = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select v from sales order by v"})"));
  EXPECT_EQ(r["rows"], json::parse(R"([{"v": 1}, {"v": 2}])")) << r.dump();
  EXPECT_EQ(r["note"],
            "answered by scatter — this node holds 1 of 2 members of sales; the rest are on other nodes");
  EXPECT_EQ(scatter.asked.size(), 2u) << "one retry after the participants' pause";
  json logged = LastQuery(api);
  EXPECT_EQ(logged["scattered"], true);
  EXPECT_EQ(logged["rows"], 2);

  // Emptied so that the count below covers the next request alone.
  scatter.asked.clear();
  scatter.answers = {base::Errorf("peer down")};
  json failed = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select v from sales"})"));
  EXPECT_EQ(failed["error"],
            "sales is held partly here (1 of 2 members; the rest are on other nodes) and scatter could not answer: "
            "peer down");
  EXPECT_EQ(scatter.asked.size(), 1u);

  // A table the catalogue does not know: DuckDB's own answer.
  scatter.asked.clear();
  // The error names a missing table here too, but without a catalogue entry there is nothing to
  // scatter for.
  json unknown = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select * from nowhere"})"));
  EXPECT_NE(unknown.value("error", "").find("nowhere"), std::string::npos) << unknown.dump();
  EXPECT_TRUE(scatter.asked.empty());
  EXPECT_EQ(LastQuery(api)["scattered"], false);
}

// The road a node takes without a stand-in: the partials here, merged here.
TEST(SqlRoute, ScatterRunsThePartialsHere) {
  LiveApi api;
  AddTable(api.Repo(), "sales", {"select 1 as v, 'a' as k", "select 2 as v, 'b' as k", "select 3 as v, 'a' as k"});
  // Ends in an SQL comment on purpose: a closing bracket or LIMIT put on the same line would be
  // swallowed, so both built texts go on with a line feed.
  const std::string query = "select k, sum(v) as total from sales group by k order by k -- by key";
  json local = LiveApi::JSON(api.Post("/api/sql", json{{"query", query}}.dump()));
  json scattered = LiveApi::JSON(api.Post("/api/sql", json{{"query", query}, {"scatter", true}}.dump()));
  ASSERT_TRUE(scattered.contains("rows")) << scattered.dump();
  EXPECT_EQ(scattered["rows"], local["rows"]) << local.dump();
  // Group a adds the first and third member, 1 + 3 = 4, and b has the second alone, so a right
  // result needs partials from every member to be merged.
  EXPECT_EQ(scattered["rows"], json::parse(R"([{"k": "a", "total": "4"}, {"k": "b", "total": "2"}])"))
      << "a sum wider than BIGINT as a text, as the local form gives it";
  json logged = LastQuery(api);
  EXPECT_EQ(logged["scattered"], true);
  ASSERT_EQ(logged["participants"].size(), 1u) << logged.dump();
  EXPECT_EQ(logged["participants"][0]["name"], "local");
  EXPECT_EQ(logged["participants"][0]["members"], 3);
}

TEST(SqlRoute, AMemberHeldNowhereEndsTheScatterAfterOneRetry) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback uses mu and lines, which are declared first so that they outlive the server.
  LiveApi api({.Log = base::Logf([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  })});
  auto members = AddTable(api.Repo(), "sales", {"select 1 as v", "select 2 as v"});
  ASSERT_TRUE(std::filesystem::remove(*api.Repo().BlobPath(members[1])));
  json failed = LiveApi::JSON(api.Post("/api/sql", R"({"query": "select sum(v) from sales"})"));
  EXPECT_EQ(failed["error"],
            fmt::format("sales is held partly here (1 of 2 members; the rest are on other nodes) and scatter could not "
                        "answer: member {} of \"sales.table\" has no reachable participant holding it",
                        members[1].substr(0, 10)));
  // The scatter was tried but did not answer, so the entry is not marked as scattered.
  EXPECT_EQ(LastQuery(api)["scattered"], false);
  // Declared after api, so it is released before the server is stopped and may log again.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("plan ("); }), 2)
      << "planned once more after the pause";
}

TEST(SqlTexts, LocalAndScatterShapes) {
  struct Case {
    const char* query;
    const char* local;
    const char* scatter;
  };
  // The second case shows the trims differ: the local text keeps the blank that stood before ";",
  // the scatter text drops it. "nolimit 3" is not a LIMIT clause, as the word must stand alone,
  // while LIMIT and its number may be on separate lines.
  const Case cases[] = {
      {"select 1;;", "SELECT * FROM (select 1\n) LIMIT 500", "select 1\nLIMIT 500"},
      {" select * from t limit 10 offset 5 ;\n", "SELECT * FROM (select * from t limit 10 offset 5 \n) LIMIT 500",
       "select * from t limit 10 offset 5"},
      {"select x from t\nLIMIT\n3", "SELECT * FROM (select x from t\nLIMIT\n3\n) LIMIT 500",
       "select x from t\nLIMIT\n3"},
      {"select nolimit 3 from t", "SELECT * FROM (select nolimit 3 from t\n) LIMIT 500",
       "select nolimit 3 from t\nLIMIT 500"},
      {"select 1 -- why", "SELECT * FROM (select 1 -- why\n) LIMIT 500", "select 1 -- why\nLIMIT 500"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localSqlText(c.query), c.local) << c.query;
    EXPECT_EQ(scatterSqlText(c.query), c.scatter) << c.query;
  }
  EXPECT_EQ(firstLines("a\nb\nc\nd\ne"), "a b c");
  EXPECT_EQ(firstLines("a\nb"), "a b");
  EXPECT_EQ(firstLines("a"), "a");
  // Quotes around the name are dropped, and a dotted name stays whole.
  EXPECT_EQ(missingTable(R"(Catalog Error: Table with name "lab.sales" does not exist!)"), "lab.sales");
  EXPECT_EQ(missingTable("Catalog Error: Table with name sales does not exist!"), "sales");
  EXPECT_EQ(missingTable("Binder Error: column x not found"), "");
  // A leading "main." and a trailing ".collection" are cut, but another database prefix such as
  // "lab." belongs to the name and stays.
  for (const char* name : {"_kafka_offsets", "main._kafka_offsets", "_kafka_offsets.collection"}) {
    EXPECT_EQ(collectionNamed(name), "_kafka_offsets") << name;
  }
  EXPECT_EQ(collectionNamed("lab.notes.collection"), "lab.notes");
}

TEST(TablesRoute, TablesAndCollectionsWithTheirSums) {
  LiveApi api;
  AddTable(api.Repo(), "lab.runs", {"select 1 as id, 'a' as label"});
  ASSERT_TRUE(lake::DocPut(api.Repo(), "lab.notes", json::parse(R"([{"a": 1}])")));
  // Saves a filter so that the library has something reserved to leave out; the count of one
  // collection below depends on it.
  ASSERT_TRUE(api.Post("/api/filters", R"({"collection": "lab.notes", "name": "f"})").status == 200);
  json r = LiveApi::JSON(api.Get("/api/tables"));
  EXPECT_EQ(r["duckdb"], true);
  ASSERT_EQ(r["tables"].size(), 1u) << r.dump();
  const json& t = r["tables"][0];
  EXPECT_EQ(t["name"], "lab.runs.table");
  EXPECT_EQ(t["database"], "lab");
  EXPECT_EQ(t["members"], 1);
  EXPECT_EQ(t["schema"], json::parse(R"([{"name": "id", "type": "INTEGER"}, {"name": "label", "type": "VARCHAR"}])"));
  // For a plain table these keys are absent, not null or false.
  EXPECT_FALSE(t.contains("union") || t.contains("stripeOf"));
  ASSERT_EQ(r["collections"].size(), 1u) << "reserved collections are not listed: " << r.dump();
  const json& c = r["collections"][0];
  EXPECT_EQ(c["name"], "lab.notes");
  EXPECT_EQ(c["database"], "lab");
  EXPECT_EQ(c["members"], 1);
  EXPECT_EQ(c["local"], 1);
  EXPECT_GT(c["bytes"].get<std::int64_t>(), 0);
  // The one member is held here, so the local sums equal the full ones.
  EXPECT_EQ(c["localBytes"], c["bytes"]);
  EXPECT_EQ(c["indexes"], json::array());
}

TEST(OffloadRoute, KeepsTheNewestAndNeedsATable) {
  LiveApi api;
  AddTable(api.Repo(), "sales", {"select 1 as v", "select 2 as v"});
  struct Case {
    const char* body;
    int status;
    json want;
  };
  // The cases share one table, in order. A keep of -3 counts as 0, yet both members come back as
  // unverified and none is evicted, so the next case still finds two. There the text "1" is not
  // read as the number 1, and both are kept. Blanks around the table name are trimmed.
  const Case cases[] = {
      {"{}", 400, {{"error", "table required"}}},
      {R"({"table": "  "})", 400, {{"error", "table required"}}},
      {R"({"table": "nowhere"})", 200, {{"error", R"(no table named "nowhere" here)"}}},
      {R"({"table": " sales ", "keep": -3})", 200,
       {{"members", 2}, {"kept", 0}, {"evicted", 0}, {"unverified", 2}, {"bytesFreed", 0}}},
      {R"({"table": "sales", "keep": "1"})", 200,
       {{"members", 2}, {"kept", 2}, {"evicted", 0}, {"unverified", 0}, {"bytesFreed", 0}}},
  };
  for (const Case& c : cases) {
    auto r = api.Post("/api/table/offload", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(LiveApi::JSON(r), c.want) << c.body;
  }
  json gc = LiveApi::JSON(api.Post("/api/table/offload", R"({"table": "sales", "gc": true})"));
  EXPECT_TRUE(gc.contains("gcReclaimed") && gc.contains("gcBytes")) << gc.dump();
}

TEST(SqlServeRoute, ProbesTwoLoopbackPorts) {
  // Port 0 lets the system pick a free one. Nothing needs to accept: the system completes the
  // connection for a listening socket.
  auto listener = base::net::Listen(0);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(loopbackOpen((*listener)->Port(), std::chrono::milliseconds(300)));
  EXPECT_FALSE(loopbackOpen(zelt::testkit::ClosedPort(), std::chrono::milliseconds(300)));

  LiveApi api;
  json r = LiveApi::JSON(api.Get("/api/sqlserve"));
  // The expected values are probed too, since the machine running the test may have something
  // listening on either port.
  EXPECT_EQ(r, (json{{"pg", loopbackOpen(5433, std::chrono::milliseconds(300))},
                     {"pgPort", 5433},
                     {"flight", loopbackOpen(47820, std::chrono::milliseconds(300))},
                     {"flightPort", 47820}}));
  EXPECT_EQ(api.Post("/api/sqlserve", "{}").status, 404);
}

}  // namespace
}  // namespace kestrune::ui
