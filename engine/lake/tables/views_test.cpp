/*
 * Checks the view statements and the key resolution, both as exact text and by running them in
 * DuckDB. The suite writes small Parquet files once, and each test imports those it needs into a
 * store, builds statements with ViewStmtsPartial and compares or queries them. Some tests also
 * look through failure messages for every form a key could take. Tests that read encrypted files
 * depend on DuckDB being able to write them, which the suite's setup finds out and records.
 */
#include "engine/lake/tables/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/keys/keys.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/views_internal.h"
#include "engine/repo/testing/store.h"
#include "engine/util/base64.h"
#include "tests/support/needs.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using repo::testing::H;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// Keys with a quote in them, as raw keys may hold any byte.
const std::string kMaster = "it's the library key of 32 bytes";
// Exactly 16 bytes, a valid AES key length, and the quote in it makes escaping matter.
const std::string kData = "d'k, sixteen b..";
// kData wrapped under kMaster for "wrapped.table" (Python's cryptography, nonce 00 01 … 0b).
const json kWrapped = {{"mk", keys::KeyID(kMaster)}, {"k", "AAECAwQFBgcICQoL2Cj/Oes6FPEPUtE2QRM5bSsKhxerrtvwu7cP9VGcctY="}};

// The secret in each form it could take in a message.
std::vector<std::string> Forms(const std::string& key) {
  // The raw bytes, the SQL literal with its quote doubled, and Base64; a message has to be free of
  // all three.
  return {key, SqlLiteral(key), util::Base64Encode(key)};
}

base::Result<std::string> Query(const ViewStmts& v, const std::string& sql) {
  // Setup statements and query go in one call, so a failing setup statement shows up as a failure
  // of the query.
  return runDuckTimed(kInProc, v.Stmts, sql, true, seconds(0));
}

// Parquet files written once by DuckDB, plain and encrypted with the raw keys.
class ViewsTest : public repo::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelt::testkit::TempDir("lake-views");
    auto write = [](const std::string& file, const std::string& select, const std::string& key) {
      std::vector<std::string> setup;
      std::string option;
      // An empty key leaves both the setup and the option empty, which writes a plain file.
      if (!key.empty()) {
        // The name "fixture" matters only while writing. The views register the same bytes under
        // names such as lirso_k0 and can still read the file.
        setup.push_back("PRAGMA add_parquet_key('fixture', " + SqlLiteral(key) + ")");
        option = ", ENCRYPTION_CONFIG {footer_key: 'fixture'}";
      }
      return runDuckTimed(kInProc, setup,
                          fmt::format("COPY ({}) TO {} (FORMAT parquet{})", select, SqlLiteral(dir_->Join(file)), option),
                          true, seconds(0));
    };
    // The row counts differ so that a count tells which files were read: 7 can only be a and b
    // together, 5 only c.
    for (auto [file, rows] : {std::pair{"a.parquet", 3}, {"b.parquet", 4}, {"c.parquet", 5}}) {
      auto w = write(file, fmt::format("SELECT range AS v FROM range({})", rows), "");
      ASSERT_TRUE(w) << w.error().Text();
    }
    // The first file is locked with the master key itself, as a marker of true expects, the second
    // with the data key that kWrapped carries.
    for (auto [file, key] : {std::pair{"locked.parquet", kMaster}, {"wrapped.parquet", kData}}) {
      auto w = write(file, "SELECT 10 AS v UNION ALL SELECT 20", key);
      if (!w) {
        // Recorded rather than asserted, so the tests that need only plain files still run.
        encryptedSkip_ = w.error().Text();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    // Deleted here because the folder is held by a plain static pointer, which nothing else would
    // release.
    delete dir_;
    dir_ = nullptr;
  }

  // The fixture file in r's store; its hash.
  static std::string Member(repo::Repo& r, const std::string& file) {
    auto imported = r.Files().ImportFile(dir_->Join(file), file);
    // ASSERT cannot be used in a function that returns a value, so a failed import is recorded and
    // an empty hash returned.
    EXPECT_TRUE(imported) << imported.error().Text();
    return imported ? imported->Hash : std::string();
  }

  void SetMasters(const std::string& key, const std::vector<std::string>& history) {
    // Both fields are written on every call, so keys from an earlier call on the same store do not
    // linger. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(repo::testing::Internals::SaveConfigField(*repo_, "encryptionKey", key));
    ASSERT_TRUE(repo::testing::Internals::SaveConfigField(*repo_, "encryptionKeyHistory", history));
  }

  // Why the encrypted tests cannot run here; empty when they can.
  static std::string EncryptedSkip() {
    // An empty text is the signal that the encrypted fixtures exist.
    if (encryptedSkip_.empty()) return {};
    return "this DuckDB cannot write encrypted Parquet (" + encryptedSkip_ +
           "); these tests run once the OpenSSL encryption utility is installed on every database";
  }

  static zelt::testkit::TempDir* dir_;
  static std::string encryptedSkip_;  // why the encrypted fixtures could not be written
};
zelt::testkit::TempDir* ViewsTest::dir_ = nullptr;
std::string ViewsTest::encryptedSkip_;

