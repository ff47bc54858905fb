// The file change family: add a file, set meta and tags, link, unlink,
// rename and remove. Every change is a signed operation of the library.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/os_file.h"
#include "base/fd.h"
#include "base/gofmt.h"
#include "base/temp_path.h"
#include "base/utf8.h"
#include "engine/ops/op_types.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

using nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes, the most that one ReadBody call in addFile can put in its buffer.
constexpr std::size_t kUploadChunk = std::size_t{1} << 20;

// Sends the error answer but cannot end the handler, so callers write `return fail(...)`; both
// return void, which lets one statement answer and stop.
void fail(Call& c, int status, std::string message) { sendJSON(c.ex, status, json{{"error", std::move(message)}}); }

// The body as an object; one that cannot be read counts as empty.
json Body(const Call& c) {
  // Valid JSON that is not an object, such as [1], also becomes {}. In setMeta such a body changes
  // nothing and the answer is the file's current meta.
  auto body = readJSON(c.req);
  return body && body->is_object() ? *body : json::object();
}

// A string member; absent or of another type reads as "".
std::string Str(const json& body, const char* key) {
  // The type is tested before get, which throws on a number: {"hash": 5} reads as "" instead.
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list element as a key or tag: a string as it is, else its printed form
// (1.5, true, a whole number without a point).
std::string Printed(const json& v) { return v.is_string() ? v.get<std::string>() : base::FormatValue(v); }

// The last element of a slash-separated path, trailing slashes ignored.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "//" arrives here as "/". Otherwise "a/b//" becomes
  // "a/b" and gives "b", and a path without a slash is returned whole.
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Puts an error text on the bool of base::WriteAll. errno is read straight after the failed call,
// before another call can change it.
base::Result<void> WriteAll(int fd, std::string_view data) {
  if (!base::WriteAll(fd, data)) return base::Errorf("write upload: {}", std::strerror(errno));
  return base::Ok();
}

}  // namespace

