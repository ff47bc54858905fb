/*
 * Keeps the list of followed tables in a JSON file and brings those tables' members into the local
 * store. Changes to the list are a read, an edit and a whole-file replacement under one lock,
 * while a pass takes a copy of the list and drops the lock before its slow work. For each name the
 * pass replicates the table, then reads its held members through if something new came. Storage
 * spelling and matching differ: names are stored and removed as given, but looked up in a normal
 * form.
 */
#include "engine/lake/tables/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/os_file.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/follow_internal.h"
#include "engine/lake/tables/members.h"
#include "engine/lake/tables/members_internal.h"
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Held over every read and write of the library's follow file.
struct FollowLock {
  // The State argument is not kept.
  explicit FollowLock(State&) {}
  std::mutex mu;
};

std::string followPath(const repo::Repo& r) { return r.Root() + "/follow.json"; }

// The list; none when there is no file, it is unreadable or the list is null.
std::optional<std::vector<std::string>> readLocked(const repo::Repo& r) {
  // The caller must hold the FollowLock mutex, since nothing here takes it.
  auto bytes = base::ReadFile(followPath(r));
  if (!bytes) return std::nullopt;
  try {
    const json doc = json::parse(*bytes);
    const json& tables = doc.at("tables");
    if (tables.is_null()) return std::nullopt;
    return tables.get<std::vector<std::string>>();
  } catch (const json::exception&) {
    // Catches text that does not parse, a missing "tables" key and a value that is no list of
    // strings, so a damaged file reads the same as an absent one.
    return std::nullopt;
  }
}

std::string canonical(std::string_view name) {
  std::string n = repo::NormalizeName(name);
  // Strips one suffix, 6 or 11 characters long: "A.table" gives "A", and "A.table.collection"
  // gives "A.table".
  if (n.ends_with(".table")) {
    n.resize(n.size() - 6);
  } else if (n.ends_with(".collection")) {
    n.resize(n.size() - 11);
  }
  return n;
}

}  // namespace

// Removal compares the exact spelling, so "A" and "A.table" can both stand in the list. An
// unreadable list counts as none, and the write then replaces whatever the file held.
base::Result<void> SetFollow(repo::Repo& r, std::string_view name, bool follow) {
  auto st = StateOf(r);
  std::lock_guard lk(st->Part<FollowLock>().mu);
  std::optional<std::vector<std::string>> list = readLocked(r);
  // Erasing before appending keeps a name from being listed twice and moves it to the end:
  // following "A" in [A, B] gives [B, A].
  if (list) std::erase(*list, std::string(name));
  if (follow) {
    if (!list) list.emplace();
    list->emplace_back(name);
  }
  json doc = json::object();
  // Having no list is written as null, while a list whose last name was dropped is written as [].
  doc["tables"] = list ? json(*list) : json(nullptr);
  auto compact = base::GoJSON(doc);
  if (!compact) return std::unexpected(compact.error());
  return base::WriteFileAtomic(followPath(r), base::GoJSONIndent(*compact, " "), 0644);
}

// Takes the lock itself, so it must not be called with the lock held: the mutex is not recursive.
std::vector<std::string> Followed(repo::Repo& r) {
  auto st = StateOf(r);
  std::lock_guard lk(st->Part<FollowLock>().mu);
  return readLocked(r).value_or(std::vector<std::string>{});
}

bool IsFollowed(repo::Repo& r, std::string_view name) {
  const std::string want = canonical(name);
  for (const std::string& f : Followed(r)) {
    if (canonical(f) == want) return true;
  }
  return false;
}

std::int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Logf& log) {
  std::int64_t total = 0;
  // Works on a copy of the list, so SetFollow during a pass does not wait for the fetches and
  // takes effect from the next pass.
  for (const std::string& name : Followed(r)) {
    if (ctx.Done()) break;
    const ReplicateResult rep = ReplicateTableWithin(ctx, r, name);
    if (!rep.Err) {
      log("follow {}: {} of {} fetched, stopped: {}", name, rep.Fetched, rep.Missing, rep.Err.error());
    } else if (rep.Fetched > 0) {
      log("follow {}: {} new member(s) fetched", name, rep.Fetched);
    }
    // Stands apart from the error check because a replication that stopped early may still have
    // fetched members, which are warmed and counted too.
    if (rep.Fetched > 0) {
      // Covers the members held from earlier passes as well as the new ones. A failure here costs
      // just the log line.
      auto warmed = WarmTable(r, name);
      if (warmed && warmed->first > 0) {
        log("follow {}: warmed {} member(s), {}", name, warmed->first, human(warmed->second));
      }
    }
    total += rep.Fetched;
  }
  return total;
}

base::Result<std::pair<std::int64_t, std::int64_t>> WarmTable(repo::Repo& r, std::string_view name) {
  auto tables = localTables(r, true);
  if (!tables) return std::unexpected(tables.error());
  const Table* t = detail::findListed(*tables, name);
  if (t == nullptr) return base::Errorf("no table named {}", base::Quote(name));
  std::int64_t count = 0, bytes = 0;
  for (const std::string& m : t->Manifest.Members) {
    // A member that is absent or fails to read is passed over and left out of both counts, so the
    // result can be smaller than the table.
    if (!r.HasBlobLocal(m)) continue;
    auto read = warmBlob(*r.BlobPath(m));
    if (!read) continue;
    ++count;
    bytes += *read;
  }
  return std::pair{count, bytes};
}

// Reads in blocks of 64 KiB and discards the data; the gain is that the system may keep the pages
// cached for later reads.
base::Result<std::int64_t> warmBlob(const std::string& path) {
  const int fd = base::OpenFd(path, O_RDONLY);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string buf(1 << 16, '\0');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read before data arrives is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

}  // namespace kestrune::lake
