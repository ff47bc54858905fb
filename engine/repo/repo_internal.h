#pragma once
// Helpers shared by the store's own sources and tests; nothing outside
// engine/repo includes this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/repo.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

// Opens the store folder root itself (the ".lirso" folder).
base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root, Options opts);

// --- Applying operations ---

// The highest sequence held of node through q, raised to its snapshot floor.
base::Result<std::int64_t> heldHigh(util::dbq& q, std::string_view node);

// One operation of a type allowed inside a txn, its body parsed to an object.
struct PlainOp {
  std::string_view type;
  const nlohmann::json* body;
  std::int64_t ts;
  std::string_view origin;
};

// The elements of a txn holding no file_rm, grouped by table and written with
// one insert-or-update of up to 200 rows a statement, leaving the catalogue as
// the element-by-element apply does; self is this node's id.
base::Result<void> applyTxnBatched(util::dbq& q, const nlohmann::json& list, std::int64_t ts,
                                   std::string_view origin, std::string_view self,
                                   detail::Touched& touched);
// Applies plain operations as the element-by-element apply would one after
// another, with multi-row insert-or-update statements per table (runs of
// file_add and file_rm kept in order), the last-writer-wins test in the
// conflict clause; self is this node's id.
base::Result<void> applyPlainBatched(util::dbq& q, std::span<const PlainOp> list,
                                     std::string_view self, detail::Touched& touched);

// --- Manifests ---

// raw without white space outside strings, keeping its key order and number
// forms, with <, >, &, U+2028 and U+2029 in strings escaped as \u003c and so
// on. Fails unless raw is one JSON value.
base::Result<std::string> CompactRawJSON(std::string_view raw);

// --- Known peers, the query log and the blob tier ---

// 0 for a private IP address (10/8, 172.16/12, 192.168/16, fc00::/7), 1 for
// the shared address space 100.64/10 (IPv4-mapped forms included), 2 for
// anything else, host names included.
int addrClass(std::string_view host);

// The longest query text kept, in bytes: LIRSO_QUERYLOG_SQL_CHARS above 0,
// else 4000. Read on every call.
std::int64_t queryLogSQLChars();
// The query text with what its statements hold of secrets replaced by
// '[redacted]': every string literal of a statement that creates a secret or
// adds a key (CREATE SECRET, add_parquet_key, ENCRYPTION_KEY), and the value
// of a SET of a setting whose name holds KEY, SECRET, TOKEN, PASSWORD,
// CREDENTIAL or CONNECTION. The texts taken out are appended to removed.
std::string redactSecrets(std::string_view sql, std::vector<std::string>& removed);

// A byte count in words: "unbounded" below 1, else "%d bytes", "%.1f MB" or
// "%.1f GB".
std::string humanBytes(std::int64_t n);

}  // namespace kestrune::repo
