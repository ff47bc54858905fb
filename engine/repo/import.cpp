// Bringing local files into the blob folder, and adding them to the catalogue.

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/os_file.h"
#include "engine/keys/keys.h"
#include "engine/merkle/merkle.h"
#include "engine/ops/op_types.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/import_internal.h"
#include "engine/repo/repo.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

// A whole number of 16 KiB blocks, so that every read but the last one at the
// end of the file hashes as full blocks.
constexpr std::size_t kCopyBuffer = 1 << 20;
// A stray is opened without waiting on a FIFO or following a link; Windows
// has neither, and IsFileAt tells a link apart there.
#ifdef _WIN32
constexpr int kStrayOpen = O_RDONLY;
#else
constexpr int kStrayOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
#endif

std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool PathExists(const std::string& path) { return base::KindOf(path) != base::PathKind::kMissing; }

std::unexpected<base::Error> SysError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

using base::Fd;

using Temp = ImportTemp;

base::Result<void> CreateTemp(const std::string& prefix, Temp& t) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == 16) return base::Errorf("no temporary file under {} could be held", prefix);
    auto rnd = keys::RandomBytes(6);
    if (!rnd) return std::unexpected(rnd.error());
    t.path = prefix + "." + util::ToHex(*rnd) + ".tmp";
    t.fd.Reset(base::OpenFd(t.path, O_RDWR | O_CREAT | O_EXCL, 0666));
    if (t.fd.get() < 0) {
      if (errno == EEXIST) continue;
      return SysError("open", t.path, errno);
    }
    // A store opening between the open and the lock may take the file for a
    // stray and remove it; then another name is tried.
    if (base::TryLockFd(t.fd.get()) != 0) {
      if (errno != EWOULDBLOCK) {
        const int err = errno;
        base::RemoveFile(t.path);
        return SysError("lock", t.path, err);
      }
      continue;
    }
    if (base::IsFileAt(t.fd.get(), t.path)) return base::Ok();
    t.fd.Close();
  }
}

// Removes t's file and gives up its lock.
void Drop(Temp& t) {
  base::RemoveFile(t.path);
  t.fd.Close();
}

// Copies src into the new file t (mode 0666 before the umask), synced to disk
// so that the blob it becomes survives a crash whole; with leaves given, the
// 16 KiB block hashes of exactly the bytes copied are appended to it. The
// length copied, or the failure, after which t is gone.
base::Result<std::int64_t> CopyToTemp(const std::string& src, Temp& t, std::vector<merkle::Hash>* leaves) {
  auto fail = [&](base::Error err) -> base::Result<std::int64_t> {
    Drop(t);
    return std::unexpected(std::move(err));
  };
  Fd in(base::OpenFd(src, O_RDONLY));
  if (in.get() < 0) return fail(SysError("open", src, errno).error());
  const int out = t.fd.get();
  const std::string& tmp = t.path;
  std::vector<char> buf(kCopyBuffer);
  std::int64_t length = 0;
  for (;;) {
    const ssize_t n = base::ReadFull(in.get(), buf.data(), buf.size());
    if (n < 0) return fail(SysError("read", src, errno).error());
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (!base::WriteAll(out, std::string_view(buf.data(), got))) return fail(SysError("write", tmp, errno).error());
    if (leaves) {
      auto h = merkle::BlockHashes(std::string_view(buf.data(), got));
      leaves->insert(leaves->end(), h.begin(), h.end());
    }
    length += static_cast<std::int64_t>(got);
    if (got < buf.size()) break;
  }
  if (base::SyncFd(out) != 0) return fail(SysError("sync", tmp, errno).error());
  return length;
}

// Renames t to the blob path, then lets its lock go; t is gone afterwards
// either way.
base::Result<void> Place(Temp& t, const std::string& path) {
  if (base::RenameOver(t.path, path) != 0) {
    const int err = errno;
    Drop(t);
    return base::Errorf("rename {} {}: {}", t.path, path, std::strerror(err));
  }
  t.fd.Close();  // synced before the rename: nothing is left to fail
  return base::Ok();
}

