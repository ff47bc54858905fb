#pragma once
// The store's file writers: adding, renaming and removing files and committing
// tables, each change recorded as signed operations of the log. Owned by the
// store (Repo::Files); safe to use from several tasks at once.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/records.h"

namespace kestrune::merkle {
struct FileHashes;
}

namespace kestrune::repo {

class Repo;
struct TableEntry;  // manifest.h, which callers of FileWriter::CommitTables include
struct TableResult;
struct ImportTemp;  // import_internal.h

// A file the store made beside its blobs, locked while it lives, for the
// engine to write a blob into; removed unless FileWriter::AddOwnFile takes it.
class OwnFile {
 public:
  OwnFile(OwnFile&&) noexcept;
  OwnFile& operator=(OwnFile&&) noexcept;
  ~OwnFile();
  const std::string& Path() const;

 private:
  friend class FileWriter;
  explicit OwnFile(std::unique_ptr<ImportTemp> t);
  std::unique_ptr<ImportTemp> t_;
};

class FileWriter {
 public:
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Copies a local file into the blob folder under the pieces root of what was
  // copied, touching no catalogue row; "refusing to add an empty file".
  base::Result<ImportedFile> ImportFile(const std::string& path, std::string_view name);
  // Imports a file and records it in one txn: its file_add; for another
  // earlier version prev, the "prev-version" relation and prev's tags and meta
  // (keys of meta excepted); then tags and meta. An empty name takes the
  // path's last element; nothing is recorded on a failure.
  base::Result<AddedFile> addFileInner(const std::string& path, std::string_view name,
                                       std::string_view prev, std::span<const std::string> tags,
                                       const std::map<std::string, std::string>& meta);
  // A new empty file beside the blobs, on their file system, for AddOwnFile.
  base::Result<OwnFile> NewOwnFile();
  // addFileInner of what was written into f, with no earlier version, tags or
  // meta, moved into place by rename after one hash of its bytes (copied
  // where no rename can be done); f is gone afterwards either way. beside,
  // when given, runs on the calling task while the bytes are hashed and
  // synced, with the file still at f.Path(); not when f is no longer there.
  base::Result<AddedFile> AddOwnFile(OwnFile f, std::string_view name, const std::function<void()>& beside = {});
  // addFileInner with the earlier version resolved from opts.Update ("update
  // ref: " and why when it cannot be).
  base::Result<AddResult> AddFileFull(const std::string& path, const AddOpts& opts);
  // Renames the file with one file_add; nothing for the same name, "unknown
  // file <hash>" for a hash with no record.
  base::Result<void> RenameFile(std::string_view hash, std::string_view name);
  // Marks the files deleted with one txn; an empty list appends nothing.
  base::Result<void> TombstoneFiles(std::span<const std::string> hashes);


  // Writes each entry's manifest as a blob and records every changed entry in
  // one txn, so all become heads or none; one TableResult per entry. An
  // unchanged manifest records nothing; a guarded entry whose head is not its
  // Base fails the call with kind ErrStaleBase; "nothing to commit — no table
  // changed" for no entries.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);

 private:
  friend class Repo;
  explicit FileWriter(Repo& repo) : repo_(repo) {}

  // Records the imported file f under use in one txn, as addFileInner does.
  base::Result<AddedFile> recordAdd(const ImportedFile& f, const std::string& use, std::string_view prev,
                                    std::span<const std::string> tags,
                                    const std::map<std::string, std::string>& meta);

  // Moves the whole, synced t, whose bytes h describes, to its blob unless one
  // is there (a copy where no rename can be done); t is gone afterwards
  // either way.
  base::Result<ImportedFile> placeImport(ImportTemp& t, const merkle::FileHashes& h, std::string_view name);

  // One entry of a commit whose manifest lies in tmp: checks the guard, stores
  // the blob and appends its txn elements to elems.
  base::Result<TableResult> commitEntry(const TableEntry& e, const std::string& tmp,
                                        nlohmann::json& elems,
                                        std::chrono::steady_clock::duration& import_time);

  Repo& repo_;
};

}  // namespace kestrune::repo
