#pragma once
// Tests only: a store in a temporary folder, authors that sign operations as
// other nodes would, the derived catalogue as text for comparing stores, and
// the store's internals that tests drive directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/os_file.h"
#include "engine/keys/keys.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::repo::testing {

// Runs the sqlite3 program on the database at db with statements (SQL or dot
// commands, one an argument); out's lines end in "\n" on every system, though
// its Windows build writes "\r\n".
inline zelt::testkit::RunResult RunSqlite3(const std::string& db, const std::vector<std::string>& statements) {
  std::vector<std::string> argv{zelt::testkit::ToolPath("sqlite3"), db};
  argv.insert(argv.end(), statements.begin(), statements.end());
  auto res = zelt::testkit::RunProgram(argv);
#ifdef _WIN32
  std::erase(res.out, '\r');
#endif
  return res;
}

// The private parts of a store that tests set or call.
class Internals {
 public:
  static repo::Config& Config(Repo& r) { return r.config_; }
  static base::Result<void> SaveConfigField(Repo& r, std::string_view key,
                                            const nlohmann::json& value) {
    return r.saveConfigField(key, value);
  }
  // Puts db in place of the catalogue, which the test has closed.
  static void ReplaceDB(Repo& r, std::unique_ptr<util::Database> db) { r.db_ = std::move(db); }
  static void SetTxnBatch(Repo& r, bool on) { r.txnBatch_ = on; }
  static void SetIngestWork(Repo& r, std::chrono::nanoseconds d) { r.ingestWork_ = d; }
  static void SetBlobClock(Repo& r, std::function<std::chrono::steady_clock::time_point()> c) {
    r.blobList_.SetClock(std::move(c));
  }
  static base::Result<void> ApplyOp(Repo& r, util::dbq& q, const ops::Op& op) {
    return r.applyOp(q, op);
  }
  static base::Result<void> RefreshFts(Repo& r, util::dbq& q, std::string_view hash) {
    return r.refreshFtsQ(q, hash);
  }
  static base::Result<void> RefreshTouched(Repo& r, util::dbq& q, const detail::Touched& t) {
    return r.refreshTouched(q, t);
  }
  static std::unique_lock<std::mutex> LockWriteHigh(Repo& r) { return r.lockWriteHigh(); }
  static std::unique_lock<std::mutex> LockWriteLow(Repo& r) { return r.lockWriteLow(); }
  static std::optional<std::set<std::string>> TierUploadedSet(Repo& r) {
    return r.tier_.uploadedSet();
  }
};

// A node that signs operations: its own sequence, times as the test gives them.
class Author {
 public:
  Author() : Author(*keys::RandomBytes(keys::kSeedSize)) {}
  explicit Author(std::string seed) : seed_(std::move(seed)) {
    auto kp = keys::KeypairFromSeed(seed_);
    pub_ = util::ToHex(kp->PublicKey);
    id_ = keys::Fingerprint(kp->PublicKey);
  }
  // The author that a store signs as.
  static Author Of(const Repo& r) { return Author(*util::FromHex(r.Config().PrivateKey)); }

  const std::string& ID() const { return id_; }

  // The operation with the next sequence number.
  ops::Op Make(std::int64_t ts, std::string type, const nlohmann::json& body) {
    return MakeSeq(++seq_, ts, std::move(type), body);
  }
  ops::Op MakeSeq(std::int64_t seq, std::int64_t ts, std::string type, const nlohmann::json& body) {
    ops::Op op{.NodeID = id_,
               .Seq = seq,
               .TS = ts,
               .Type = std::move(type),
               .Body = body.dump(),
               .Sig = {},
               .Pubkey = pub_};
    EXPECT_TRUE(ops::Sign(op, seed_));
    return op;
  }

 private:
  std::string seed_, pub_, id_;
  std::int64_t seq_ = 0;
};

// Two authors, lo's id below hi's byte by byte, for ties on time.
inline std::pair<Author, Author> OrderedAuthors() {
  Author a, b;
  if (a.ID() > b.ID()) std::swap(a, b);
  return {std::move(a), std::move(b)};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = NewStore("lib");
    ASSERT_TRUE(repo_);
  }
  void TearDown() override { repo_.reset(); }

  std::unique_ptr<Repo> NewStore(const std::string& name) {
    auto r = Init(tmp_ + "/" + name, "corvale", name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }

  // Every derived row of r as sorted text lines, read by the sqlite3 program:
  // the derived tables as .dump writes them and the full-text rows by hash.
  static std::string Dump(Repo& r) {
    auto res = RunSqlite3(
        r.DB().Path(),
        {".dump files meta tags relations piece_layers peer_blobs shared_stores",
         "SELECT 'fts', hash, name, tags, meta, content FROM fts ORDER BY hash",
         "SELECT 'fts_map', hash, (SELECT count(*) FROM fts WHERE rowid = fts_rowid) FROM fts_map "
         "ORDER BY hash"});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    std::vector<std::string> lines;
    std::istringstream in(res.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("INSERT") || line.starts_with("fts")) lines.push_back(line);
    }
    // Row order follows arrival order; the rows are what must agree.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // The single value of a query on r, "NULL" for NULL, "-" for no row.
  static std::string Value(Repo& r, std::string_view sql) {
    auto row = r.DB().QueryRow(sql);
    if (!row) return row.error().Is(util::kErrNoRows) ? "-" : row.error().Text();
    return row->IsNull(0) ? "NULL" : row->Text(0);
  }

  // The hashes of the full-text rows matching an FTS5 query, in order.
  static std::vector<std::string> Search(Repo& r, const std::string& match) {
    std::vector<std::string> out;
    auto rows = r.DB().Query("SELECT hash FROM fts WHERE fts MATCH ? ORDER BY hash", match);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    while (rows->Next()) out.push_back(rows->Current().Text(0));
    EXPECT_TRUE(rows->Err());
    return out;
  }

  zelt::testkit::TempDir dir_{"repo_store_test"};
  const std::string tmp_ = dir_.Path();
  std::unique_ptr<Repo> repo_;
};

// A 64-digit hash made of one repeated digit, for catalogue rows without content.
inline std::string H(char c) { return std::string(64, c); }

// Records the node with this id as a member r knows at host:port that speaks
// the secure wire, as a join leaves the two: rounds between them are secured,
// and r's peer server admits it once it proves the id.
inline void Know(Repo& r, const std::string& node_id, int port, const std::string& host = "127.0.0.1",
                 const std::string& name = "") {
  ASSERT_TRUE(r.Peers().RememberPeer({.NodeID = node_id, .Host = host, .Port = port, .Name = name, .WireTls = 1}));
}
// Know, of another store's node.
inline void Know(Repo& r, const Repo& other, int port, const std::string& host = "127.0.0.1") {
  Know(r, other.Config().NodeID, port, host, other.Config().NodeName);
}

}  // namespace kestrune::repo::testing
