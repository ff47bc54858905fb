#include "engine/lake/scatter/serve.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/temp_path.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/tables/views_internal.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

using served = std::expected<sync::PartialResult, sync::QueryError>;

served refuse(std::string msg) { return std::unexpected(sync::QueryError{.Msg = std::move(msg)}); }

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

bool encryptedMarker(const nlohmann::json& marker) { return !marker.is_null() && marker != false; }

// The private folders of served partials. A partial runs in a fresh one;
// once its file is streamed the server deletes the file, and a later
// partial removes the empty folder, but never the folder of a partial that
// still runs (empty until its file is written).
class servingFolders {
 public:
  base::Result<base::TempPath> Make(const fs::path& root) {
    std::lock_guard lk(mu_);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      std::error_code each;
      if (!running_.contains(e.path().string()) && e.is_directory(each) && fs::is_empty(e.path(), each)) {
        fs::remove(e.path(), each);
      }
    }
    auto folder = base::TempPath::MakeDir("partial-", root.string());
    if (folder) running_.insert(folder->Path());
    return folder;
  }
  void Done(const std::string& path) {
    std::lock_guard lk(mu_);
    running_.erase(path);
  }

 private:
  std::mutex mu_;  // guards running_
  std::set<std::string> running_;
};

// The views as this node runs them, or why they are refused.
base::Result<std::vector<sync::ViewSpec>> servedViews(repo::Repo& r, const std::vector<sync::ViewSpec>& asked,
                                                      const std::string& proven) {
  auto peers = r.Peers().KnownPeers(0);
  if (!peers) return std::unexpected(peers.error());
  auto tables = localTables(r, false);
  if (!tables) return std::unexpected(tables.error());
  std::vector<sync::ViewSpec> out = asked;
  for (sync::ViewSpec& v : out) {
    // Paths name files to read: only blobs of this store are served.
    if (!v.Paths.empty()) return base::Errorf("view {}: members are named by hash, never by path", base::Quote(v.View));
    v.View = ViewNameOf(v.View);
    v.Key.clear();
    for (const auto& [hash, source] : v.From) {
      const std::string host = partialSource(source).first;
      const bool known =
          std::any_of(peers->begin(), peers->end(), [&](const repo::PeerInfo& p) { return p.Host == host; });
      if (!known) {
        return base::Errorf("view {}: member {}… is to come from {}, which is no known peer", base::Quote(v.View),
                            cut10(hash), base::Quote(source));
      }
    }
    for (const Table& t : *tables) {
      if (ViewNameOf(t.Name) != v.View || !encryptedMarker(t.Manifest.Encrypted)) continue;
      // Decrypted rows go back only to a node whose id the secure wire proved.
      if (proven.empty()) {
        return base::Errorf("encrypted table {} is served only over the secure wire", base::Quote(t.Name));
      }
      // A proven id is only a key pair: the rows go to a node of this library.
      if (std::none_of(peers->begin(), peers->end(), [&](const repo::PeerInfo& p) { return p.NodeID == proven; })) {
        return base::Errorf("encrypted table {} is served only to a known peer, which {}… is not", base::Quote(t.Name),
                            cut10(proven));
      }
      auto key = ResolveDataKeyMarker(r, t.Manifest.Encrypted, t.Name);
      if (!key) return std::unexpected(key.error());
      v.Key = *key;
      break;
    }
  }
  return out;
}

}  // namespace

void ServePartials(repo::Repo& r, sync::ServerHooks& hooks, base::Logf log) {
  auto folders = std::make_shared<servingFolders>();
  hooks.OnQuery = [&r, log, folders](const std::string& sql, const std::vector<sync::ViewSpec>& views, int threads,
                                     const std::string& proven) -> served {
    auto own = servedViews(r, views, proven);
    if (!own) {
      log("sql partial refused: {}", own.error().Text());
      return refuse(own.error().Text());
    }
    const fs::path root = fs::path(r.Root()) / "tmp" / "serving";
    if (auto made = base::MkdirAll(root.string(), 0700); !made) return refuse(made.error().Text());
    auto folder = folders->Make(root);
    if (!folder) return refuse(folder.error().Text());
    const std::string out = folder->Join("partial.parquet");
    auto ran = RunPartialToFile(r, *own, sql, out, true, threads);
    folders->Done(folder->Path());
    if (!ran) return refuse(ran.error().Text());
    // The server deletes the file once streamed, a later partial the folder.
    folder->Release();
    return sync::PartialResult{.Path = out, .InRows = ran->inRows};
  };
  hooks.OnEstimate = [&r](const std::string& shape, std::int64_t n, std::int64_t budget_ms) {
    const selfOffer offer = EstimateOffer(r.Root(), shape, n, budget_ms);
    return sync::Estimate{.Take = offer.members, .Seconds = offer.secs};
  };
  hooks.OnPull = [&r, log](const std::string& hash, const std::string& host, int port,
                           const std::string& proven) -> base::Result<void> {
    if (!util::IsHash(hash)) return base::Errorf("pull: {} is no blob hash", base::Quote(hash));
    if (proven.empty()) return base::Errorf("pull refused: the pusher proved no node id on the secure wire");
    auto peers = r.Peers().KnownPeers(0);
    if (!peers) return std::unexpected(peers.error());
    auto peer = std::find_if(peers->begin(), peers->end(), [&](const repo::PeerInfo& p) { return p.NodeID == proven; });
    if (peer == peers->end()) return base::Errorf("pull refused: {}… is no known peer", cut10(proven));
    if (r.HasBlobLocal(hash)) return base::Ok();
    const PeerOps ops = peerOps(r);
    // The peer's own server speaks the secure wire; a seeder of its own at
    // another port may not.
    std::optional<xfer::SecCfg> sec;
    if (port == peer->Port) sec = ops.SecFor(r, *peer);
    if (auto got = ops.FetchBlob(r, hash, {xfer::Endpoint{.Host = host, .Port = port, .Sec = sec}}, QueryTimeout());
        !got) {
      log("pull of {}… from {}:{} failed: {}", cut10(hash), host, port, got.error().Text());
      return got;
    }
    if (!r.HasBlobLocal(hash)) return base::Errorf("pull: {}… did not arrive", cut10(hash));
    return base::Ok();
  };
}

}  // namespace kestrune::lake
