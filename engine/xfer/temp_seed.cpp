/*
 * Seeds a few chosen blobs from a server of its own for as long as a TempSeeder lives. SeedableOf
 * prepares each blob, Start maps their wire infohashes to them and runs the server on a thread,
 * and the destructor shuts it down. The store passed to Start is used on each request, so it must
 * outlive the seeder.
 */
#include "engine/xfer/temp_seed.h"

#include <algorithm>
#include <map>

#include "base/net/net.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace {

constexpr auto kShutdownBudget = std::chrono::seconds(20);

}  // namespace

base::Result<Seedable> SeedableOf(repo::Repo& r, std::string_view hash) {
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return std::unexpected(f.error());
  // The hash becomes a blob path: only 64 lower-case hex digits may.
  if (auto p = r.BlobPath(hash); !p) return std::unexpected(p.error());
  auto root = util::FromHex(hash);
  if (!root) return base::Errorf("decode hash {}: not hexadecimal", hash);
  auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, *root);
  if (!ih) return std::unexpected(ih.error());
  return Seedable{.fh = std::move(*f), .ih = std::move(*ih), .key = std::string(hash)};
}

// Loopback always passes. A remote that does not split into host and port is compared whole.
std::function<bool(const std::string& remote)> SeedOnlyTo(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](const std::string& remote) {
    auto hp = base::net::SplitHostPort(remote);
    const std::string from = hp ? hp->Host : remote;
    if (from == "127.0.0.1" || from == "::1") return true;
    return std::find(hosts.begin(), hosts.end(), from) != hosts.end();
  };
}

base::Result<std::unique_ptr<TempSeeder>> TempSeeder::Start(repo::Repo& r, const std::string& library,
                                                            const sync::Identity& id, std::vector<Seedable> blobs,
                                                            std::vector<std::string> hosts) {
  // Keyed by the cut infohash, which is what a peer sends. On a duplicate, emplace keeps the first
  // blob.
  std::map<std::string, Seedable, std::less<>> byWire;
  for (Seedable& s : blobs) {
    std::string wire = s.ih.substr(0, kWireInfohash);
    byWire.emplace(std::move(wire), std::move(s));
  }
  std::unique_ptr<TempSeeder> t(new TempSeeder(r));
  sync::ServerHooks hooks;
  hooks.ResolveFile = [&r, byWire = std::move(byWire)](std::string_view asked) -> std::optional<sync::SeedFile> {
    auto it = byWire.find(asked);
    if (it == byWire.end()) return std::nullopt;
    const repo::FileRec& f = it->second.fh;
    return SeedFile(f.Name, r.BlobPathEnsured(it->second.key), f.Length, f.PieceLength, it->second.key);
  };
  // Whoever learns an infohash could fetch its blob: only the peers asked to
  // pull, and this machine, may.
  hooks.SeedAllowed = SeedOnlyTo(std::move(hosts));
  sync::ServerOptions opts;
  opts.Library = library;
  opts.Identity = id;
  // The server points into t, which therefore lives on the heap and stays put when its owner is
  // moved.
  t->srv_ = std::make_unique<sync::Server>(&t->replica_, std::move(opts), std::move(hooks));
  if (auto ok = t->srv_->Listen(); !ok) return base::Errorf("temp seed failed to listen");
  t->serve_ = std::jthread([srv = t->srv_.get()] { (void)srv->Serve(); });
  return t;
}

TempSeeder::~TempSeeder() {
  if (!srv_) return;
  (void)srv_->Shutdown(std::chrono::steady_clock::now() + kShutdownBudget);
  // If Listen failed, there is no thread to join.
  if (serve_.joinable()) serve_.join();
}

}  // namespace kestrune::xfer
