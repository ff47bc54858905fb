#include "engine/repo/db.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::repo {
namespace {

using util::Database;

class DBTest : public ::testing::Test {
 protected:

  // A raw database at the store's path, as an older engine left it.
  std::unique_ptr<Database> Raw(util::DatabaseOptions opts = {}) {
    auto db = Database::Open(root_ + "/db.sqlite", opts);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }

  zelt::testkit::TempDir dir_{"repo_db_test"};
  const std::string root_ = dir_.Path();
  zelt::testkit::ScopedEnv no_sync_{"LIRSO_COMMIT_SYNC", std::nullopt};
};

std::vector<std::string> Columns(util::dbq& q, const std::string& table) {
  auto rows = q.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Current().Text(0));
  return out;
}

std::string Content(util::dbq& q, const std::string& hash) {
  auto row = q.QueryRow("SELECT content FROM fts WHERE hash = ?", hash);
  EXPECT_TRUE(row) << hash;
  return row ? row->Text(0) : "";
}

TEST_F(DBTest, NewDatabaseHasTheWholeSchemaAtVersion4) {
  auto db = openDB(root_);
  ASSERT_TRUE(db) << db.error().Text();
  auto& q = **db;

  auto version = q.QueryRow("PRAGMA user_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Int(0), 4);
  auto mode = q.QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Text(0), "wal");

  // Other parts of the engine read these columns by name.
  const std::map<std::string, std::vector<std::string>> tables{
      {"ops", {"node_id", "seq", "ts", "type", "body", "sig", "pubkey"}},
      {"files", {"hash", "name", "length", "piece_length", "mime", "deleted", "ts", "origin"}},
      {"piece_layers", {"hash", "layer"}},
      {"meta", {"hash", "key", "value", "deleted", "ts", "origin"}},
      {"tags", {"hash", "tag", "deleted", "ts", "origin"}},
      {"relations", {"from_hash", "to_hash", "type", "deleted", "ts", "origin"}},
      {"known_peers",
       {"node_id", "host", "port", "name", "last_seen", "xfer_port", "key_holder", "wire_tls", "version",
        "dht_port", "quic_host", "quic_port", "quic_pub", "quic_n", "res"}},
      {"peer_blobs", {"node_id", "hash", "ts"}},
      {"peer_addrs", {"node_id", "host", "port", "learned_from", "last_ok", "last_fail", "fails"}},
      {"hot_docs", {"collection", "id", "doc"}},
      {"hot_state", {"collection", "sig"}},
      {"vector_floor", {"node_id", "seq"}},
      {"blob_tier", {"id", "root", "added"}},
      {"blob_tier_objects", {"hash", "size", "uploaded"}},
      {"snapshot", {"id", "data"}},
      {"query_log", {"id", "started", "secs", "sql", "rows", "scattered", "participants", "err", "origin"}},
      {"store_roots", {"root", "added", "shared"}},
      {"shared_stores", {"root", "by_node", "by_name", "ts"}},
      {"partial_pieces", {"hash", "idx"}},
      {"fts", {"hash", "name", "tags", "meta", "content"}},
      {"fts_map", {"hash", "fts_rowid"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(Columns(q, table), cols) << table;

  for (const char* index :
       {"idx_peer_blobs_hash", "query_log_started", "idx_rel_to", "idx_files_name", "idx_files_search"}) {
    auto row = q.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", index);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int(0), 1) << index;
  }

  // Defaults and checks that writers rely on.
  ASSERT_TRUE(q.Exec("INSERT INTO files (hash, name) VALUES ('h', 'n')"));
  auto deleted = q.QueryRow("SELECT deleted FROM files WHERE hash = 'h'");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Int(0), 0);
  ASSERT_TRUE(q.Exec("INSERT INTO snapshot (id, data) VALUES (1, x'00')"));
  EXPECT_FALSE(q.Exec("INSERT INTO snapshot (id, data) VALUES (2, x'00')"));
  EXPECT_FALSE(q.Exec("INSERT INTO blob_tier (id, root, added) VALUES (2, 'r', 0)"));
}

TEST_F(DBTest, ReopeningAVersion4DatabaseChangesNothing) {
  {
    auto db = openDB(root_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO ops (node_id, seq, ts, type, body) VALUES ('n', 1, 5, 't', '{}')"));
  }
  auto db = openDB(root_);
  ASSERT_TRUE(db);
  auto row = (*db)->QueryRow("SELECT COUNT(*), MAX(rowid) FROM ops");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 1);
}

TEST_F(DBTest, AVersion4DatabaseWithoutTheSearchIndexGainsIt) {
  {
    auto db = openDB(root_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP INDEX idx_files_search"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO files (hash, name, mime, length, piece_length, ts) "
                            "VALUES ('h', 'n.txt', 'text/plain', 3, 16384, 7)"));
  }
  auto db = openDB(root_);
  ASSERT_TRUE(db) << db.error().Text();
  auto row = (*db)->QueryRow("SELECT (SELECT user_version FROM pragma_user_version), "
                             "(SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_search')");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 4);
  EXPECT_EQ(row->Int(1), 1);
  // The index holds the rows that were there before it.
  auto hit = (*db)->QueryRow("SELECT name, ts FROM files INDEXED BY idx_files_search WHERE hash = 'h' AND deleted = 0");
  ASSERT_TRUE(hit) << hit.error().Text();
  EXPECT_EQ(hit->Text(0), "n.txt");
  EXPECT_EQ(hit->Int(1), 7);
}