// How many tasks hash a file the store holds; its blocks hash apart.
constexpr int kHashTasks = 4;

// One buffer's worth of a file: its index, byte count and block hashes.
struct HashedChunk {
  std::int64_t index = 0;
  std::size_t bytes = 0;
  std::vector<merkle::Hash> leaves;
};

// Hashes whole buffers of fd, taking the next one from next until one ends
// the file; the chunks it read, or the failure of a read.
base::Result<std::vector<HashedChunk>> HashChunks(int fd, std::atomic<std::int64_t>& next) {
  std::vector<char> buf(kCopyBuffer);
  std::vector<HashedChunk> out;
  for (;;) {
    const std::int64_t index = next.fetch_add(1);
    const auto at = static_cast<off_t>(index * static_cast<std::int64_t>(kCopyBuffer));
    // Whole buffers, so that every block but the file's last is full.
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = base::PreadSome(fd, buf.data() + got, buf.size() - got, at + static_cast<off_t>(got));
      if (n < 0) return base::Errorf("{}", std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return out;
    out.push_back({.index = index, .bytes = got, .leaves = merkle::BlockHashes(std::string_view(buf.data(), got))});
    if (got < buf.size()) return out;
  }
}

// Hashes the bytes already in t from its start on kHashTasks tasks while
// syncing them, so that the blob it becomes survives a crash whole, and runs
// beside on the calling task meanwhile: their hashes, or the failure, after
// which t is gone.
base::Result<merkle::FileHashes> HashTemp(Temp& t, const std::function<void()>& beside) {
  auto fail = [&](base::Error err) -> base::Result<merkle::FileHashes> {
    Drop(t);
    return std::unexpected(std::move(err));
  };
  // The writer may have replaced the file rather than written into it.
  if (!base::IsFileAt(t.fd.get(), t.path)) {
    return fail(base::Errorf("{} was replaced while it was written", t.path).error());
  }
  const int fd = t.fd.get();
  std::atomic<std::int64_t> next{0};
  std::vector<base::Result<std::vector<HashedChunk>>> parts(kHashTasks, std::vector<HashedChunk>{});
  int synced = 0;
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kHashTasks; ++i) tasks.emplace_back([&, i] { parts[i] = HashChunks(fd, next); });
    tasks.emplace_back([&] { synced = base::SyncFd(fd) == 0 ? 0 : errno; });
    if (beside) beside();
  }
  std::vector<HashedChunk> chunks;
  for (auto& part : parts) {
    if (!part) return fail(base::Errorf("read {}: {}", t.path, part.error().Text()).error());
    std::move(part->begin(), part->end(), std::back_inserter(chunks));
  }
  if (synced != 0) return fail(SysError("sync", t.path, synced).error());
  std::sort(chunks.begin(), chunks.end(), [](const HashedChunk& a, const HashedChunk& b) { return a.index < b.index; });
  merkle::FileHashes out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Only the last chunk may be short, and none may be missing before it.
    if (chunks[i].index != static_cast<std::int64_t>(i) || (i > 0 && chunks[i - 1].bytes < kCopyBuffer)) {
      return fail(base::Errorf("{} changed while it was hashed", t.path).error());
    }
    out.Leaves.insert(out.Leaves.end(), chunks[i].leaves.begin(), chunks[i].leaves.end());
    out.Length += static_cast<std::int64_t>(chunks[i].bytes);
  }
  return out;
}

// The record of a file of length bytes whose block hashes are leaves;
// "refusing to add an empty file".
base::Result<ImportedFile> Described(const std::vector<merkle::Hash>& leaves, std::int64_t length,
                                     std::string_view name) {
  const std::int64_t piece_length = merkle::PieceLengthFor(length);
  auto tree = merkle::FileTree(leaves, length, piece_length);
  if (!tree) return std::unexpected(tree.error());
  if (tree->PiecesRoot.empty()) return base::Errorf("refusing to add an empty file");
  return ImportedFile{
      .Hash = util::ToHex(tree->PiecesRoot),
      .Name = std::string(name),
      .Length = length,
      .PieceLength = piece_length,
      .Mime = std::string(guessMime(name)),
      .LayerB64 = tree->PieceLayer.empty() ? std::string() : util::Base64Encode(tree->PieceLayer)};
}

