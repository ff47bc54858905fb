#pragma once
// The catalogue database "db.sqlite" of a store: how it is opened, its schema
// (a stored format: its tables and column names are binding for every part of
// the engine that reads them) and the upgrade from older schema versions.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

// PRAGMA user_version once the schema is in place.
inline constexpr int kSchemaVersion = 4;

// Every statement creates only what does not exist yet.
extern const std::string_view kSchema;

// Opens "db.sqlite" in the store folder root (WAL, 30 s busy timeout, at most
// 4 connections, LIRSO_COMMIT_SYNC, LIRSO_CATALOG_CACHE_MIB) and brings its
// schema to version 4.
base::Result<std::unique_ptr<util::Database>> openDB(const std::string& root);

// The synchronous setting that LIRSO_COMMIT_SYNC asks for: OFF, NORMAL or FULL
// in any case and with blanks around it; anything else leaves the default.
util::Synchronous commitSyncPragma();

// Each catalogue connection's page cache in KiB: LIRSO_CATALOG_CACHE_MIB
// MiB, a whole number above 0 with blanks around it allowed, else 64 MiB.
std::int64_t catalogCacheKiB();

struct UpgradeTiming {
  std::chrono::nanoseconds deadline = std::chrono::minutes(15);
  std::chrono::nanoseconds retry = std::chrono::seconds(2);
};

// Runs runSchemaUpgrade until it succeeds; while the database stays busy it
// retries every timing.retry until timing.deadline, and stops early once
// another process has brought the version above 3.
base::Result<void> upgradeSchema(util::Database& db, UpgradeTiming timing = {});

// One attempt, in one IMMEDIATE transaction: the schema script, the columns an
// older known_peers lacks, the full-text fixes for versions below 2 and 3, and
// user_version 4. The version is read inside the transaction, which holds the
// write lock, so an upgrade that another process finished first is not redone
// and a crash never leaves half an upgrade behind.
base::Result<void> runSchemaUpgrade(util::Database& db);

// Adds the columns that an older known_peers lacks.
base::Result<void> addColumns(util::dbq& q);

// Whether table has the column.
base::Result<bool> hasColumn(util::dbq& q, std::string_view table, std::string_view column);

}  // namespace kestrune::repo