// Streams the body into a spool file, then hands that file to the library by path. The name and
// the size flag are checked first, so a request refused for either leaves no file behind. From the
// open onwards each early return relies on tmp to remove the file.
void Server::addFile(Call& c) {
  const std::string name = c.param("name");
  if (name.empty()) return fail(c, 400, "name query param required");
  const std::size_t limit = c.bodyLimit;
  const std::string tooLarge = fmt::format("the upload is larger than the {}-byte limit", limit);
  // The flag is tested twice: here for a body already known to be too large, and in the loop for
  // one that passes the limit while being read.
  if (c.req.body_too_large) return fail(c, 400, tooLarge);

  // Six bytes give 12 hex digits, which keep the spool files of simultaneous uploads apart.
  auto suffix = randHex(6);
  if (!suffix) return fail(c, 500, suffix.error().Text());
  auto spool = library().SpoolDir();
  if (!spool) return fail(c, 500, spool.error().Text());
  // Removed whatever way the request ends.
  base::TempPath tmp(*spool + "/up-" + *suffix);
  // O_EXCL makes the open fail if the name exists, so another upload's file is never overwritten.
  // That is also why the failure branch releases the path: the file there may belong to someone
  // else. Mode 0600 limits access to the owner.
  base::Fd fd(base::OpenFd(tmp.Path(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) {
    const std::string why = fmt::format("open {}: {}", tmp.Release(), std::strerror(errno));  // not ours to remove
    return fail(c, 500, why);
  }

  // The body goes to the file as it arrives, so a large upload is never held.
  std::size_t total = c.req.body.size();
  // Bytes already in the request go first and count towards the total; the loop then appends what
  // is still to come, so the file keeps the order of the body.
  if (auto w = WriteAll(fd.get(), c.req.body); !w) return fail(c, 500, w.error().Text());
  std::string buf(kUploadChunk, '\0');
  for (;;) {
    auto n = c.ex.ReadBody(buf);
    if (!n) return c.req.body_too_large ? fail(c, 400, tooLarge) : fail(c, 400, "empty file");
    // A read of zero bytes is the end of the body, not an error.
    if (*n == 0) break;
    total += *n;
    // Only the first *n bytes of the buffer are fresh; the rest is left from an earlier read.
    if (auto w = WriteAll(fd.get(), std::string_view(buf.data(), *n)); !w) return fail(c, 500, w.error().Text());
  }
  // Whether the upload is empty is known only once the whole body has been read.
  if (total == 0) return fail(c, 400, "empty file");
  fd.Close();

  // Directories in the given name are dropped: "docs/a/report.pdf" is added as "report.pdf".
  auto added = library().Files().AddFileFull(tmp.Path(), repo::AddOpts{.Name = LastElement(name), .Update = c.param("update")});
  if (!added) return fail(c, 500, added.error().Text());
  sendJSON(c.ex, 200,
           json{{"hash", added->Hash},
                {"name", added->Name},
                {"length", added->Length},
                {"prev", added->Prev.empty() ? json(nullptr) : json(added->Prev)}});
}

// Sets run before deletes, so a key named in both ends up deleted. Each key is an operation of its
// own: if one fails, those before it have already been appended. The answer is read back from the
// catalog rather than built from the request.
void Server::setMeta(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  if (!r.Catalog().FileRecord(hash)) return fail(c, 404, "unknown file");
  const json body = Body(c);
  if (auto set = body.find("set"); set != body.end() && set->is_object()) {
    // Sorted keys make the order of operations predictable: {"b": 1, "a": 2} appends "a" first.
    // Values are stored as text, so 1 becomes "1".
    for (const auto& key : sortedKeysOf(*set)) {
      auto op = r.AppendOp(ops::kMetaSet, json{{"hash", hash}, {"key", key}, {"value", jsAny((*set)[key])}});
      if (!op) return fail(c, 500, op.error().Text());
    }
  }
  if (auto del = body.find("del"); del != body.end() && del->is_array()) {
    for (const auto& key : *del) {
      auto op = r.AppendOp(ops::kMetaDel, json{{"hash", hash}, {"key", Printed(key)}});
      if (!op) return fail(c, 500, op.error().Text());
    }
  }
  json meta = json::object();
  // A file with no meta to read gives {}, not null.
  for (const auto& [k, v] : r.Catalog().GetMeta(hash).value_or(std::map<std::string, std::string>{})) meta[k] = v;
  sendJSON(c.ex, 200, json{{"meta", std::move(meta)}});
}

void Server::setTags(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  if (!r.Catalog().FileRecord(hash)) return fail(c, 404, "unknown file");
  const json body = Body(c);
  // "add" comes before "rm", so a tag in both lists ends up removed. A list that is absent or not
  // an array is skipped without affecting the other.
  for (const auto& [key, op] : {std::pair{"add", ops::kTagAdd}, std::pair{"rm", ops::kTagRm}}) {
    auto list = body.find(key);
    if (list == body.end() || !list->is_array()) continue;
    for (const auto& tag : *list) {
      auto done = r.AppendOp(op, json{{"hash", hash}, {"tag", Printed(tag)}});
      if (!done) return fail(c, 500, done.error().Text());
    }
  }
  sendJSON(c.ex, 200, json{{"tags", r.Catalog().GetTags(hash)}});
}

// Serves both linking and unlinking: the exact path "/api/link" adds the relation, and any other
// path routed here removes it.
void Server::linkFiles(Call& c) {
  const bool link = c.path == "/api/link";
  repo::Repo& r = library();
  const json body = Body(c);
  const std::string from = Str(body, "from"), to = Str(body, "to"), type = Str(body, "type");
  if (!r.Catalog().FileRecord(from) || !r.Catalog().FileRecord(to)) return fail(c, 404, "unknown file");
  // Version chains are made only by adding a file as the next version.
  if (type.empty() || type == "prev-version") return fail(c, 400, "bad relation type");
  auto op = r.AppendOp(link ? ops::kRelAdd : ops::kRelRm, json{{"from", from}, {"to", to}, {"rel", type}});
  if (!op) return fail(c, 500, op.error().Text());
  sendJSON(c.ex, 200, json{{"ok", true}});
}

void Server::renameFile(Call& c) {
  repo::Repo& r = library();
  const json body = Body(c);
  const std::string hash = Str(body, "hash"), name = Str(body, "name");
  if (!r.Catalog().FileRecord(hash)) return fail(c, 404, "unknown file");
  // A slash is refused, not cut away as in addFile: "a/b" gets a 400.
  if (name.empty() || name.find('/') != std::string::npos) return fail(c, 400, "bad name");
  if (auto done = r.Files().RenameFile(hash, std::string(base::Trim(name, " "))); !done) return fail(c, 500, done.error().Text());
  sendJSON(c.ex, 200, json{{"ok", true}});
}

void Server::removeFile(Call& c) {
  repo::Repo& r = library();
  // Str returns a string of its own, so hash outlives the temporary body it was read from.
  const std::string hash = Str(Body(c), "hash");
  if (!r.Catalog().FileRecord(hash)) return fail(c, 404, "unknown file");
  auto op = r.AppendOp(ops::kFileRm, json{{"hash", hash}});
  if (!op) return fail(c, 500, op.error().Text());
  sendJSON(c.ex, 200, json{{"ok", true}});
}

}  // namespace kestrune::ui
