/*
 * Saves the data parts of a streamed answer to a file and turns the closing message into one
 * outcome. querySpill appends each part through appendFile, which owns the descriptor, and adds up
 * the bytes as it goes. The caller feeds messages to Take until it gives true; a failed create or
 * write also ends the answer, with a retry allowed.
 */
#include "engine/sync/spill_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_file.h"
#include "base/unique_file.h"
#include "engine/sync/messages.h"

namespace kestrune::sync::detail {

base::Result<void> appendFile::Open(const std::string& path) {
  // Closing first keeps a second Open from losing the descriptor still held.
  Close();
  fd_ = base::OpenFd(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd_ < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  return base::Ok();
}

base::Result<std::string> appendFile::OpenBeside(const std::string& path) {
  Close();
  std::string name;
  fd_ = base::CreateUniqueFile(path + ".part-", "", name, 0644);
  if (fd_ < 0) return base::Errorf("create beside {}: {}", path, std::strerror(errno));
  return name;
}

base::Result<void> appendFile::Append(std::string_view data) {
  if (!base::WriteAll(fd_, data)) return base::Errorf("write: {}", std::strerror(errno));
  return base::Ok();
}

void appendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

querySpill::querySpill(const std::vector<ViewSpec>& views, std::string path)
    : members_(memberCount(views)), path_(std::move(path)) {
  for (const ViewSpec& v : views) anyPaths_ = anyPaths_ || !v.Paths.empty();
}

// Gives true so that Take can return it directly: a failure is a decision too.
bool querySpill::fail(std::string msg, bool retry) {
  outcome_ = std::unexpected(QueryError{std::move(msg), retry});
  return true;
}

bool querySpill::Take(const bencode::Dict& d) {
  const MsgType t = TypeOf(d);
  tookPart_ = t == kMsgQueryPart;
  if (tookPart_) {
    if (!file_.Opened()) {
      if (auto o = file_.Open(path_); !o) return fail("spill create: " + o.error().Text(), true);
    }
    const std::string data = TextKey(d, "data");
    if (auto a = file_.Append(data); !a) return fail("spill write: " + a.error().Text(), true);
    res_.Bytes += static_cast<std::int64_t>(data.size());
    return false;
  }
  if (t != kMsgQueryResult) return false;
  // Read before Close, which resets the descriptor and would make Opened false; a refused answer
  // that had no parts then removes no file.
  const bool created = file_.Opened();
  file_.Close();
  if (IntKey(d, "ok") != 1) {
    if (created) std::remove(path_.c_str());
    return fail(TextKey(d, "error"), IntKey(d, "retry") == 1);
  }
  res_.InRows = IntKey(d, "inRows");
  // With three members expected, an answer reporting two fails, and so does one without the field,
  // both without retry. The check is skipped when no view names Paths.
  if (anyPaths_ && members_ != 0) {
    auto it = d.find("members");
    if (it == d.end() || !it->second.Int()) {
      return fail("peer did not report which members it bound — it is too old to understand this query and "
                  "would answer for a subset of it",
                  false);
    }
    if (*it->second.Int() != members_) {
      return fail(
          fmt::format("peer bound {} of {} member(s) — it dropped part of the query", *it->second.Int(), members_),
          false);
    }
  }
  outcome_ = res_;
  return true;
}

}  // namespace kestrune::sync::detail
