#include "engine/xfer/push_blob.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/net/net.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/push.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPortChecks = 50;
constexpr auto kPortCheckGap = 20ms;
constexpr auto kPushTimeout = 120s;
constexpr auto kShutdownBudget = 20s;

bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

}  // namespace

base::Result<void> PushBlobWith(repo::Repo& r, const std::string& library, const sync::Identity& id,
                                std::string_view hash, const std::string& host, int port,
                                const std::function<void(std::int64_t sent, std::int64_t total)>& progress) {
  auto f = r.FileRecord(hash);
  if (!f) return std::unexpected(f.error());
  // The hash becomes a blob path below: only 64 lower-case hex digits may.
  if (auto p = r.BlobPath(hash); !p) return std::unexpected(p.error());
  auto root = util::FromHex(hash);
  if (!root) return base::Errorf("decode hash {}: not hexadecimal", hash);
  auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, *root);
  if (!ih) return std::unexpected(ih.error());
  const std::string wire_ih = ih->substr(0, kWireInfohash);
  const std::string blob_hash(hash);

  repo::Peer replica(r);
  sync::ServerHooks hooks;
  hooks.ResolveFile = [&](std::string_view asked) -> std::optional<sync::SeedFile> {
    if (asked != wire_ih) return std::nullopt;
    return SeedFile(f->Name, r.BlobPathEnsured(blob_hash), f->Length, f->PieceLength, blob_hash);
  };
  // Whoever learns the infohash could fetch the blob: only the peer asked to
  // pull it, and this machine, may.
  hooks.SeedAllowed = [host](const std::string& remote) {
    auto hp = base::net::SplitHostPort(remote);
    const std::string from = hp ? hp->Host : remote;
    return loopback(from) || from == host;
  };
  sync::ServerOptions opts;
  opts.Library = library;
  opts.Identity = id;
  sync::Server srv(&replica, std::move(opts), std::move(hooks));

  // Listening happens under startMu, so a shutdown never runs before a
  // listen it would miss.
  std::mutex startMu;
  bool stopping = false;
  std::atomic<int> bound{0};  // the port once listening, -1 when listening failed
  std::jthread serve([&] {
    {
      std::lock_guard lock(startMu);
      if (stopping) return;
      if (!srv.Listen()) {
        bound.store(-1);
        return;
      }
      bound.store(srv.Port());
    }
    (void)srv.Serve();
  });
  struct shutdown {
    std::function<void()> run;
    ~shutdown() { run(); }
  } close_on_return{[&] {
    {
      std::lock_guard lock(startMu);
      stopping = true;
    }
    (void)srv.Shutdown(Clock::now() + kShutdownBudget);
    serve.join();
  }};

  int temp_port = 0;
  for (int i = 0; i < kPortChecks && temp_port == 0; ++i) {
    temp_port = bound.load();
    if (temp_port == 0) std::this_thread::sleep_for(kPortCheckGap);
  }
  if (temp_port <= 0) return base::Errorf("temp seed failed to listen");

  return sync::PushWith(host, port, library, id, replica,
                        {.Hash = blob_hash,
                         .Port = temp_port,
                         .Sec = std::nullopt,
                         .Timeout = kPushTimeout,
                         .Inline = sync::InlineSource{.Path = r.BlobPathEnsured(blob_hash), .Progress = progress}});
}

}  // namespace kestrune::xfer
