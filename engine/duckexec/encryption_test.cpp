/*
 * Checks encrypted Parquet and database files by writing them through the OpenSSL utility,
 * searching their raw bytes for plain text, and reading them back with the right key, a wrong key
 * and no key. The same files are also read by DuckDB without the utility, which shows that both
 * implementations agree on the format. The tests share the open hook, which StockDuckDB clears for
 * a scope. Since the hook acts when a database is opened, the guard must be declared before the
 * database it is meant for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/duckexec/duckexec.h"
#include "tests/support/temp_dir.h"

namespace kestrune::duckexec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// DuckDB as shipped, without the utility, until the end of the scope.
struct StockDuckDB {
  // The destructor installs the OpenSSL hook whatever was set before, so a test that needs another
  // hook must set it again afterwards.
  StockDuckDB() { SetOpenHook(nullptr); }
  ~StockDuckDB() { InstallEncryption(); }
  StockDuckDB(const StockDuckDB&) = delete;
  StockDuckDB& operator=(const StockDuckDB&) = delete;
};

// Doubles each single quote, as SQL requires: it's becomes 'it''s'.
std::string Literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Returns null after recording the failure, so callers assert on the pointer before using it. The
// setup statements run in the returned database, which is how its keys and attachments are there
// for later queries.
std::unique_ptr<DB> OpenKeyedDB(const std::vector<std::string>& setup = {}) {
  auto db = DB::Open({});
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    return nullptr;
  }
  if (auto r = (*db)->Exec(setup); !r) {
    ADD_FAILURE() << r.error().Text();
    return nullptr;
  }
  return std::move(*db);
}

// The name k must match the footer_key in CopyEncrypted and ReadBack.
std::vector<std::string> WithKey(const std::string& key) {
  return {"PRAGMA add_parquet_key('k', " + Literal(key) + ")"};
}

// The repeated text "secret row" is the marker that the tests look for in the raw file.
std::string CopyEncrypted(const std::string& path) {
  return "COPY (SELECT range AS i, 'secret row ' || range AS s FROM range(3000)) TO " + Literal(path) +
         " (FORMAT parquet, ENCRYPTION_CONFIG {footer_key: 'k'})";
}

std::string ReadBack(const std::string& path, bool keyed = true) {
  return "SELECT count(*) AS n, sum(i) AS total, max(s) AS last FROM read_parquet(" + Literal(path) +
         (keyed ? ", encryption_config = {footer_key: 'k'})" : ")");
}

// The total is 0 + 1 + … + 2999 = 2999 * 3000 / 2 = 4498500, quoted because DuckDB sums BIGINT
// into HUGEINT, which is written as a string. The maximum compares text, so "secret row 999" beats
// "secret row 2999": 9 sorts after 2.
constexpr const char* kRows = "[{\"n\":3000,\"total\":\"4498500\",\"last\":\"secret row 999\"}]\n";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Encryption, StockDuckDBRefusesToWriteEncryptedParquetAndLeavesAnEmptyFile) {
  zelt::testkit::TempDir dir;
  const std::string path = dir.Join("m.parquet");
  StockDuckDB stock;
  auto db = OpenKeyedDB(WithKey("0123456789abcdef"));
  ASSERT_TRUE(db);
  auto r = db->Exec({CopyEncrypted(path)});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("requires a secure random engine"));
  // The refusal comes after the target was created, so a failed COPY leaves a file of zero bytes
  // behind.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// The keys have 16, 24 and 32 characters, one for each AES size. Each wrong key has the same
// length and differs in one character, so it passes the length check and fails at the tag.
TEST(Encryption, ParquetWrittenWithEachKeySizeReadsBackOnlyWithItsKey) {
  struct Case {
    const char* key;
    const char* wrong;
  } cases[] = {
      {"0123456789abcdef", "0123456789abcdeX"},
      {"0123456789abcdef01234567", "X123456789abcdef01234567"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeX"},
  };
  zelt::testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key).size());
    const std::string path = dir.Join("m" + std::to_string(std::string(c.key).size()) + ".parquet");
    {
      auto db = OpenKeyedDB(WithKey(c.key));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Exec({CopyEncrypted(path), CopyEncrypted(path + ".again")})) << "write";
      auto rows = db->QueryString(ReadBack(path), true);
      ASSERT_TRUE(rows) << rows.error().Text();
      EXPECT_EQ(*rows, kRows);
    }
    const std::string bytes = Contents(path);
    EXPECT_THAT(bytes, Not(HasSubstr("secret row")));
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "PARE");  // the encrypted footer's magic
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary files.
    EXPECT_TRUE(bytes != Contents(path + ".again")) << "two writes of the same rows gave the same bytes: nonces repeat";

    auto unkeyed = OpenKeyedDB();
    ASSERT_TRUE(unkeyed);
    auto plain = unkeyed->QueryString(ReadBack(path, false), true);
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error().Text(), HasSubstr("is encrypted"));

    auto wrong = OpenKeyedDB(WithKey(c.wrong));
    ASSERT_TRUE(wrong);
    auto refused = wrong->QueryString(ReadBack(path), true);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(), HasSubstr("Computed AES tag differs from read AES tag"));

    // DuckDB's own decryption agrees with what the utility wrote.
    StockDuckDB stock;
    // The guard lasts to the end of the loop body, so the next key size is again written through
    // the utility.
    auto reader = OpenKeyedDB(WithKey(c.key));
    ASSERT_TRUE(reader);
    auto rows = reader->QueryString(ReadBack(path), true);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, kRows);
  }
}

TEST(Encryption, EncryptedDatabaseFilesWorkWithBothCiphers) {
  zelt::testkit::TempDir dir;
  const std::string count = "SELECT count(*) AS n, sum(i) AS total, max(s) AS last FROM enc.t";
  for (const char* cipher : {"GCM", "CTR"}) {
    SCOPED_TRACE(cipher);
    // The closing parenthesis is left out so that each use can end the options with ")" or with ",
    // READ_ONLY)".
    const std::string attach = "ATTACH " + Literal(dir.Join(std::string(cipher) + ".db")) +
                               " AS enc (ENCRYPTION_KEY 'a passphrase', ENCRYPTION_CIPHER '" + cipher + "'";
    {
      auto db = OpenKeyedDB({attach + ")"});
      ASSERT_TRUE(db);
      // The table is detached and the database closed before the file's bytes are examined and the
      // file is attached again.
      auto r = db->Exec({"CREATE TABLE enc.t AS SELECT range AS i, 'secret row ' || range AS s FROM range(3000)",
                         "DETACH enc"});
      ASSERT_TRUE(r) << r.error().Text();
    }
    EXPECT_THAT(Contents(dir.Join(std::string(cipher) + ".db")), Not(HasSubstr("secret row")));
    {
      auto db = OpenKeyedDB({attach + ")"});
      ASSERT_TRUE(db);
      // An error becomes the text "failed", which never equals kRows, so the check fails without a
      // separate assertion.
      EXPECT_EQ(db->QueryString(count, true).value_or("failed"), kRows);
    }
    // DuckDB as shipped only reads encrypted databases.
    StockDuckDB stock;
    auto db = OpenKeyedDB({attach + ", READ_ONLY)"});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->QueryString(count, true).value_or("failed"), kRows);
  }
}

}  // namespace
}  // namespace kestrune::duckexec
