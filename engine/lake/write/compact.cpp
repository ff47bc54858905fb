/*
 * Rewrites many Parquet members of a collection into one and commits the new member list.
 * DocCompact, docCompactTier and DocCompactCapped choose the members. They then build a SELECT
 * with compactSrc or foldPartial and hand it to rewriteCollectionSubset, which runs the COPY,
 * imports the file and commits against the head it read. The COPY runs while other writers may
 * commit, so a stale base leads to a new read of the list and another commit, not to another COPY.
 * A fold must see every version it replaces, which is why members that are not held here stop it.
 */
#include "engine/lake/write/compact.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/write/compact_internal.h"
#include "engine/lake/read/crdt_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/indexdecl_internal.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/write/policyset.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/tables/schema_compat_internal.h"
#include "engine/lake/tables/sql.h"
#include "engine/lake/tables/sql_internal.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/write/laps_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr int kStableAttempts = 22;
constexpr int kRetries = 8;

// The library's hook between a fold's COPY and its first commit.
struct FoldHook {
  explicit FoldHook(State&) {}
  std::mutex mu;  // guards fn
  std::function<void()> fn;
};

// The function is copied under the lock and called after it is released, so a hook may block, or
// replace itself through setFoldHook, without a deadlock.
void runFoldHook(repo::Repo& r) {
  std::function<void()> hook;
  {
    auto st = StateOf(r);
    auto& h = st->Part<FoldHook>();
    std::lock_guard lk(h.mu);
    hook = h.fn;
  }
  if (hook) hook();
}

// Removes the fold's temporary file however the fold ends.
struct TmpFile {
  std::string path;
  ~TmpFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Reads Thrift's compact encoding, the Parquet footer's, within its bytes.
class compactThrift {
 public:
  explicit compactThrift(std::string_view b) : p_(b.data()), end_(b.data() + b.size()) {}

  // num_rows (field 3) of the FileMetaData struct the bytes begin with.
  std::optional<std::int64_t> numRows() {
    std::int16_t id = 0;
    for (;;) {
      const auto head = byte();
      if (!head || *head == 0) return std::nullopt;
      const int type = *head & 0x0f;
      // The high four bits are the step from the last field id; a step of 0 means that the full id
      // follows as a zigzag number. A header of 0x16 after id 2 is thus field 3 of type 6, a
      // 64-bit integer.
      id = (*head >> 4) != 0 ? static_cast<std::int16_t>(id + (*head >> 4)) : static_cast<std::int16_t>(zigzag());
      if (id == 3 && type == kI64) return ok_ ? std::optional(zigzag()) : std::nullopt;
      if (!skip(type, 0)) return std::nullopt;
    }
  }

 private:
  static constexpr int kI64 = 6;

  std::optional<std::uint8_t> byte() {
    if (p_ >= end_) return std::nullopt;
    return static_cast<std::uint8_t>(*p_++);
  }
  // Seven bits a byte, lowest first, with the top bit set while more follow: AC 02 gives 44 + (2
  // << 7) = 300.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto b = byte();
      if (!b) break;
      v |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  // Undoes the zigzag mapping, which keeps small negative numbers short: 6 becomes 3 and 5 becomes
  // -3.
  std::int64_t zigzag() {
    const std::uint64_t v = varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  bool bytes(std::uint64_t n) {
    // Compared with the bytes left rather than added to p_ first, because a huge length could
    // carry the pointer past the end.
    if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  // Skips one value of the type; bools inside lists take a byte each.
  bool skip(int type, int depth) {
    // The depth limit keeps deeply nested bytes from exhausting the stack.
    if (depth > 32 || !ok_) return false;
    switch (type) {
      // A field's bool has its value in the type itself, 1 for true and 2 for false, so no byte
      // follows.
      case 1: case 2: return true;
      case 3: return bytes(1);
      case 4: case 5: case 6: varint(); return ok_;
      case 7: return bytes(8);
      case 8: return bytes(varint()) && ok_;
      case 9: case 10: {
        const auto head = byte();
        if (!head) return false;
        std::uint64_t n = *head >> 4;
        // Counts up to 14 fit in the header; 15 says that the real count follows as a varint. An
        // oversized count still ends with the bytes, since each element takes at least one.
        if (n == 15) n = varint();
        const int elem = *head & 0x0f;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!(elem == 1 || elem == 2 ? bytes(1) : skip(elem, depth + 1))) return false;
        }
        return ok_;
      }
      case 11: {
        const std::uint64_t n = varint();
        if (n == 0) return ok_;
        const auto kinds = byte();
        if (!kinds) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!skip(*kinds >> 4, depth + 1) || !skip(*kinds & 0x0f, depth + 1)) return false;
        }
        return true;
      }
      case 12:
        for (;;) {
          const auto head = byte();
          if (!head) return false;
          if (*head == 0) return true;
          // The id is read only to move past it; an inner struct's ids do not matter here.
          if ((*head >> 4) == 0) zigzag();
          if (!skip(*head & 0x0f, depth + 1)) return false;
        }
      default: return false;
    }
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

}  // namespace