TEST_F(ViewsTest, ViewsInSchemasWithFlatAliases) {
  // Paths of this store hold a single quote.
  auto r = NewStore("it's lib");
  ASSERT_TRUE(r);
  const std::string a = Member(*r, "a.parquet"), b = Member(*r, "b.parquet"), c = Member(*r, "c.parquet");
  // Gives the path as it should stand in the SQL, with the quote of "it's lib" doubled.
  const auto path = [&r](const std::string& h) { return SqlLiteral(*r->BlobPath(h)); };
  // In order: two members in main, a table in a schema, a member that is no blob hash, a
  // well-formed hash that is not held, no members at all, and a name without a word character.
  const ViewStmts v = ViewStmtsPartial(*r, {
                                               {.Name = "sales.table", .Members = {a, b}},
                                               {.Name = "crm.orders.table", .Members = {c}},
                                               {.Name = "bad.table", .Members = {c, "../../../../etc/passwd"}},
                                               {.Name = "gone.table", .Members = {a, H('9')}, .Ref = "gone"},
                                               {.Name = "empty.table"},
                                               {.Name = "crm.%%.table", .Members = {a}},
                                           });
  // The whole list is compared, since order is part of the contract: schemas, search path, then
  // each view followed by its alias. Only crm.orders lies outside main, so only it has an alias.
  EXPECT_THAT(v.Stmts, ElementsAre("CREATE SCHEMA IF NOT EXISTS \"crm\";", "CREATE SCHEMA IF NOT EXISTS \"lirso_compat\";",
                                   "CREATE SCHEMA IF NOT EXISTS \"pg_compat\";",
                                   "SET search_path='main,lirso_compat,pg_compat';",
                                   "CREATE OR REPLACE VIEW \"sales\" AS SELECT * FROM read_parquet([" + path(a) + "," +
                                       path(b) + "]);",
                                   "CREATE OR REPLACE VIEW \"crm\".\"orders\" AS SELECT * FROM read_parquet([" +
                                       path(c) + "]);",
                                   "CREATE OR REPLACE VIEW \"lirso_compat\".\"crm_orders\" AS SELECT * FROM "
                                   "\"crm\".\"orders\";"));
  // The unbindable name comes first although it is last in the input, because names are checked in
  // a pass of their own before members. "gone" is reported by its Ref, and the table without
  // members does not appear.
  EXPECT_THAT(v.LeftOut, ElementsAre("crm.%%.table", "bad.table", "gone"));
  // A member that is no hash must not reach the SQL in any statement.
  for (const auto& s : v.Stmts) EXPECT_THAT(s, Not(HasSubstr("passwd")));

  // The second query finds the alias through the search path alone, and the third adds 3 and 4
  // rows from two members.
  for (auto [sql, want] : {std::pair{"SELECT count(*) AS n FROM crm.orders", "[{\"n\":5}]\n"},
                           {"SELECT count(*) AS n FROM crm_orders", "[{\"n\":5}]\n"},
                           {"SELECT count(*) AS n FROM sales", "[{\"n\":7}]\n"}}) {
    auto got = Query(v, sql);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want) << sql;
  }

  // Tables only in main need no schema and no search path.
  const ViewStmts mainOnly = ViewStmtsPartial(*r, {{.Name = "sales.table", .Members = {a}}});
  // Exactly one statement proves that neither a schema nor a search path was added.
  ASSERT_EQ(mainOnly.Stmts.size(), 1u);
  EXPECT_THAT(mainOnly.Stmts[0], ::testing::StartsWith("CREATE OR REPLACE VIEW \"sales\""));
}