// The last element of a path, as Go's filepath.Base gives it.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

json Elem(std::string_view type, json body) { return {{"type", type}, {"body", std::move(body)}}; }

}  // namespace

void RemoveStrayImports(const std::string& blobs_dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(blobs_dir.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kImportPrefix) || name.size() <= kImportPrefix.size() || name[kImportPrefix.size()] != '.' ||
        !name.ends_with(".tmp")) {
      continue;
    }
    const std::string path = blobs_dir + "/" + std::string(name);
    Fd fd(base::OpenFd(path, kStrayOpen));
    if (fd.get() < 0 || base::TryLockFd(fd.get()) != 0) continue;  // an import holds it
    // Only the file that was locked, not one that took its name meanwhile.
    if (base::IsFileAt(fd.get(), path)) base::RemoveFile(path);
  }
}

json ImportedFile::Body() const {
  json body = {{"hash", Hash},
               {"name", Name},
               {"length", Length},
               {"piece_length", PieceLength},
               {"mime", Mime}};
  if (!LayerB64.empty()) body["layer_b64"] = LayerB64;
  return body;
}

base::Result<void> Repo::ImportBlob(std::string_view hash, const std::string& src) {
  auto path = BlobPath(hash);
  if (!path) return std::unexpected(path.error());
  if (PathExists(*path)) return base::Ok();
  if (auto r = base::MkdirAll(DirOf(*path), 0755); !r) return r;
  Temp tmp;
  if (auto made = CreateTemp(*path, tmp); !made) return made;
  if (auto n = CopyToTemp(src, tmp, nullptr); !n) return std::unexpected(n.error());
  if (auto r = Place(tmp, *path); !r) return r;
  blobList_.Note(hash);
  tier_.enqueue(hash);
  return base::Ok();
}

base::Result<ImportedFile> FileWriter::ImportFile(const std::string& path, std::string_view name) {
  // The hash is not known before the copy, so the copy waits beside the
  // fan-out folders, on the file system the blobs are on.
  auto own = NewOwnFile();
  if (!own) return std::unexpected(own.error());
  Temp& tmp = *own->t_;
  // Hashing the bytes as they are copied names the blob by what was stored,
  // even when the source changes meanwhile.
  merkle::FileHashes h;
  auto length = CopyToTemp(path, tmp, &h.Leaves);
  if (!length) return std::unexpected(length.error());
  h.Length = *length;
  return placeImport(tmp, h, name);
}

base::Result<ImportedFile> FileWriter::placeImport(Temp& tmp, const merkle::FileHashes& h, std::string_view name) {
  auto f = Described(h.Leaves, h.Length, name);
  if (!f) {
    Drop(tmp);
    return std::unexpected(f.error());
  }
  const std::string& hash = f->Hash;
  auto blob = repo_.BlobPath(hash);
  if (!blob) {
    Drop(tmp);
    return std::unexpected(blob.error());
  }
  if (PathExists(*blob)) {
    Drop(tmp);
    return f;
  }
  if (auto r = base::MkdirAll(DirOf(*blob), 0755); !r) {
    Drop(tmp);
    return std::unexpected(r.error());
  }
  if (base::RenameOver(tmp.path, *blob) == 0) {
    tmp.fd.Close();  // synced before the rename: nothing is left to fail
  } else if (errno != EXDEV) {
    const int err = errno;
    Drop(tmp);
    return base::Errorf("rename {} {}: {}", tmp.path, *blob, std::strerror(err));
  } else {
    // The blob's folder is on another file system: a copy beside it is moved.
    Temp beside;
    auto made = CreateTemp(*blob, beside);
    if (!made) {
      Drop(tmp);
      return std::unexpected(made.error());
    }
    auto copied = CopyToTemp(tmp.path, beside, nullptr);
    Drop(tmp);
    if (!copied) return std::unexpected(copied.error());
    if (auto r = Place(beside, *blob); !r) return std::unexpected(r.error());
  }
  repo_.tier_.enqueue(hash);
  return f;
}