// Reads only the end of the file: the footer, its length in four bytes, then the closing magic. A
// file whose footer is encrypted ends in PARE by the Parquet format, so it gives no count here and
// storedRows turns to its query.
std::optional<std::int64_t> footerRows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  // 12 bytes are the least a file can have: the opening magic, the footer length and the closing
  // magic.
  if (size < 12) return std::nullopt;
  char tail[8];
  if (!in.seekg(size - 8) || !in.read(tail, 8) || std::string_view(tail + 4, 4) != "PAR1") return std::nullopt;
  std::uint32_t len = 0;
  // The length is little-endian, so it is built from its last byte down: 10 02 00 00 gives 0x210,
  // or 528 bytes.
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(tail[i]);
  // Checked before the string is allocated, so a wrong length cannot ask for more memory than the
  // file is long.
  if (len == 0 || len > size - 12) return std::nullopt;
  std::string footer(len, '\0');
  if (!in.seekg(size - 8 - len) || !in.read(footer.data(), len)) return std::nullopt;
  return compactThrift(footer).numRows();
}

namespace {

// Every stored row of the collection's members, from their footers; the
// counting query when a footer does not say.
std::int64_t storedRows(repo::Repo& r, std::string_view collection) {
  auto cm = collectionMembers(r, CollectionName(collection), true, true);
  if (!cm || !*cm) return 0;
  std::int64_t rows = 0;
  for (const std::string& m : (*cm)->Members) {
    auto path = r.BlobPath(m);
    const auto n = path && r.HasBlob(m) ? footerRows(*path) : std::nullopt;
    // One unreadable footer drops the sum so far and counts the whole collection by query, since a
    // partial sum would be too low.
    if (!n) return collectionRowCount(r, collection);
    rows += *n;
  }
  return rows;
}

// A marker counts as set unless it is null or false, so true and an object both do.
bool isSet(const json& v) { return !v.is_null() && !(v.is_boolean() && !v.get<bool>()); }

std::vector<std::string> textsOf(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A policy that is absent or not a string reads as empty, which callers take as not set.
std::string stringPolicy(repo::Repo& r, std::string_view collection, std::string_view key) {
  const json v = collectionPolicy(r, collection, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool fieldMerge(repo::Repo& r, std::string_view collection) { return stringPolicy(r, collection, "merge") == "field"; }

std::vector<std::string> countersOf(repo::Repo& r, std::string_view collection) {
  return textsOf(collectionPolicy(r, collection, "counters"));
}

// Field merge, counters and location collections fold only in full.
bool foldsOnlyInFull(repo::Repo& r, std::string_view collection) {
  return fieldMerge(r, collection) || !countersOf(r, collection).empty() ||
         !stringPolicy(r, collection, "geoIndex").empty();
}

// Field paths end up inside SQL text, so each one is checked before a statement is built from it;
// the first bad one is returned.
base::Result<void> checkAll(const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (auto ok = checkFieldPath(f); !ok) return ok;
  }
  return base::Ok();
}

// A member's blob size in the local blob folder; none when it is not there.
std::optional<std::int64_t> localBlobSize(repo::Repo& r, const std::string& hash) {
  auto path = r.BlobPath(hash);
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

struct HeldMember {
  std::string hash;
  std::int64_t size = 0;
};

// Every member with its size, refusing when one is not held here.
base::Result<std::vector<HeldMember>> heldMembers(repo::Repo& r, std::string_view collection) {
  auto listing = collectionMembers(r, CollectionName(collection), false, true);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return base::Errorf("unknown collection {}", base::Quote(collection));
  std::vector<HeldMember> out;
  for (const std::string& m : (*listing)->Members) {
    auto size = localBlobSize(r, m);
    if (!size) return base::Errorf("member {} is not held here; a partial holder must not fold", m.substr(0, 10));
    out.push_back({m, *size});
  }
  return out;
}

// Empty both when there is no head and when it cannot be resolved; as a commit's base it then
// stands for no earlier version.
std::string headOf(repo::Repo& r, std::string_view collection) {
  auto head = r.Catalog().ResolveRef(CollectionName(collection));
  return head ? *head : std::string();
}

// The index-column fragment of a partial fold: every column the newest
// manifest names, in the member writer's order, so the members read
// together keep one column list.
std::string partialColumns(repo::Repo& r, std::string_view collection) {
  const auto raw = latestManifestRaw(r, collection);
  return ixColsSQL(columnFields(collectionIndexes(r, collection))) +
         ixtColsSQL(columnFields(collectionIxText(r, collection))) +
         ixaColsSQL(columnFields(collectionIxArr(r, collection))) + ixsTextSQL(stringList(raw.get(), "ixsText"));
}

base::Result<void> checkPartialFields(repo::Repo& r, std::string_view collection) {
  const auto raw = latestManifestRaw(r, collection);
  for (const auto& fields : {collectionIndexes(r, collection), collectionIxText(r, collection),
                             collectionIxArr(r, collection), stringList(raw.get(), "ixsText")}) {
    if (auto ok = checkAll(fields); !ok) return ok;
  }
  return base::Ok();
}

// Folds the members given, keeping the others.
base::Result<repo::TableResult> foldPartial(repo::Repo& r, std::string_view collection,
                                            const std::vector<std::string>& tier,
                                            const std::vector<std::string>& kept) {
  // The column fragments contain the field names as they are in the manifest, so they are checked
  // again before use.
  if (auto ok = checkPartialFields(r, collection); !ok) return std::unexpected(ok.error());
  const std::string view = ViewNameOf(CollectionName(collection));
  // Rows marked _deleted are kept, unlike in a full fold: a member left out of the fold may hold
  // an older version of the document. If a kept member has it at time 5 and the tier deletes it at
  // time 9, dropping the later row would bring it back.
  const std::string select = fmt::format("{} SELECT _id, _ts, _deleted, doc{} FROM __latest WHERE __rn = 1",
                                         latestCTEPlain(view), partialColumns(r, collection));
  return rewriteCollectionSubset(r, collection, select, "compact", "", {}, tier, kept);
}

}  // namespace

// An empty function removes the hook, since runFoldHook tests it before the call.
void setFoldHook(repo::Repo& r, std::function<void()> hook) {
  auto st = StateOf(r);
  auto& h = st->Part<FoldHook>();
  std::lock_guard lk(h.mu);
  h.fn = std::move(hook);
}

// Reads the head, the list, then the head again, and accepts the list only when both heads agree,
// so list and head belong together. Call it inside pauseCommits, as both callers do. The listing
// may still be empty for an unknown collection, which callers must check.
base::Result<StableRead> stableCollectionReadPaused(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  for (int i = 0; i < kStableAttempts; ++i) {
    const std::string before = headOf(r, collection);
    auto listing = collectionMembers(r, name, false, true);
    if (!listing) return std::unexpected(listing.error());
    if (headOf(r, collection) == before) return StableRead{.Listing = std::move(*listing), .Head = before};
  }
  return base::Errorf("collection {} too busy to read a stable member list", base::Quote(collection));
}

// An empty head passes, as nothing earlier could be hidden. Otherwise the manifest must be here or
// be fetched now, because the member list can only be trusted to be complete when its head can be
// read.
base::Result<void> checkHeadHeld(repo::Repo& r, std::string_view collection, const std::string& head) {
  if (head.empty() || r.HasBlob(head)) return base::Ok();
  auto got = fetchManifest(r, head);
  if (got) return base::Ok();
  return base::Errorf("head {} of {} is held by no node reachable from here ({}); compacting over it would hide its "
                      "documents",
                      head.substr(0, 10), base::Quote(collection), got.error().Text());
}

// Commits are paused only for the read itself, not for the long COPY that follows it.
base::Result<StableRead> stableCollectionRead(repo::Repo& r, std::string_view collection) {
  base::Result<StableRead> out = base::Errorf("no read");
  pauseCommits(r, collection, [&] { out = stableCollectionReadPaused(r, collection); });
  return out;
}

// Without a subset every listed member is folded; with one, only those are read, and keep names
// the members that stay beside the result. The caller's select must read the view set up here. In
// changes, a value replaces a manifest entry and an empty optional removes it.
base::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view collection,
                                                        std::string_view select, std::string_view tmpName,
                                                        std::string_view copyOptions, const ManifestChanges& changes,
                                                        const std::optional<std::vector<std::string>>& subset,
                                                        const std::vector<std::string>& keep) {
  Laps laps(r);
  auto read = stableCollectionRead(r, collection);
  if (!read) return std::unexpected(read.error());
  if (!read->Listing) return base::Errorf("unknown collection {}", base::Quote(collection));
  if (auto ok = checkHeadHeld(r, collection, read->Head); !ok) return std::unexpected(ok.error());
  const std::vector<std::string>& listed = read->Listing->Members;

  // Every member this rewrite accounts for, folded or kept. The retry below uses it to tell
  // members added meanwhile from ones that another rewrite removed.
  std::set<std::string> covered(keep.begin(), keep.end());
  if (subset) {
    covered.insert(subset->begin(), subset->end());
  } else {
    covered.insert(listed.begin(), listed.end());
  }

  const auto raw = latestManifestRaw(r, collection);
  const std::string view = ViewNameOf(CollectionName(collection));
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());

  bool encrypted = false;
  if (raw && raw->is_object()) {
    if (auto it = raw->find("encrypted"); it != raw->end() && isSet(*it)) encrypted = true;
  }
  // The base is written beside the blobs, so that its import moves it by
  // rename instead of copying it; on Windows the lock the store holds on such
  // a file would keep the writer out.
#ifdef _WIN32
  TmpFile tmp{TmpParquet(tmpName)};
  const std::string& out = tmp.path;
  const std::string outName = std::filesystem::path(out).filename().string();
  constexpr std::string_view inPlace;
#else
  // Written into the file the store holds, not a sibling renamed over it.
  constexpr std::string_view inPlace = ", USE_TMP_FILE false";
  auto own = r.Files().NewOwnFile();
  if (!own) return std::unexpected(own.error());
  const std::string& out = own->Path();
  // Only the file name is taken from TmpParquet here; the data goes to the store's own file.
  const std::string outName = std::filesystem::path(TmpParquet(tmpName)).filename().string();
#endif
  // The configuration names the key by kFooterKey instead of spelling it out in the COPY. The
  // doubled braces are fmt's escape for single ones.
  const std::string copy =
      fmt::format("COPY ({}) TO {} (FORMAT parquet{}{}{})", select, SqlLiteral(out), copyOptions, inPlace,
                  key->empty() ? "" : fmt::format(", ENCRYPTION_CONFIG {{footer_key: '{}'}}", kFooterKey));
  auto setup = viewSetup(r, view, subset ? *subset : listed, *key);
  if (!setup) return std::unexpected(setup.error());
  laps.Lap("stable");
  DuckSession session(DuckdbBinary(), *setup);
  auto ran = session.Run(copy, false, std::chrono::seconds(0));
  if (!ran) return std::unexpected(ran.error());
  laps.Lap("copy");
  // A whole fold's member is the manifest's only one: its schema and bounds
  // are read on the database that wrote it while the import hashes the file;
  // then that database is closed behind the fold.
  std::optional<std::vector<repo::SchemaCol>> wroteSchema;
  FooterStats wroteStats;
  // Only a plain fold of everything can use the schema and bounds of the written file alone; with
  // kept members the manifest must describe those too.
  const bool whole = !subset && keep.empty() && !encrypted && key->empty();
  std::chrono::steady_clock::duration described{};
  // The path is captured as a copy because out refers into own, which is moved into AddOwnFile
  // before describe has run.
  const auto describe = [&, path = std::string(out)] {
    const auto start = std::chrono::steady_clock::now();
    if (whole) {
      // If the schema cannot be read, wroteSchema stays empty and fillStats reads it from the
      // imported member instead.
      if (auto cols = SchemaOfFileOn(session, path); cols && !cols->empty()) {
        wroteSchema = std::move(*cols);
        wroteStats = StatsForPathsOn(session, {path});
      }
    }
    session.CloseBehind();
    described = std::chrono::steady_clock::now() - start;
  };
#ifdef _WIN32
  describe();
  auto added = r.Files().addFileInner(out, outName, "", {}, {});
#else
  auto added = r.Files().AddOwnFile(std::move(*own), outName, describe);
#endif
  if (!added) return std::unexpected(added.error());
  const std::string member = added->Hash;
  laps.Lap("import");
  laps.Beside("describe", described);

  repo::TableEntry e;
  e.Name = CollectionName(collection);
  std::vector<std::string> members = keep;
  members.push_back(member);
  // Guard and Base make the commit fail with ErrStaleBase when the head has moved since the read,
  // instead of overwriting the newer list.
  e.Guard = true;
  e.Base = read->Head;
  e.Compacted = true;
  e.Indexes = stringList(raw.get(), "indexes");
  if (auto it = changes.find("indexes"); it != changes.end()) {
    e.Indexes = it->second ? textsOf(*it->second) : std::vector<std::string>{};
  }
  e.TextIndex = stringList(raw.get(), "textIndex");
  // Starts from the old manifest's other entries so that those not named in changes survive the
  // rewrite.
  if (raw && raw->is_object()) e.Extra = extrasFrom(*raw);
  for (const auto& [k, v] : changes) {
    if (k == "indexes") continue;
    // The text index list has a field of its own in the entry, so it must not also remain among
    // the extras.
    if (k == "ixText") {
      e.Extra.erase(k);
      if (v) e.IxText = textsOf(*v);
      continue;
    }
    if (v) {
      // Extras hold JSON text, so a string value keeps its quotes.
      e.Extra[k] = v->dump();
    } else {
      e.Extra.erase(k);
    }
  }
  // A fold of everything names its member as the base. In any other fold an inherited value is
  // removed, since it may name a member that has just been folded away.
  if (!subset && keep.empty()) {
    e.Extra["base"] = json(member).dump();
  } else {
    e.Extra.erase("base");
  }
  if (encrypted) e.Encrypted = raw->at("encrypted");
  std::vector<repo::SchemaCol> foldSchema;
  auto fillStats = [&](const std::vector<std::string>& list) -> base::Result<void> {
    e.Members = list;
    // An encrypted table is committed without schema or bounds.
    if (encrypted) return base::Ok();
    if (wroteSchema) {
      e.Schema = *wroteSchema;
      // The session reported its bounds under the written file's path, while the manifest keys
      // them by member hash. One file was read, so every entry belongs to this member.
      const auto rekeyed = [&](auto& byPath, auto& to) {
        if (!byPath) return;
        to.emplace();
        for (auto& file : *byPath) (*to)[member] = std::move(file.second);
      };
      rekeyed(wroteStats.Num, e.Stats);
      rekeyed(wroteStats.Text, e.StrStats);
      return base::Ok();
    }
    auto schema = SchemaForMembers(r, list);
    if (!schema) return base::Errorf("schema mismatch: {}", schema.error().Text());
    e.Schema = *schema;
    const FooterStats stats = AllStatsForMembers(r, list);
    e.Stats = stats.Num;
    e.StrStats = stats.Text;
    return base::Ok();
  };
  if (auto ok = fillStats(members); !ok) return std::unexpected(ok.error());
  // Kept for the retries, where it is compared with the schema of whatever head has appeared.
  foldSchema = e.Schema;
  laps.Lap("stats");

  runFoldHook(r);
  // The braces copy the entry, so e remains whole for a retry.
  auto res = r.Files().CommitTables({e});
  laps.Lap("commit");
  // Only a stale base is retried, up to 8 times; any other error ends the loop at once. Reading
  // and committing happen in one pause, so that this store's own commits to the collection cannot
  // move the head in between.
  for (int retry = 0; retry < kRetries && !res && res.error().Is(repo::ErrStaleBase); ++retry) {
    base::Result<void> failed = base::Ok();
    pauseCommits(r, collection, [&] {
      auto again = stableCollectionReadPaused(r, collection);
      if (!again || !again->Listing) {
        failed = base::Errorf("fold lost the collection mid-retry: {}",
                              again ? std::string("unknown collection " + base::Quote(collection))
                                    : again.error().Text());
        return;
      }
      if (auto ok = checkHeadHeld(r, collection, again->Head); !ok) {
        failed = ok;
        return;
      }
      const std::vector<std::string>& now = again->Listing->Members;
      const std::set<std::string> listedNow(now.begin(), now.end());
      for (const std::string& m : covered) {
        // A covered member that is gone was rewritten by someone else. Committing would list its
        // rows a second time or bring back a member that was replaced, so the fold gives up.
        if (!listedNow.contains(m)) {
          failed = base::Errorf("fold of {} lost to a concurrent rewrite — retry later", base::Quote(collection));
          return;
        }
      }
      // Members committed during the fold are carried over. If a and b were folded into m, c was
      // kept and d has arrived, the new list is c, m, d. The test against member avoids listing it
      // twice when an identical file is already there.
      std::vector<std::string> addedMembers;
      for (const std::string& m : now) {
        if (!covered.contains(m) && m != member) addedMembers.push_back(m);
      }
      std::vector<std::string> list = keep;
      list.push_back(member);
      list.insert(list.end(), addedMembers.begin(), addedMembers.end());
      e.Members = list;
      e.Base = again->Head;
      if (!encrypted) {
        const auto head = currentTable(r, CollectionName(collection));
        if (head && !head->Schema.empty()) {
          if (auto ok = schemaCompatible(head->Schema, foldSchema); !ok) {
            failed = base::Errorf("schema mismatch: {}", ok.error().Text());
            return;
          }
        }
        // Starts from the bounds of the last try, which cover the kept and the folded members.
        repo::NumStats num = e.Stats.value_or(repo::NumStats{});
        repo::TextStats str = e.StrStats.value_or(repo::TextStats{});
        std::vector<std::string> lacking;
        for (const std::string& m : addedMembers) {
          bool found = false;
          if (head) {
            if (auto it = head->Stats.find(m); it != head->Stats.end()) {
              num[m] = it->second;
              found = true;
            }
            if (auto it = head->StrStats.find(m); it != head->StrStats.end()) {
              str[m] = it->second;
              found = true;
            }
          }
          // Bounds of either kind in the head are enough; only members with neither are read from
          // their files, which keeps the pause short.
          if (!found) lacking.push_back(m);
        }
        if (!lacking.empty()) {
          const FooterStats more = AllStatsForMembers(r, lacking);
          if (more.Num) num.insert(more.Num->begin(), more.Num->end());
          if (more.Text) str.insert(more.Text->begin(), more.Text->end());
        }
        e.Stats = std::move(num);
        e.StrStats = std::move(str);
      }
      res = r.Files().CommitTables({e});
    });
    // Failures inside the pause are carried out through this variable, because the callback's
    // return leaves only the callback.
    if (!failed) return std::unexpected(failed.error());
  }
  if (!res) return std::unexpected(res.error());
  laps.Lap("retries");
  laps.Log("fold");
  return res->front();
}

// Builds the SELECT of a full fold and the COPY options that go with it. Merge policy and counters
// choose among four sources, and index columns, location columns and row order are added to
// whichever is used.
base::Result<std::pair<std::string, std::string>> compactSrc(repo::Repo& r, std::string_view collection,
                                                             const std::vector<std::string>& num,
                                                             const std::vector<std::string>& text,
                                                             const std::vector<std::string>& arr,
                                                             const std::vector<std::string>& search,
                                                             const std::string& geo) {
  for (const auto* fields : {&num, &text, &arr, &search}) {
    if (auto ok = checkAll(*fields); !ok) return std::unexpected(ok.error());
  }
  const std::string view = ViewNameOf(CollectionName(collection));
  FoldColumns extra;
  extra.cols = ixColsSQL(columnFields(num)) + ixtColsSQL(columnFields(text)) + ixaColsSQL(columnFields(arr)) +
               ixsTextSQL(search);
  if (!geo.empty()) {
    if (auto ok = checkFieldPath(geo); !ok) return std::unexpected(ok.error());
    // Coordinates are stored longitude first, so index 1 is the latitude and index 0 the
    // longitude.
    extra.geo = fmt::format(", {} AS geolat, {} AS geolng", coordExpr(geo, 1), coordExpr(geo, 0));
    // Sorting by latitude gives each row group a narrow range, so that a reader can skip groups by
    // their bounds. A location takes precedence over a cluster policy, as a file has one order.
    extra.order = " ORDER BY geolat NULLS LAST";
  } else if (const std::string cluster = stringPolicy(r, collection, "cluster"); !cluster.empty()) {
    if (auto ok = checkFieldPath(cluster); !ok) return std::unexpected(ok.error());
    extra.order = " ORDER BY " + clusterOrderExpr(r, collection, cluster);
  }
  // The row count covers every stored version, so it is an upper estimate of what the fold will
  // write.
  const std::string options = compactRowGroupSQL(storedRows(r, collection));
  const bool merge = fieldMerge(r, collection);
  const std::vector<std::string> counters = countersOf(r, collection);
  std::string select;
  if (merge && !counters.empty()) {
    select = fieldMergeCounterSrc(view, counters, takeWriteTime(r, collection), extra);
  } else if (merge) {
    select = fieldMergeSrc(view, extra);
  } else if (!counters.empty()) {
    // The totals must survive the fold; the newest-version source has no _cd.
    select = counterFoldSrc(view, counters, takeWriteTime(r, collection), extra);
  } else {
    // Deleted documents can be dropped for good here, because the fold reads every member and no
    // older version is left elsewhere to reappear.
    select = fmt::format("{} SELECT _id, _ts, false AS _deleted, doc{}{} FROM __latest WHERE __rn = 1 AND NOT _deleted{}",
                         latestCTEPlain(view), extra.cols, extra.geo, extra.order);
  }
  return std::pair{std::move(select), options};
}

// Describes the index columns of the rewritten member as manifest changes. With num holding "age"
// and the other lists empty, indexes becomes ["age"], ixText [] and materialized {"from":
// specsHash, "num": ["age"]}, while ixArr, ixsText and geoIndex are removed.
ManifestChanges rewritePatch(const std::vector<std::string>& num, const std::vector<std::string>& text,
                             const std::vector<std::string>& arr, const std::vector<std::string>& search,
                             const std::string& geo, const std::string& specsHash, const ManifestChanges& further) {
  ManifestChanges c;
  // These begin as removals, so that an index dropped since the last fold does not linger among
  // the extras carried over from the old manifest.
  c["materialized"] = std::nullopt;
  c["ixArr"] = std::nullopt;
  c["ixsText"] = std::nullopt;
  c["geoIndex"] = std::nullopt;
  c["indexes"] = json(num);
  c["ixText"] = json(text);
  if (!num.empty() || !text.empty() || !arr.empty() || !search.empty() || !geo.empty() || !specsHash.empty()) {
    json m = json::object();
    m["from"] = specsHash;
    if (!num.empty()) m["num"] = num;
    if (!text.empty()) m["text"] = text;
    if (!arr.empty()) m["arr"] = arr;
    if (!search.empty()) m["search"] = search;
    if (!geo.empty()) m["geo"] = geo;
    c["materialized"] = std::move(m);
  }
  if (!arr.empty()) c["ixArr"] = json(arr);
  if (!search.empty()) c["ixsText"] = json(search);
  if (!geo.empty()) c["geoIndex"] = json(geo);
  // Applied last, so the caller's changes win over the ones derived here.
  for (const auto& [k, v] : further) c[k] = v;
  return c;
}

// Folds every member into one with the index columns that are wanted now. The markers are checked
// before any work, and the index types are resolved over the members listed first, as they decide
// both the SELECT and the manifest changes.
base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view collection) {
  Laps laps(r);
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  auto held = heldMembers(r, collection);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> members;
  for (const HeldMember& m : *held) members.push_back(m.hash);
  laps.Lap("held");

  auto specs = resolveKeyTypes(r, collection, members);
  if (!specs) return std::unexpected(specs.error());
  laps.Lap("keys");
  const memberCols want = wantedOf(*specs);
  auto src = compactSrc(r, collection, want.Num, want.Text, want.Arr, want.Search, want.Geo);
  if (!src) return std::unexpected(src.error());
  const ManifestChanges changes =
      rewritePatch(want.Num, want.Text, want.Arr, want.Search, want.Geo, specsHash(*specs), {});
  laps.Lap("plan");
  auto res = rewriteCollectionSubset(r, collection, src->first, "compact", src->second, changes, std::nullopt, {});
  if (!res) return std::unexpected(res.error());
  laps.Lap("rewrite");

  // The policy is brought into line only after the new member is committed. foldsOnlyInFull reads
  // it, so it must name the location field once the member has location columns; otherwise a tier
  // fold would write a member without them.
  if (stringPolicy(r, collection, "geoIndex") != want.Geo) {
    std::optional<json> geo;
    if (!want.Geo.empty()) geo = json(want.Geo);
    if (auto ok = setPolicy(r, collection, "geoIndex", geo); !ok) return std::unexpected(ok.error());
  }
  laps.Lap("policy");
  laps.Log("compact");
  return CompactResult{.Head = res->Hash, .Folded = static_cast<std::int64_t>(members.size())};
}