// Statements are only compared here, not run, so a plain file can stand behind the encrypted
// markers.
TEST_F(ViewsTest, TablesSharingADataKeyShareItsName) {
  SetMasters(kMaster, {});
  const std::string a = Member(*repo_, "a.parquet");
  // The first and third tables resolve to the master key, the second to the unwrapped data key,
  // and the marker 5 cannot be resolved.
  const ViewStmts v = ViewStmtsPartial(*repo_, {
                                                   {.Name = "locked.table", .Members = {a}, .Enc = true},
                                                   {.Name = "wrapped.table", .Members = {a}, .Enc = kWrapped},
                                                   {.Name = "again.table", .Members = {a}, .Enc = true},
                                                   {.Name = "odd.table", .Members = {a}, .Enc = 5},
                                               });
  const std::string file = SqlLiteral(*repo_->BlobPath(a));
  // Three encrypted views need only two registrations: "again" reuses lirso_k0. The 32-byte key
  // appears as Base64 and the 16-byte one as an escaped literal.
  EXPECT_THAT(v.Stmts,
              ElementsAre("PRAGMA add_parquet_key('lirso_k0', '" + util::Base64Encode(kMaster) + "');",
                          "CREATE OR REPLACE VIEW \"locked\" AS SELECT * FROM read_parquet([" + file +
                              "], encryption_config={footer_key: 'lirso_k0'});",
                          "PRAGMA add_parquet_key('lirso_k1', " + SqlLiteral(kData) + ");",
                          "CREATE OR REPLACE VIEW \"wrapped\" AS SELECT * FROM read_parquet([" + file +
                              "], encryption_config={footer_key: 'lirso_k1'});",
                          "CREATE OR REPLACE VIEW \"again\" AS SELECT * FROM read_parquet([" + file +
                              "], encryption_config={footer_key: 'lirso_k0'});",
                          "CREATE OR REPLACE VIEW \"odd\" AS SELECT * FROM read_parquet([" + file + "]);"));
  // A marker that cannot be resolved costs the view its key option but does not leave the table
  // out.
  EXPECT_TRUE(v.LeftOut.empty());
}

TEST_F(ViewsTest, EncryptedMembersReadThroughTheViews) {
  if (!EncryptedSkip().empty()) {
    // Any other failure to write the fixtures is a fault of its own.
    ASSERT_THAT(EncryptedSkip(), HasSubstr("requires a secure random engine"));
  }
  ZELT_NEED(zelt::testkit::Feature("a DuckDB that writes encrypted Parquet", EncryptedSkip()));
  // The fixtures were locked under this master, directly or through the wrapped key, so the store
  // has to hold it.
  SetMasters(kMaster, {});
  const std::string locked = Member(*repo_, "locked.parquet"), wrapped = Member(*repo_, "wrapped.parquet");
  const ViewStmts v = ViewStmtsPartial(*repo_, {
                                                   {.Name = "locked.table", .Members = {locked}, .Enc = true},
                                                   {.Name = "wrapped.table", .Members = {wrapped}, .Enc = kWrapped},
                                               });
  for (const char* view : {"locked", "wrapped"}) {
    // DuckDB sums integers into a wider type; the cast pins the result to BIGINT, so the JSON text
    // compared below is predictable.
    auto got = Query(v, fmt::format("SELECT sum(v)::BIGINT AS s FROM {}", view));
    ASSERT_TRUE(got) << got.error().Text();
    // 10 and 20 are the only rows in either file, so a sum of 30 shows that the member was
    // decrypted and read in full.
    EXPECT_EQ(*got, "[{\"s\":30}]\n") << view;
  }
  // Under the wrong key DuckDB fails (when it makes the view, as it reads the
  // footer then) without naming either key.
  const ViewStmts mixed = ViewStmtsPartial(*repo_, {
                                                       {.Name = "wrapped.table", .Members = {wrapped}, .Enc = kWrapped},
                                                       {.Name = "mixed.table", .Members = {wrapped}, .Enc = true},
                                                   });
  // The table "mixed" points at the file locked with kData, but its marker of true picks kMaster.
  auto wrong = Query(mixed, "SELECT sum(v) AS s FROM mixed");
  ASSERT_FALSE(wrong);
  // Both keys were registered in the same run, one for each view, so either could turn up in the
  // message.
  for (const auto& key : {kMaster, kData}) {
    for (const auto& form : Forms(key)) EXPECT_THAT(wrong.error().Text(), Not(HasSubstr(form)));
  }
}

