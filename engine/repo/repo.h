#pragma once
// One node's library on disk. The library folder holds the store folder
// ".lirso": the node's identity and settings in "config.json" (mode 0600, it
// holds the node's private seed and the library key), the catalogue
// "db.sqlite" and the blob folder "blobs". Other parts of the engine keep
// further state files beside them.
//
// A Repo is the handle every engine component holds. Each part of the store
// adds its member functions in a source file of its own beside repo.cpp.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/config.h"
#include "engine/repo/write_lock.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

inline constexpr std::string_view kStoreDir = ".lirso";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kBlobsDir = "blobs";

class Repo;

// Creates a store in the library folder dir (made with mode 0700 when it does
// not exist) with a fresh Ed25519 identity, then opens it. Fails with
// "repository already exists at <store folder>" when dir already has one.
base::Result<std::unique_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                         const std::string& node_name);

// Opens the store of the library that contains dir, looking in dir and then in
// each parent; "not inside a lirso repository" when there is none.
base::Result<std::unique_ptr<Repo>> Open(const std::string& dir);

// Opens the store folder root itself (the ".lirso" folder).
base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root);

class Repo {
 public:
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  std::string Root;              // the store folder, ".lirso" itself
  repo::Config Config;           // as read at open
  std::unique_ptr<util::Database> DB;  // the catalogue

  // The string value of a top-level key of "config.json"; empty when the key
  // is absent or its value is not a JSON string.
  std::string rawString(std::string_view key) const;
  // The library key; a node holds it when this is not empty.
  std::string EncryptionKey() const;
  // Earlier library keys; empty when absent or not a list of strings.
  std::vector<std::string> EncryptionKeyHistory() const;

  // Sets key to value (encoded as JSON) and rewrites "config.json" whole,
  // keeping every other key as it was. The file is replaced by a rename, so a
  // crash leaves the old file or the new one, and it keeps mode 0600.
  base::Result<void> saveConfigField(std::string_view key, const nlohmann::json& value);

  // The path of a blob's file: "blobs", the hash's first two digits, the rest.
  // Fails unless hash is 64 lower-case hex digits, so no other text becomes a path.
  base::Result<std::string> BlobPath(std::string_view hash) const;

  // Registers fn to run when the store closes.
  void OnClose(std::function<void()> fn);
  // Runs the close hooks in the order they were registered, then closes the
  // catalogue and gives its result. Must run after every task using the handle
  // has stopped; a second call does nothing.
  base::Result<void> Close();

  // The catalogue write lock: the caller holds it until its transaction has
  // committed or rolled back. Local writers (appending this node's operations)
  // take it high, background writers (ingests, inventories, snapshots) low.
  std::unique_lock<std::mutex> lockWriteHigh() { return write_.LockHigh(); }
  std::unique_lock<std::mutex> lockWriteLow() { return write_.LockLow(); }

 private:
  friend base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root);
  Repo(std::string root, repo::Config config, std::unique_ptr<util::Database> db);

  std::string configPath() const;

  WriteLock write_;
  std::mutex closeMu_;  // guards closeHooks and closed_
  std::vector<std::function<void()>> closeHooks;
  bool closed_ = false;
};

}  // namespace kestrune::repo
