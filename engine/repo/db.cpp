#include "engine/repo/db.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/utf8.h"

namespace kestrune::repo {

const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ops (
  node_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  type TEXT NOT NULL,
  body TEXT NOT NULL,
  sig TEXT,
  pubkey TEXT,
  PRIMARY KEY (node_id, seq)
);
CREATE TABLE IF NOT EXISTS files (
  hash TEXT PRIMARY KEY,
  name TEXT,
  length INTEGER,
  piece_length INTEGER,
  mime TEXT,
  deleted INTEGER DEFAULT 0,
  ts INTEGER,
  origin TEXT
);
CREATE TABLE IF NOT EXISTS piece_layers (
  hash TEXT PRIMARY KEY,
  layer BLOB
);
CREATE TABLE IF NOT EXISTS meta (
  hash TEXT,
  key TEXT,
  value TEXT,
  deleted INTEGER DEFAULT 0,
  ts INTEGER,
  origin TEXT,
  PRIMARY KEY (hash, key)
);
CREATE TABLE IF NOT EXISTS tags (
  hash TEXT,
  tag TEXT,
  deleted INTEGER DEFAULT 0,
  ts INTEGER,
  origin TEXT,
  PRIMARY KEY (hash, tag)
);
CREATE TABLE IF NOT EXISTS relations (
  from_hash TEXT,
  to_hash TEXT,
  type TEXT,
  deleted INTEGER DEFAULT 0,
  ts INTEGER,
  origin TEXT,
  PRIMARY KEY (from_hash, to_hash, type)
);
CREATE TABLE IF NOT EXISTS known_peers (
  node_id TEXT PRIMARY KEY,
  host TEXT,
  port INTEGER,
  name TEXT,
  last_seen INTEGER,
  xfer_port INTEGER,
  key_holder INTEGER,
  wire_tls INTEGER,
  version TEXT
);
CREATE TABLE IF NOT EXISTS peer_blobs (
  node_id TEXT,
  hash TEXT,
  ts INTEGER,
  PRIMARY KEY (node_id, hash)
);
CREATE INDEX IF NOT EXISTS idx_peer_blobs_hash ON peer_blobs (hash);
CREATE TABLE IF NOT EXISTS peer_addrs (
  node_id TEXT,
  host TEXT,
  port INTEGER,
  learned_from TEXT,
  last_ok INTEGER DEFAULT 0,
  last_fail INTEGER DEFAULT 0,
  fails INTEGER DEFAULT 0,
  PRIMARY KEY (node_id, host, port)
);
CREATE TABLE IF NOT EXISTS hot_docs (
  collection TEXT,
  id TEXT,
  doc TEXT,
  PRIMARY KEY (collection, id)
);
CREATE TABLE IF NOT EXISTS hot_state (
  collection TEXT PRIMARY KEY,
  sig TEXT
);
CREATE TABLE IF NOT EXISTS vector_floor (
  node_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blob_tier (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  root TEXT NOT NULL,
  added INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blob_tier_objects (
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  uploaded INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshot (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  data BLOB
);
CREATE TABLE IF NOT EXISTS query_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started INTEGER,
  secs REAL,
  sql TEXT,
  rows INTEGER,
  scattered INTEGER,
  participants TEXT,
  err TEXT,
  origin TEXT
);
CREATE INDEX IF NOT EXISTS query_log_started ON query_log (started);
CREATE TABLE IF NOT EXISTS store_roots (
  root TEXT PRIMARY KEY,
  added INTEGER,
  shared INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS shared_stores (
  root TEXT,
  by_node TEXT,
  by_name TEXT,
  ts INTEGER,
  PRIMARY KEY (root, by_node)
);
CREATE TABLE IF NOT EXISTS partial_pieces (
  hash TEXT,
  idx INTEGER,
  PRIMARY KEY (hash, idx)
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(hash UNINDEXED, name, tags, meta, content);
CREATE TABLE IF NOT EXISTS fts_map (
  hash TEXT PRIMARY KEY,
  fts_rowid INTEGER
);
CREATE INDEX IF NOT EXISTS idx_rel_to ON relations (to_hash);
CREATE INDEX IF NOT EXISTS idx_files_name ON files (name);
)sql";

namespace {

// The columns of known_peers that older schemas lack, in the order they are added.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPeerColumns{{
    {"version", "TEXT"},
    {"dht_port", "INTEGER"},
    {"quic_host", "TEXT"},
    {"quic_port", "INTEGER"},
    {"quic_pub", "INTEGER"},
    {"quic_n", "INTEGER"},
    {"res", "TEXT"},
}};

// GLOB, unlike LIKE, is case-sensitive and takes "_" literally, as the engine's
// name rules do.
constexpr std::string_view kEmptyEngineContent = R"sql(
UPDATE fts SET content = '' WHERE rowid IN (
  SELECT m.fts_rowid FROM fts_map m JOIN files f ON f.hash = m.hash
  WHERE f.name GLOB '*.table' OR f.name GLOB '*.collection' OR f.name GLOB '*.parquet'
     OR f.name GLOB '_lirso_stores.*' OR f.name GLOB '_lirso_kafka_offsets.*'
))sql";

// Search joins its best hits to files by hash and reads only these columns,
// so one seek in this index answers a hit. Libraries made before it existed
// gain it when opened, their schema version unchanged.
constexpr std::string_view kSearchIndex =
    "CREATE INDEX IF NOT EXISTS idx_files_search ON files (hash, deleted, name, mime, length, piece_length, ts)";

base::Result<void> EnsureSearchIndex(util::dbq& q) {
  auto row = q.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_files_search'");
  if (!row) return std::unexpected(row.error());
  if (row->Int(0) > 0) return base::Ok();
  if (auto r = q.Exec(kSearchIndex); !r) return base::Wrapf(r.error(), "adding the search index");
  return base::Ok();
}

base::Result<int> UserVersion(util::dbq& q) {
  auto row = q.QueryRow("PRAGMA user_version");
  if (!row) return std::unexpected(row.error());
  return static_cast<int>(row->Int(0));
}

base::Result<void> Step(const base::Result<util::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace

util::Synchronous commitSyncPragma() {
  const std::string v = base::ToUpperASCII(base::TrimSpace(base::EnvString("LIRSO_COMMIT_SYNC", "")));
  if (v == "OFF") return util::Synchronous::kOff;
  if (v == "NORMAL") return util::Synchronous::kNormal;
  if (v == "FULL") return util::Synchronous::kFull;
  return util::Synchronous::kDefault;
}

std::int64_t catalogCacheKiB() {
  // Capped at 1 TiB so the count of KiB cannot overflow.
  const std::int64_t mib = base::EnvPositiveInt("LIRSO_CATALOG_CACHE_MIB", 64, base::Spaces::kTrimmed);
  return 1024 * std::min<std::int64_t>(mib, std::int64_t{1} << 20);
}

base::Result<std::unique_ptr<util::Database>> openDB(const std::string& root) {
  util::DatabaseOptions opts;
  opts.max_conns = 4;
  opts.busy_timeout = std::chrono::milliseconds(30000);
  opts.synchronous = commitSyncPragma();
  opts.cache_kib = catalogCacheKiB();
  // SQLite's own threshold, but copied back beside the writers: a peer's
  // ingest and a local write then pay only for their own log pages.
  opts.background_checkpoint_pages = 1000;
  auto db = util::Database::Open(root + "/db.sqlite", opts);
  if (!db) return std::unexpected(db.error());
  // On every failure below the database closes as its handle goes.
  auto version = UserVersion(**db);
  if (!version) return std::unexpected(version.error());
  if (*version < kSchemaVersion) {
    if (auto r = upgradeSchema(**db); !r) return std::unexpected(r.error());
  }
  if (auto r = EnsureSearchIndex(**db); !r) return std::unexpected(r.error());
  return db;
}

base::Result<void> upgradeSchema(util::Database& db, UpgradeTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    auto r = runSchemaUpgrade(db);
    if (r) return r;
    if (r.error().Text().find("SQLITE_BUSY") == std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(timing.retry);
    if (auto v = UserVersion(db); v && *v > 3) return base::Ok();
  }
}

base::Result<void> runSchemaUpgrade(util::Database& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto current = UserVersion(*tx);
  if (!current) return std::unexpected(current.error());
  if (*current >= kSchemaVersion) return tx->Commit();

  if (auto r = Step(tx->Exec(kSchema)); !r) return r;
  if (auto r = addColumns(*tx); !r) return r;
  if (*current < 2) {
    if (auto r = Step(tx->Exec("INSERT OR REPLACE INTO fts_map (hash, fts_rowid) SELECT hash, rowid FROM fts"));
        !r) {
      return r;
    }
  }
  if (*current < 3) {
    if (auto r = Step(tx->Exec(kEmptyEngineContent)); !r) return r;
  }
  if (auto r = Step(tx->Exec("PRAGMA user_version = 4")); !r) return r;
  return tx->Commit();
}

base::Result<void> addColumns(util::dbq& q) {
  for (const auto& [column, type] : kPeerColumns) {
    auto has = hasColumn(q, "known_peers", column);
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    // Names and types come from the fixed list above, never from outside.
    auto r = q.Exec(std::string("ALTER TABLE known_peers ADD COLUMN ") + std::string(column) + " " +
                    std::string(type));
    if (!r) return base::Wrapf(r.error(), "adding known_peers.{}", column);
  }
  return base::Ok();
}

base::Result<bool> hasColumn(util::dbq& q, std::string_view table, std::string_view column) {
  auto row = q.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  if (!row) return std::unexpected(row.error());
  return row->Int(0) > 0;
}

}  // namespace kestrune::repo