TEST_F(ViewsTest, AKeyDuckDBRefusesStaysOutOfItsMessage) {
  // 20 bytes is no AES key length (16, 24 or 32), so DuckDB rejects the key when it is registered.
  const std::string odd = "it's 20 bytes long!!";
  SetMasters(odd, {});
  const ViewStmts v =
      ViewStmtsPartial(*repo_, {{.Name = "locked.table", .Members = {Member(*repo_, "a.parquet")}, .Enc = true}});
  // Makes sure the key really is in the first statement in readable form; otherwise its absence
  // from the message would prove nothing.
  ASSERT_THAT(v.Stmts[0], HasSubstr("it''s 20 bytes"));
  // The query touches no table, so the failure can only come from the setup statements.
  auto got = Query(v, "SELECT 1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("duckdb: "));
  for (const auto& form : Forms(odd)) EXPECT_THAT(got.error().Text(), Not(HasSubstr(form)));
}

TEST_F(ViewsTest, DataKeysFromMarkersAndMasters) {
  const std::string other = "another master key", third = "a third master key";
  const std::string noKey =
      "\"wrapped.table\" is encrypted and this node holds no library key — copy the \"encryptionKey\" field from a "
      "key-holding peer's .lirso/config.json";
  // Each row gives the library key, the earlier keys and a marker. With a blank library key and
  // the history {other, kMaster}, for example, the masters are those two in that order, so a
  // marker of true gives other.
  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> history;
    json marker;
    std::string want;  // the key, or the failure's text
    bool fails;
  } cases[] = {
      {"plain", "", {}, nullptr, "", false},
      {"false", kMaster, {}, false, "", false},
      {"no master", "", {}, true, noKey, true},
      {"no master, wrapped", "", {}, kWrapped, noKey, true},
      {"true takes the library key", kMaster, {other}, true, kMaster, false},
      {"true takes the first earlier key", "", {other, kMaster}, true, other, false},
      {"wrapped, master in the history", other, {kMaster}, kWrapped, kData, false},
      {"wrapped by a master not held", other, {third}, kWrapped,
       "\"wrapped.table\" is wrapped by master key " + keys::KeyID(kMaster) + "; this node holds " +
           keys::KeyID(other) + ", " + keys::KeyID(third) + " — copy the current key from the rotating node",
       true},
      {"a number", kMaster, {}, 5, "\"wrapped.table\" has an unrecognized encrypted marker shape", true},
      {"a list", kMaster, {}, json::array({1}), "\"wrapped.table\" has an unrecognized encrypted marker shape", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one store, so each has to replace the keys of the row before it.
    SetMasters(c.key, c.history);
    auto got = ResolveDataKeyMarker(*repo_, c.marker, "wrapped.table");
    ASSERT_EQ(!got, c.fails) << (got ? *got : got.error().Text());
    // One comparison serves both outcomes, as want holds either the key or the full failure text.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
    if (!got) {
      for (const auto& form : Forms(kData)) EXPECT_THAT(got.error().Text(), Not(HasSubstr(form)));
    }
  }

  SetMasters(kMaster, {});
  // The remaining checks go through a whole manifest: with a wrapped marker, with a null one and
  // with none. The last two both give an empty key, as for a plain table.
  EXPECT_EQ(ResolveDataKey(*repo_, {{"encrypted", kWrapped}, {"members", json::array()}}, "wrapped.table"), kData);
  EXPECT_EQ(ResolveDataKey(*repo_, {{"encrypted", nullptr}}, "wrapped.table"), "");
  EXPECT_EQ(ResolveDataKey(*repo_, json::object(), "wrapped.table"), "");
  // With an empty history the library key is the only master listed.
  EXPECT_THAT(KnownMasters(*repo_), ElementsAre(kMaster));
}

}  // namespace
}  // namespace kestrune::lake