// An older database: known_peers without the columns added later, and full-text
// rows for engine files and ordinary files.
void MakeOld(Database& db, int version, bool with_map) {
  ASSERT_TRUE(db.Exec(R"sql(
    CREATE TABLE known_peers (node_id TEXT PRIMARY KEY, host TEXT, port INTEGER, name TEXT,
      last_seen INTEGER, xfer_port INTEGER, key_holder INTEGER, wire_tls INTEGER, version TEXT,
      dht_port INTEGER, quic_host TEXT, quic_port INTEGER, quic_pub INTEGER);
    CREATE TABLE files (hash TEXT PRIMARY KEY, name TEXT, length INTEGER, piece_length INTEGER,
      mime TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT);
    CREATE VIRTUAL TABLE fts USING fts5(hash UNINDEXED, name, tags, meta, content);
    INSERT INTO known_peers (node_id, host) VALUES ('peer', 'h');
  )sql"));
  const std::pair<const char*, const char*> files[] = {
      {"h1", "sales.table"},        {"h2", "notes.txt"},        {"h3", "_lirso_stores.roots"},
      {"h4", "xlirsoxstores.roots"}, {"h5", "REPORT.TABLE"},     {"h6", "m.parquet"},
      {"h7", "_lirso_kafka_offsets.orders"}, {"h8", "docs.collection"},
  };
  for (const auto& [hash, name] : files) {
    ASSERT_TRUE(db.Exec("INSERT INTO files (hash, name) VALUES (?, ?)", hash, name));
    ASSERT_TRUE(db.Exec("INSERT INTO fts (hash, name, content) VALUES (?, ?, 'words inside')", hash, name));
  }
  if (with_map) {
    ASSERT_TRUE(db.Exec("CREATE TABLE fts_map (hash TEXT PRIMARY KEY, fts_rowid INTEGER)"));
    ASSERT_TRUE(db.Exec("INSERT INTO fts_map (hash, fts_rowid) SELECT hash, rowid FROM fts"));
  }
  ASSERT_TRUE(db.Exec("PRAGMA user_version = " + std::to_string(version)));
}

TEST_F(DBTest, Version3GainsTheMissingPeerColumnsOnly) {
  MakeOld(*Raw(), 3, true);
  auto db = openDB(root_);
  ASSERT_TRUE(db) << db.error().Text();
  auto cols = Columns(**db, "known_peers");
  EXPECT_EQ(cols.size(), 15u);
  EXPECT_EQ(cols[13], "quic_n");
  EXPECT_EQ(cols[14], "res");
  auto peer = (*db)->QueryRow("SELECT host, quic_n, res FROM known_peers WHERE node_id = 'peer'");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Text(0), "h");
  EXPECT_TRUE(peer->IsNull(1));
  // The full-text steps of versions 2 and 3 are not run again.
  EXPECT_EQ(Content(**db, "h1"), "words inside");
  auto version = (*db)->QueryRow("PRAGMA user_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Int(0), 4);
}

TEST_F(DBTest, Version2EmptiesTheContentOfEngineFilesOnly) {
  MakeOld(*Raw(), 2, true);
  auto db = openDB(root_);
  ASSERT_TRUE(db) << db.error().Text();
  const std::map<std::string, std::string> want{
      {"h1", ""}, {"h2", "words inside"}, {"h3", ""}, {"h4", "words inside"},
      {"h5", "words inside"}, {"h6", ""}, {"h7", ""}, {"h8", ""},
  };
  for (const auto& [hash, content] : want) EXPECT_EQ(Content(**db, hash), content) << hash;
}

TEST_F(DBTest, Version1FillsTheFullTextMapFirst) {
  MakeOld(*Raw(), 1, false);
  auto db = openDB(root_);
  ASSERT_TRUE(db) << db.error().Text();
  auto map = (*db)->QueryRow(
      "SELECT COUNT(*) FROM fts_map m JOIN fts f ON f.rowid = m.fts_rowid AND f.hash = m.hash");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Int(0), 8);
  EXPECT_EQ(Content(**db, "h1"), "");
  EXPECT_EQ(Content(**db, "h2"), "words inside");
}