OwnFile::OwnFile(std::unique_ptr<ImportTemp> t) : t_(std::move(t)) {}
OwnFile::OwnFile(OwnFile&&) noexcept = default;
OwnFile& OwnFile::operator=(OwnFile&&) noexcept = default;
OwnFile::~OwnFile() {
  if (t_ && t_->fd.get() >= 0) Drop(*t_);
}
const std::string& OwnFile::Path() const { return t_->path; }

base::Result<OwnFile> FileWriter::NewOwnFile() {
  auto t = std::make_unique<Temp>();
  if (auto made = CreateTemp(repo_.Root() + "/" + std::string(kBlobsDir) + "/" + std::string(kImportPrefix), *t); !made) {
    return std::unexpected(made.error());
  }
  return OwnFile(std::move(t));
}

base::Result<AddedFile> FileWriter::AddOwnFile(OwnFile own, std::string_view name,
                                              const std::function<void()>& beside) {
  Temp& tmp = *own.t_;
  auto h = HashTemp(tmp, beside);
  if (!h) return std::unexpected(h.error());
  auto f = placeImport(tmp, *h, name);
  if (!f) return std::unexpected(f.error());
  return recordAdd(*f, std::string(name), "", {}, {});
}

base::Result<AddedFile> FileWriter::addFileInner(const std::string& path, std::string_view name,
                                                 std::string_view prev, std::span<const std::string> tags,
                                                 const std::map<std::string, std::string>& meta) {
  // prev becomes a relation's end and a catalogue key; only a hash may.
  if (!prev.empty() && !util::IsHash(prev)) {
    return base::Errorf("invalid earlier version {}", base::Quote(prev));
  }
  const std::string use = name.empty() ? BaseName(path) : std::string(name);
  auto f = ImportFile(path, use);
  if (!f) return std::unexpected(f.error());
  return recordAdd(*f, use, prev, tags, meta);
}

base::Result<AddedFile> FileWriter::recordAdd(const ImportedFile& f, const std::string& use, std::string_view prev,
                                              std::span<const std::string> tags,
                                              const std::map<std::string, std::string>& meta) {
  json list = json::array();
  list.push_back(Elem(ops::kFileAdd, f.Body()));
  if (!prev.empty() && prev != f.Hash) {
    list.push_back(Elem(ops::kRelAdd, {{"from", f.Hash}, {"to", prev}, {"rel", "prev-version"}}));
    // A failed read would silently leave the new version without them.
    auto old_tags = repo_.catalog_.readTags(prev);
    if (!old_tags) return std::unexpected(old_tags.error());
    for (const std::string& t : *old_tags) {
      list.push_back(Elem(ops::kTagAdd, {{"hash", f.Hash}, {"tag", t}}));
    }
    auto old_meta = repo_.catalog_.readMeta(prev);
    if (!old_meta) return std::unexpected(old_meta.error());
    for (const auto& [k, v] : *old_meta) {
      if (meta.contains(k)) continue;
      list.push_back(Elem(ops::kMetaSet, {{"hash", f.Hash}, {"key", k}, {"value", v}}));
    }
  }
  for (const std::string& t : tags)
    list.push_back(Elem(ops::kTagAdd, {{"hash", f.Hash}, {"tag", t}}));
  for (const auto& [k, v] : meta) {
    list.push_back(Elem(ops::kMetaSet, {{"hash", f.Hash}, {"key", k}, {"value", v}}));
  }
  if (auto op = repo_.AppendOp(ops::kTxn, {{"ops", std::move(list)}}); !op)
    return std::unexpected(op.error());
  return AddedFile{.Hash = f.Hash, .Name = use, .Length = f.Length};
}

}  // namespace kestrune::repo
