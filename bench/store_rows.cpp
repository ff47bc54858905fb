/*
 * Copies a catalogue's rows into memory and writes them into a plain SQLite file, to time the bare
 * inserts. CatalogueRows reads table after table in the order of kCopied; InsertPlain builds its
 * statements from the table and column names each TableRows carries, so both sides follow that one
 * list. Each value keeps its type between the two, and Bind picks the SQLite call by it.
 */
#include "bench/store_rows.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "bench/bench.h"
#include "engine/repo/db.h"

namespace bench {
namespace {

// Both names go into the SQL text as they stand, and a column's place here is its place in the
// SELECT, the row and the INSERT.
struct Copied {
  const char* table;
  std::vector<std::string> columns;
};

// What an ingest leaves behind: the log, the derived tables, the index.
const std::vector<Copied> kCopied = {
    {"ops", {"node_id", "seq", "ts", "type", "body", "sig", "pubkey"}},
    {"files", {"hash", "name", "length", "piece_length", "mime", "deleted", "ts", "origin"}},
    {"meta", {"hash", "key", "value", "deleted", "ts", "origin"}},
    {"tags", {"hash", "tag", "deleted", "ts", "origin"}},
    {"relations", {"from_hash", "to_hash", "type", "deleted", "ts", "origin"}},
    {"fts", {"rowid", "hash", "name", "tags", "meta", "content"}},
    {"fts_map", {"hash", "fts_rowid"}},
};

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Accepts the success codes of exec, prepare and bind (OK) and of a step (DONE or ROW). The text
// is that of the latest error on db, so call this before anything else uses the handle.
void Check(sqlite3* db, int rc, std::string_view what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Fail(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// i counts from 1, as SQLite numbers parameters. Text and blobs are bound without a copy
// (SQLITE_STATIC), so v must stay alive and unchanged until the statement has been stepped.
void Bind(sqlite3* db, sqlite3_stmt* st, int i, const kestrune::util::Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(st, i);
  } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(st, i, *n);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(st, i, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
  } else {
    const auto& b = std::get<kestrune::util::Blob>(v).bytes;
    rc = sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  Check(db, rc, "binding");
}

}  // namespace

std::vector<TableRows> CatalogueRows(kestrune::util::Database& db) {
  std::vector<TableRows> out;
  for (const auto& c : kCopied) {
    TableRows t{c.table, c.columns, {}};
    auto rows = Must(db.Query(fmt::format("SELECT {} FROM {}", Joined(c.columns, ", "), c.table)), "reading rows");
    while (rows.Next()) {
      const auto& row = rows.Current();
      std::vector<kestrune::util::Value> vals;
      for (int i = 0; i < row.Columns(); ++i) {
        // Row reads give text for TEXT and BLOB alike; the catalogue's copied
        // columns are integers, text or NULL.
        if (row.IsNull(i)) {
          vals.emplace_back(std::monostate{});
        } else if (c.columns[i] == "rowid" || c.columns[i] == "seq" || c.columns[i] == "ts" ||
                   c.columns[i] == "length" || c.columns[i] == "piece_length" || c.columns[i] == "deleted" ||
                   c.columns[i] == "fts_rowid") {
          // A new integer column must be named in the test above, or it would be copied as text.
          vals.emplace_back(row.Int(i));
        } else {
          vals.emplace_back(row.Text(i));
        }
      }
      t.Rows.push_back(std::move(vals));
    }
    // Asked after the loop, so that a read that broke off is not taken for a short table.
    Must(rows.Err(), "reading rows");
    out.push_back(std::move(t));
  }
  return out;
}

double InsertPlain(const std::string& path, const std::vector<TableRows>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    Fail(fmt::format("opening {}", path));
  Check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), "journal mode");
  Check(db, sqlite3_exec(db, std::string(kestrune::repo::kSchema).c_str(), nullptr, nullptr, nullptr), "schema");

  const double secs = Time([&] {
    Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    for (const auto& t : rows) {
      const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", t.Table, Joined(t.Columns, ", "),
                                          Joined(std::vector<std::string>(t.Columns.size(), "?"), ", "));
      sqlite3_stmt* st = nullptr;
      Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), "prepare");
      for (const auto& r : t.Rows) {
        for (std::size_t i = 0; i < r.size(); ++i) Bind(db, st, static_cast<int>(i) + 1, r[i]);
        Check(db, sqlite3_step(st), fmt::format("inserting into {}", t.Table));
        // A stepped statement must be reset before it can be bound again for the next row.
        sqlite3_reset(st);
      }
      // sqlite3_close refuses to close a handle that still has open statements.
      sqlite3_finalize(st);
    }
    Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  });
  sqlite3_close(db);
  return secs;
}

}  // namespace bench
