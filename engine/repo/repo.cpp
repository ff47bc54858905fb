/*
 * Creates a store, finds one from any folder inside its library, opens it and closes it. Init
 * writes a new identity into config.json and ends in Open, which walks up the parents to the
 * nearest folder with that file and hands it to openRoot. There the config is read, the catalogue
 * opened and, when the recorded apply version differs, the log replayed. Later config changes go
 * through saveConfigField, and Close runs the registered hooks before the database closes.
 */
#include "engine/repo/repo.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/os_file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/keys/keys.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/db.h"
#include "engine/repo/import_internal.h"
#include "engine/repo/repo_internal.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Adds a slash only when a does not end in one: "/lib" and "/lib/" both give "/lib/blobs". An
// empty a gives "/blobs", an absolute path.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Puts a new file at path with all of data, or fails when path exists: the
// text goes to a temporary file first and is linked into place, so two stores
// made at once in one folder never replace each other's identity and a crash
// never leaves a partial file.
base::Result<void> CreateNewFile(const std::string& path, std::string_view data, mode_t mode,
                                 bool& existed) {
  existed = false;
  auto rnd = keys::RandomBytes(6);
  if (!rnd) return std::unexpected(rnd.error());
  // Six random bytes make 12 hex digits, so two creators write different temporary files; being
  // beside path, the file can be linked or renamed within one file system.
  const std::string tmp = path + "." + util::ToHex(*rnd) + ".tmp";
  // WriteFileAtomic syncs tmp + ".tmp" into place under the name tmp.
  if (auto r = base::WriteFileAtomic(tmp, data, mode); !r) return r;
  // Linking fails with EEXIST when path is there, where a rename would silently replace it.
  if (base::HardLink(tmp, path) == 0) {
    base::RemoveFile(tmp);
    return base::Ok();
  }
  // Saved at once, since the unlink below may overwrite errno.
  const int err = errno;
  if (err == EEXIST) {
    ::unlink(tmp.c_str());
    // Losing the race is reported as success with existed set, so a caller must check both.
    existed = true;
    return base::Ok();
  }
  // A file system without hard links: the existence check before is all there is.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rerr = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", tmp, std::strerror(rerr));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                         const std::string& node_name, Options opts) {
  const std::string root = Join(dir, kStoreDir);
  const std::string config_path = Join(root, kConfigFile);
  if (base::FileExists(config_path)) return base::Errorf("repository already exists at {}", root);

  if (!base::FileExists(dir)) {
    if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  }
  if (auto r = base::MkdirAll(Join(root, kBlobsDir), 0755); !r) return std::unexpected(r.error());

  // The identity is made before config.json is written, and that file comes last: a failure up to
  // there leaves folders that do not count as a store, so Init can be run again.
  auto seed = keys::RandomBytes(keys::kSeedSize);
  if (!seed) return std::unexpected(seed.error());
  auto pair = keys::KeypairFromSeed(*seed);
  if (!pair) return std::unexpected(pair.error());

  // The replay at open is for stores built by older apply rules; a new one has none.
  std::map<std::string, std::string, std::less<>> raw{
      {"appliedOpsVersion", std::to_string(kAppliedOpsVersion)},
      {"library", base::GoJSONString(library)},
      {"nodeId", base::GoJSONString(keys::Fingerprint(pair->PublicKey))},
      {"nodeName", base::GoJSONString(node_name)},
      {"privateKey", base::GoJSONString(util::ToHex(pair->PrivateKey))},
      {"publicKey", base::GoJSONString(util::ToHex(pair->PublicKey))},
  };
  bool existed = false;
  if (auto r = CreateNewFile(config_path, EncodeConfig(raw), 0600, existed); !r) {
    return std::unexpected(r.error());
  }
  // Two calls can both pass the check at the top; the one that loses the link ends here, and its
  // new identity is dropped.
  if (existed) return base::Errorf("repository already exists at {}", root);
  return Open(dir, std::move(opts));
}

base::Result<std::unique_ptr<Repo>> Open(const std::string& dir, Options opts) {
  std::error_code ec;
  fs::path p = fs::absolute(base::FsPath(dir), ec);
  if (ec) return base::Errorf("abs {}: {}", dir, ec.message());
  p = p.lexically_normal();
  // "/lib/" has an empty last part and becomes "/lib"; without this the first step up would search
  // the same folder twice.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  for (;;) {
    const std::string root = Join(base::Utf8Path(p), kStoreDir);
    if (base::FileExists(Join(root, kConfigFile))) return openRoot(root, std::move(opts));
    fs::path parent = p.parent_path();
    // Only the top of the file system is its own parent, so this ends the walk.
    if (parent == p) return base::Errorf("not inside a lirso repository");
    p = std::move(parent);
  }
}

