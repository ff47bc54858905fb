// Blob files: where they lie, reading them back, adopting finished downloads
// and the catalogue records that describe them.

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {

// Cuts at the last slash, so the path <root>/blobs/ee/<rest> gives <root>/blobs/ee.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A failed stat of whatever cause reads as absent, and a directory counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> Repo::PartPath(std::string_view hash) const {
  auto path = BlobPath(hash);
  if (!path) return path;
  return *path + ".part";
}

// An invalid hash has no path and reads as not held.
bool Repo::HasBlobLocal(std::string_view hash) const {
  auto path = BlobPath(hash);
  return path && Exists(*path);
}

bool Repo::HasBlob(std::string_view hash) const { return HasBlobLocal(hash) || tier_.has(hash); }

base::Result<std::string> Repo::ensureBlob(std::string_view hash) { return EnsureBlob({}, hash); }

base::Result<std::string> Repo::ReadBlob(std::string_view hash) {
  auto path = ensureBlob(hash);
  if (!path) return path;
  return base::ReadFile(*path);
}

// Gives a path even when the blob could not be obtained, so a caller learns of that only on
// opening the file; an invalid hash gives an empty string. firstFailure keeps repeated requests
// for one missing blob from logging the same line again.
std::string Repo::BlobPathEnsured(std::string_view hash) {
  auto path = ensureBlob(hash);
  if (path) return std::move(*path);
  if (tier_.firstFailure(hash)) log_("blob tier: {}", path.error().Text());
  auto plain = BlobPath(hash);
  return plain ? std::move(*plain) : std::string();
}

// The file is moved into place before the catalogue changes, so the index is refreshed with the
// content already there. If a database step fails, the blob stays where it is and the error is
// returned.
base::Result<void> Repo::AdoptBlob(std::string_view hash, const std::string& download) {
  auto path = BlobPath(hash);
  if (!path) return std::unexpected(path.error());
  if (auto r = base::MkdirAll(Parent(*path), 0755); !r) return r;
  if (::rename(download.c_str(), path->c_str()) != 0) {
    // Saved at once, because the stat inside Exists may overwrite errno.
    const int err = errno;
    // Another fetch of the same blob finished first.
    if (!Exists(*path)) {
      return base::Errorf("rename {} {}: {}", download, *path, std::strerror(err));
    }
    ::unlink(download.c_str());
  }
  blobList_.Note(hash);
  auto lock = lockWriteLow();
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  // Clearing the pieces and refreshing the index share one transaction, so neither is committed
  // without the other.
  if (auto r = tx->Exec("DELETE FROM partial_pieces WHERE hash = ?", hash); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = refreshFtsQ(*tx, hash); !r) return r;
  if (auto r = tx->Commit(); !r) return r;
  // Queued only after the commit, so a failed adoption hands nothing to the tier.
  tier_.enqueue(hash);
  return base::Ok();
}

// Removed files are found too, with Deleted set. A row without a time gives Ts 0.
base::Result<FileRec> Catalog::FileRecord(std::string_view hash) {
  auto row = repo_.DB().QueryRow(
      "SELECT name, mime, length, piece_length, COALESCE(ts, 0), deleted FROM files WHERE hash = ?",
      hash);
  if (!row) {
    if (row.error().Is(util::kErrNoRows)) return base::Errorf("unknown file {}", hash);
    return std::unexpected(row.error());
  }
  FileRec f;
  f.Hash = std::string(hash);
  // The targets must follow the column order of the SELECT.
  if (auto r = row->Scan(f.Name, f.Mime, f.Length, f.PieceLength, f.Ts, f.Deleted); !r) {
    return std::unexpected(r.error());
  }
  return f;
}

base::Result<std::string> Repo::PieceLayer(std::string_view hash) {
  auto row = db_->QueryRow("SELECT layer FROM piece_layers WHERE hash = ?", hash);
  if (!row) {
    if (row.error().Is(util::kErrNoRows)) return base::Errorf("no piece layer for {}", hash);
    return std::unexpected(row.error());
  }
  return row->Text(0);
}

}  // namespace kestrune::repo
