/*
 * Sorts roots by their text alone and builds the statements that prepare DuckDB for an object
 * store. The URI test splits the work: a URI is kept as written and gets setup statements, while a
 * local path is cleaned and gets none.
 */
#include "engine/lake/tables/roots_internal.h"

#include "base/env.h"
#include "base/file.h"
#include "base/utf8.h"

namespace kestrune::lake {
namespace {

constexpr std::string_view kAzurePrefixes[] = {"az://", "azure://", "abfss://", "abfs://"};

bool IsAzure(std::string_view root) {
  for (std::string_view p : kAzurePrefixes) {
    if (root.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool IsURI(std::string_view root) {
  const auto at = root.find("://");
  return at != std::string_view::npos && at > 0 && !root.starts_with("file://");
}

bool InsideRoot(std::string_view path, std::string_view root) {
  path = base::TrimRight(path, "/");
  root = base::TrimRight(root, "/");
  // The "/" after the root keeps "/data/xy" out of "/data/x"; a root of "/" is trimmed to nothing,
  // so "/a" still passes.
  return path == root || (path.starts_with(root) && path.substr(root.size()).starts_with('/'));
}

bool ValidStoreRoot(std::string_view root) {
  root = base::TrimSpace(root);
  return !root.empty() && (IsURI(root) || root.starts_with('/'));
}

std::string StoreDatasetRoot(std::string_view root) {
  if (!IsURI(root)) return base::CleanPath(root);
  if (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

std::vector<std::string> storeLoad(std::string_view root) {
  if (!IsURI(root)) return {};
  // A value set here replaces the secret statement, while the extensions still load before it.
  std::string access = base::EnvTrimmed("LIRSO_STORE_INIT");
  if (access.empty()) {
    const std::string_view type = IsAzure(root) ? "azure" : root.starts_with("gs://") ? "gcs" : "s3";
    access = "CREATE SECRET IF NOT EXISTS lirso_store (TYPE " + std::string(type) + ", PROVIDER credential_chain);";
  }
  // The outer pair discards what the setup prints, then restores the output.
  return {".output /dev/null", storeExtStmts(root), std::move(access), ".output"};
}

std::string storeExtStmts(std::string_view root) {
  const std::string ext = IsAzure(root) ? "azure" : "httpfs";
  return "INSTALL " + ext + "; LOAD " + ext + ";";
}

}  // namespace kestrune::lake