base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root, Options opts) {
  auto text = base::ReadFile(Join(root, kConfigFile));
  if (!text) return std::unexpected(text.error());
  auto config = ParseConfig(*text);
  if (!config) return std::unexpected(config.error());
  auto db = openDB(root);
  if (!db) return std::unexpected(db.error());
  RemoveStrayImports(Join(root, kBlobsDir));
  std::unique_ptr<Repo> r(new Repo(root, std::move(*config), std::move(*db), std::move(opts)));
  // Derived tables built by older apply rules are rebuilt from the log. On a
  // failure the handle goes, closing the database.
  if (r->config_.AppliedOpsVersion != kAppliedOpsVersion) {
    if (auto rep = r->ReplayOps(); !rep) return std::unexpected(rep.error());
    // Recorded only after the replay succeeded, so a failure or crash before this makes the next
    // open replay again.
    if (auto s = r->saveConfigField("appliedOpsVersion", kAppliedOpsVersion); !s) {
      return std::unexpected(s.error());
    }
    // saveConfigField changes only the raw values, so the parsed field is set by hand.
    r->config_.AppliedOpsVersion = kAppliedOpsVersion;
  }
  return r;
}

// Members are built in the order of their declaration, closeMu_ and closeHooks_ after the facets,
// so a facet's constructor cannot register a close hook.
Repo::Repo(std::string root, repo::Config config, std::unique_ptr<util::Database> db, Options opts)
    : root_(std::move(root)),
      config_(std::move(config)),
      db_(std::move(db)),
      log_(std::move(opts.Log)),
      txnBatch_(TxnBatchOn()),
      catalog_(*this),
      files_(*this),
      peers_(*this),
      queryLog_(*this),
      roots_(*this),
      tier_(*this),
      snapshots_(*this) {}

// A failure to close the catalogue is lost here; call Close first to see it.
Repo::~Repo() { (void)Close(); }

std::string Repo::configPath() const { return Join(root_, kConfigFile); }

base::Result<std::string> Repo::SpoolDir() const {
  std::string dir = Join(root_, kSpoolDir);
  if (auto r = base::MkdirAll(dir, 0700); !r) return std::unexpected(r.error());
  return dir;
}

std::string Repo::rawString(std::string_view key) const {
  auto it = config_.raw.find(key);
  if (it == config_.raw.end()) return {};
  json v = json::parse(it->second, nullptr, false);
  // Text that does not parse gives a discarded value instead of an exception, and so an empty
  // string.
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Repo::EncryptionKey() const { return rawString("encryptionKey"); }

std::vector<std::string> Repo::EncryptionKeyHistory() const {
  auto it = config_.raw.find("encryptionKeyHistory");
  if (it == config_.raw.end()) return {};
  json v = json::parse(it->second, nullptr, false);
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  for (const json& k : v) {
    // One entry of another type voids the whole list: ["k1", 7] gives no keys, not "k1".
    if (!k.is_string()) return {};
    out.push_back(k.get<std::string>());
  }
  return out;
}

base::Result<void> Repo::saveConfigField(std::string_view key, const nlohmann::json& value) {
  auto encoded = base::GoJSON(value);
  if (!encoded) return std::unexpected(encoded.error());
  // The change is made on a copy, so a failed write leaves memory agreeing with the file.
  auto raw = config_.raw;
  raw.insert_or_assign(std::string(key), std::move(*encoded));
  if (auto r = base::WriteFileAtomic(configPath(), EncodeConfig(raw), 0600); !r) return r;
  config_.raw = std::move(raw);
  return base::Ok();
}

base::Result<std::string> Repo::BlobPath(std::string_view hash) const {
  // Checked before the cuts below, as substr(2) throws on a shorter text.
  if (!util::IsHash(hash)) return base::Errorf("invalid blob hash {}", base::Quote(hash));
  return Join(Join(Join(root_, kBlobsDir), hash.substr(0, 2)), hash.substr(2));
}

bool Repo::OnClose(std::function<void()> fn) {
  std::lock_guard lk(closeMu_);
  // Tested under the lock Close swaps the hooks with, so a hook is either run by Close or refused.
  if (closed_) return false;
  closeHooks_.push_back(std::move(fn));
  return true;
}

base::Result<void> Repo::Close() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(closeMu_);
    if (closed_) return base::Ok();
    closed_ = true;
    hooks.swap(closeHooks_);
  }
  // Run outside the lock, so a hook may call OnClose or Close without deadlock, and before the
  // catalogue closes, so it can still use it.
  for (auto& fn : hooks) fn();
  return db_->Close();
}

}  // namespace kestrune::repo