TEST_F(DBTest, UpgradeGivesUpOnALockHeldPastTheDeadline) {
  MakeOld(*Raw(), 2, true);
  auto holder = Raw();
  auto held = holder->Begin();
  ASSERT_TRUE(held);

  util::DatabaseOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(10);
  auto db = Raw(quick);
  auto r = upgradeSchema(*db, UpgradeTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(10)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("SQLITE_BUSY"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Content(*db, "h1"), "words inside");
}

TEST_F(DBTest, UpgradeFinishedByAnotherProcessIsAccepted) {
  MakeOld(*Raw(), 2, true);
  auto holder = Raw();
  auto held = holder->Begin();
  ASSERT_TRUE(held);

  util::DatabaseOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(10);
  auto db = Raw(quick);
  base::Result<void> result = base::Errorf("not run");
  std::jthread upgrader([&] {
    result = upgradeSchema(*db, UpgradeTiming{std::chrono::seconds(60), std::chrono::milliseconds(10)});
  });
  // The other process upgrades in its own way (here: only the version) and lets go.
  ASSERT_TRUE(held->Exec("PRAGMA user_version = 4"));
  ASSERT_TRUE(held->Commit());
  upgrader.join();
  ASSERT_TRUE(result) << result.error().Text();
  // This process ran none of the script.
  EXPECT_EQ(Content(*db, "h1"), "words inside");
  EXPECT_EQ(Columns(*db, "known_peers").size(), 13u);
}

TEST_F(DBTest, FailuresOtherThanBusyEndTheUpgradeAtOnce) {
  // A table named like the full-text map but with other columns breaks step 3.
  auto raw = Raw();
  ASSERT_TRUE(raw->Exec(R"sql(
    CREATE VIRTUAL TABLE fts USING fts5(hash UNINDEXED, name, tags, meta, content);
    CREATE TABLE fts_map (other TEXT);
    INSERT INTO fts (hash) VALUES ('h');
  )sql"));
  raw.reset();
  auto db = openDB(root_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text().find("SQLITE_BUSY"), std::string::npos);
  auto check = Raw();
  auto version = check->QueryRow("PRAGMA user_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Int(0), 0);
  // The attempt was one transaction: nothing of the script stayed.
  auto ops = check->QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ops'");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->Int(0), 0);
}

TEST_F(DBTest, CommitSyncPragma) {
  struct Case {
    const char* value;
    util::Synchronous want;
  } cases[] = {
      {" normal ", util::Synchronous::kNormal}, {"OFF", util::Synchronous::kOff},
      {"Full", util::Synchronous::kFull},       {"extra", util::Synchronous::kDefault},
      {"", util::Synchronous::kDefault},
  };
  for (const auto& c : cases) {
    zelt::testkit::ScopedEnv sync("LIRSO_COMMIT_SYNC", c.value);
    EXPECT_EQ(commitSyncPragma(), c.want) << c.value;
  }
  EXPECT_EQ(commitSyncPragma(), util::Synchronous::kDefault);

  auto db = [&] {
    zelt::testkit::ScopedEnv sync("LIRSO_COMMIT_SYNC", " normal ");
    return openDB(root_);
  }();
  ASSERT_TRUE(db);
  auto sync = (*db)->QueryRow("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->Int(0), 1);
}

TEST_F(DBTest, CatalogCacheAppliesToEveryPooledConnection) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t kib;
  } cases[] = {
      {std::nullopt, 64 * 1024}, {"", 64 * 1024},        {" 16 ", 16 * 1024}, {"1", 1024},
      {"0", 64 * 1024},          {"-8", 64 * 1024},      {"big", 64 * 1024},  {"99999999999999", 1024LL << 20},
  };
  for (const auto& c : cases) {
    zelt::testkit::ScopedEnv cache("LIRSO_CATALOG_CACHE_MIB", c.value);
    EXPECT_EQ(catalogCacheKiB(), c.kib) << c.value.value_or("<unset>");
  }

  zelt::testkit::ScopedEnv cache("LIRSO_CATALOG_CACHE_MIB", "8");
  auto db = openDB(root_);
  ASSERT_TRUE(db);
  // The transaction holds one connection, so the query runs on another.
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  for (util::dbq* q : {static_cast<util::dbq*>(&*tx), static_cast<util::dbq*>(db->get())}) {
    auto size = q->QueryRow("PRAGMA cache_size");
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(size->Int(0), -8 * 1024);
  }
}

TEST_F(DBTest, AddColumnsNamesTheColumnThatFailed) {
  auto raw = Raw();
  ASSERT_TRUE(raw->Exec("CREATE VIEW known_peers AS SELECT 1 AS node_id"));
  auto r = addColumns(*raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("adding known_peers.version: ", 0), 0u) << r.error().Text();
}

}  // namespace
}  // namespace kestrune::repo