// Folds the members of lower <= size < upper and returns how many, or 0 when there are too few,
// which foldTask takes as its sign to stop. A collection that folds only in full ignores the
// bounds and minCount.
base::Result<std::int64_t> docCompactTier(repo::Repo& r, std::string_view collection, std::int64_t lower,
                                          std::int64_t upper, std::int64_t minCount) {
  if (foldsOnlyInFull(r, collection)) {
    auto full = DocCompact(r, collection);
    if (!full) return std::unexpected(full.error());
    return full->Folded;
  }
  auto held = heldMembers(r, collection);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> tier, kept;
  for (const HeldMember& m : *held) (m.size >= lower && m.size < upper ? tier : kept).push_back(m.hash);
  // One member is not worth rewriting, whatever minCount allows.
  if (tier.size() < 2 || static_cast<std::int64_t>(tier.size()) < minCount) return 0;
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  // When the tier is the whole collection, a full fold does more than a partial one: it drops
  // deleted rows and brings the index columns up to date.
  if (kept.empty()) {
    auto full = DocCompact(r, collection);
    if (!full) return std::unexpected(full.error());
    return full->Folded;
  }
  auto res = foldPartial(r, collection, tier, kept);
  if (!res) return std::unexpected(res.error());
  return static_cast<std::int64_t>(tier.size());
}

// Leaves members of 256 MiB or more as they are. With sizes of 300, 10 and 5 MiB the two small
// ones are folded, Folded is 2 and the collection ends with two members.
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view collection) {
  if (foldsOnlyInFull(r, collection)) return DocCompact(r, collection);
  auto held = heldMembers(r, collection);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> small, large;
  for (const HeldMember& m : *held) (m.size >= kLargeMember ? large : small).push_back(m.hash);
  if (large.empty()) return DocCompact(r, collection);
  // Nothing is committed in this case: Folded stays 0 and Head is left at its default, so callers
  // must not take it for the current head.
  if (small.size() < 2) return CompactResult{};
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  auto res = foldPartial(r, collection, small, large);
  if (!res) return std::unexpected(res.error());
  return CompactResult{.Head = res->Hash, .Folded = static_cast<std::int64_t>(small.size())};
}

}  // namespace kestrune::lake
