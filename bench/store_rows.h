#pragma once
// The rows a store's catalogue holds, copied out, and written again into a
// fresh database of the same schema with plain SQLite in one transaction:
// the floor that an ingest of the same operations is measured against.

#include <string>
#include <vector>

#include "engine/util/sqlite.h"

namespace bench {

struct TableRows {
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<std::vector<kestrune::util::Value>> Rows;
};

// Every row of the operation log, the derived tables and the full-text index
// (with its row ids) of db.
std::vector<TableRows> CatalogueRows(kestrune::util::Database& db);

// Makes the database path with the catalogue schema in WAL mode, as a store
// opens it; then inserts rows with prepared statements in one transaction,
// which alone is timed. Seconds.
double InsertPlain(const std::string& path, const std::vector<TableRows>& rows);

}  // namespace bench
