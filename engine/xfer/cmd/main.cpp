// kestrune-xfer: seeds the blobs of a store's manifest on a port of their
// own (to loopback and the store's known peers, or, given HOSTS, to
// loopback and those comma-separated hosts only), or fetches one multi-piece blob from several holders into its partial
// file, exiting 0 only when every piece verified against the root file.
//
//   kestrune-xfer seed PORT MANIFEST [HOSTS]
//   kestrune-xfer fetch HOSTS PORT IH40 PL LEN STREAMS 131072 PARTPATH ROOTSPATH

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "base/net/net.h"
#include "engine/merkle/merkle.h"
#include "engine/peersync/seedhooks.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "engine/xfer/fetch_internal.h"
#include "engine/xfer/sidecar.h"
#include "engine/xfer/swarm_internal.h"
#include "engine/xfer/temp_seed.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves as the connect timeout, the deadline for the handshake, and the limit handed to each
// piece fetch.
constexpr auto kFetchIdle = 60s;
constexpr int kMaxStreams = 64;

void say(std::string_view line) { fmt::print(stderr, "kestrune-xfer: {}\n", line); }

// Returns 2 as the exit code for bad arguments, while a run that fails returns 1.
int usage() {
  say("usage: kestrune-xfer seed PORT MANIFEST [HOSTS] | fetch HOSTS PORT IH40 PL LEN STREAMS 131072 PARTPATH ROOTSPATH");
  return 2;
}

// The manifest's blobs by wire infohash. A line counts only when its path is
// the store's own path of a blob it records with exactly that infohash, so a
// manifest can name nothing outside the blob folder.
base::Result<std::map<std::string, sync::SeedFile>> seedable(repo::Repo& r, const std::string& manifest) {
  // An unreadable manifest fails the whole call, whereas a line that does not check out below is
  // reported and skipped.
  auto entries = ReadManifest(manifest);
  if (!entries) return std::unexpected(entries.error());
  std::map<std::string, sync::SeedFile> out;
  for (const ManifestEntry& e : *entries) {
    const std::filesystem::path p(e.Path);
    // A blob's hash is split between its folder and its file name, so a path ending in ab/cdef
    // gives abcdef.
    const std::string hash = p.parent_path().filename().string() + p.filename().string();
    auto blob = r.BlobPath(hash);
    auto f = r.Catalog().FileRecord(hash);
    if (!blob || *blob != e.Path || !f || f->Length != e.Length || f->PieceLength != e.PieceLength) {
      say(fmt::format("skipping manifest path {}", e.Path));
      continue;
    }
    // The infohash is computed again from the catalog's record and cut to the kWireInfohash bytes
    // a handshake carries, so the manifest's value is compared but not relied on.
    auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, mustHex(hash));
    if (!ih || ih->substr(0, kWireInfohash) != e.Infohash) {
      say(fmt::format("skipping manifest path {}: infohash differs", e.Path));
      continue;
    }
    // emplace keeps the first entry if two lines carry the same infohash.
    out.emplace(e.Infohash, SeedFile(f->Name, e.Path, f->Length, f->PieceLength, hash));
  }
  return out;
}

// Runs until Serve returns. The checks go from cheap to costly: port, store folder, manifest, and
// only then the listening socket.
int seed(std::string_view port_arg, const std::string& manifest, const std::optional<std::string_view>& only) {
  auto port = parseInt(port_arg);
  if (!port || *port < 1 || *port > 65535) return usage();
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(std::filesystem::path(manifest).parent_path(), ec);
  auto r = repo::Open(folder.string());
  if (!r) {
    say(r.error().Text());
    return 1;
  }
  // The manifest must lie directly in the store's root. Both sides are made canonical, so a
  // symlink or a .. in the argument does not make equal folders differ.
  if (std::filesystem::weakly_canonical((*r)->Root(), ec) != folder) {
    say(fmt::format("manifest {} is not in a store folder", manifest));
    return 1;
  }
  auto files = seedable(**r, manifest);
  if (!files) {
    say(files.error().Text());
    return 1;
  }
  // Declared before the hooks and the server because ResolveFile holds a reference to it, so it
  // must be destroyed after them. Being const, it can be looked up from several threads at once.
  const std::map<std::string, sync::SeedFile> by_ih = std::move(*files);

  sync::ServerHooks hooks;
  // An empty HOSTS still counts as given: it yields an empty list, not the store's known peers.
  if (only) {
    std::vector<std::string> hosts;
    for (const auto part : std::views::split(*only, ',')) {
      if (!part.empty()) hosts.emplace_back(part.begin(), part.end());
    }
    hooks.SeedAllowed = SeedOnlyTo(std::move(hosts));
  } else {
    // Seeded as the node seeds: loopback and the hosts of the store's known peers.
    hooks.SeedAllowed = peersync::SeedAllowed(**r);
  }
  hooks.ResolveFile = [&by_ih](std::string_view ih) -> std::optional<sync::SeedFile> {
    auto it = by_ih.find(std::string(ih));
    if (it == by_ih.end()) return std::nullopt;
    return it->second;
  };
  sync::ServerOptions opts;
  opts.Port = static_cast<int>(*port);
  opts.Log = base::StderrLog().WithPrefix("kestrune-xfer: ");
  sync::Server srv(nullptr, std::move(opts), std::move(hooks));
  if (auto ok = srv.Listen(); !ok) {
    say(ok.error().Text());
    return 1;
  }
  // Printed after Listen has succeeded, with the port the server itself reports.
  say(fmt::format("seeding {} blob(s) on port {}", by_ih.size(), srv.Port()));
  if (auto ok = srv.Serve(); !ok) {
    say(ok.error().Text());
    return 1;
  }
  return 0;
}

// One fetch: the pieces still missing, shared by the streams.
class fetchJob {
 public:
  // missing.size() is read before missing is moved from, because left_ is declared ahead of queue_
  // and members are initialised in declaration order. Swapping the two fields would break the
  // count.
  fetchJob(std::string infohash, std::int64_t piece_length, std::int64_t length, std::string layer, int fd,
           std::vector<std::int64_t> missing)
      : infohash_(std::move(infohash)), pieceLength_(piece_length), length_(length), layer_(std::move(layer)),
        fd_(fd), left_(static_cast<std::int64_t>(missing.size())), queue_(std::move(missing)) {}

  void stream(const Endpoint& e);
  bool complete() const { return left_.load() == 0; }

 private:
  bool verifyAndWrite(std::int64_t piece, std::string_view data, const Endpoint& e);

  const std::string infohash_;
  const std::int64_t pieceLength_, length_;
  // One 32-byte hash per piece, in piece order.
  const std::string layer_;
  // Borrowed: the caller keeps it open until every stream has ended.
  const int fd_;
  // Pieces not yet written to the file. It drops only after a successful write, so zero means that
  // all of them are in place.
  std::atomic<std::int64_t> left_;
  // Set when a piece fails verification or cannot be written, and seen by every stream, so one
  // such failure stops the whole job.
  std::atomic<bool> abandoned_{false};
  detail::pieceQueue queue_;
};

// The body of one thread: connects to e, then takes pieces from the shared queue until none is
// handed out, the connection fails or the job is abandoned. A failed connection ends only this
// stream.
void fetchJob::stream(const Endpoint& e) {
  auto c = detail::connect(e, kFetchIdle, true, e.String());
  if (!c) {
    say(fmt::format("{}: {}", e.String(), c.error().Text()));
    return;
  }
  std::unique_ptr<base::net::Conn> conn = std::move(*c);
  conn->SetDeadline(Clock::now() + kFetchIdle);
  wire::Conn w(*conn);
  if (auto hs = w.Handshake(infohash_, wire::FetcherPeerID()); !hs) {
    say(fmt::format("{}: handshake: {}", e.String(), hs.error().Text()));
    return;
  }
  if (!w.WriteMessage(wire::kInterested, "")) return;
  // One piece-sized buffer is reused for the whole connection, so memory grows with the streams
  // and not with the file.
  std::string buf(static_cast<std::size_t>(pieceLength_), '\0');
  // Kept outside the loop because being unchoked belongs to the connection and outlasts a single
  // piece.
  bool unchoked = false;
  while (!abandoned_.load()) {
    auto piece = queue_.next();
    if (!piece) break;
    // The last piece may be shorter: with length 300000 and pieces of 131072, piece 2 has 300000 -
    // 262144 = 37856 bytes.
    const std::int64_t size = std::min(pieceLength_, length_ - *piece * pieceLength_);
    if (auto got = detail::fetchOnePiece(w, *conn, *piece, size, buf, unchoked, kFetchIdle, abandoned_); !got) {
      // Without this the piece would be lost to the other streams and the fetch could not
      // complete.
      queue_.giveBack(*piece);
      say(fmt::format("{}: piece {}: {}", e.String(), *piece, got.error().Text()));
      break;
    }
    if (!verifyAndWrite(*piece, std::string_view(buf.data(), static_cast<std::size_t>(size)), e)) break;
  }
  (void)conn->Close();
}

bool fetchJob::verifyAndWrite(std::int64_t piece, std::string_view data, const Endpoint& e) {
  // The full piece length is passed even for a short last piece, just as missingPieces does, so
  // both compute the same hash for the same bytes.
  const merkle::Hash root = merkle::PieceRootOf(data, pieceLength_);
  if (std::memcmp(root.data(), layer_.data() + piece * 32, 32) != 0) {
    say(fmt::format("piece {} from {} failed verification", piece, e.String()));
    abandoned_.store(true);
    return false;
  }
  // A piece the queue does not accept as newly completed is neither written nor counted, but the
  // stream carries on.
  if (!queue_.complete(piece)) return true;
  // Positional writes let all streams share one descriptor without a lock, as each piece has its
  // own range.
  if (!base::PwriteAll(fd_, data, static_cast<off_t>(piece * pieceLength_))) {
    say(fmt::format("write partial file: {}", std::strerror(errno)));
    abandoned_.store(true);
    return false;
  }
  --left_;
  return true;
}

// The pieces of the partial file that do not yet match their layer hash.
std::vector<std::int64_t> missingPieces(int fd, std::int64_t pieces, std::int64_t piece_length, std::int64_t length,
                                        std::string_view layer) {
  std::vector<std::int64_t> missing;
  std::string buf(static_cast<std::size_t>(piece_length), '\0');
  for (std::int64_t i = 0; i < pieces; ++i) {
    const std::int64_t size = std::min(piece_length, length - i * piece_length);
    // A short or failed read counts as missing, and the size is tested before the hash so that
    // bytes left from the previous piece are not judged. A newly created file therefore lists
    // every piece.
    const ssize_t n = base::PreadSome(fd, buf.data(), static_cast<std::size_t>(size), static_cast<off_t>(i * piece_length));
    const bool held =
        n == size && std::memcmp(merkle::PieceRootOf(std::string_view(buf.data(), static_cast<std::size_t>(size)),
                                                     piece_length)
                                     .data(),
                                 layer.data() + i * 32, 32) == 0;
    if (!held) missing.push_back(i);
  }
  return missing;
}

// Expects exactly nine arguments, HOSTS to ROOTSPATH, which main has counted.
int fetch(char** a) {
  std::vector<Endpoint> from;
  const std::string hosts = a[0];
  // Empty parts are dropped: "a,,b" gives a, then nothing at position 2, then b, and the loop ends
  // at position 5.
  for (std::size_t at = 0; at <= hosts.size();) {
    const std::size_t comma = std::min(hosts.find(',', at), hosts.size());
    if (comma > at) from.push_back({.Host = hosts.substr(at, comma - at)});
    at = comma + 1;
  }
  auto port = parseInt(a[1]);
  auto ih = util::FromHex(a[2]);
  auto piece_length = parseInt(a[3]), length = parseInt(a[4]), streams = parseInt(a[5]), block = parseInt(a[6]);
  const std::string part = a[7], roots_path = a[8];
  // The piece length is checked before anything divides by it. An argument that does not parse is
  // refused too, BLOCK included, since an empty optional differs from any value.
  if (from.empty() || !port || *port < 1 || *port > 65535 || std::string_view(a[2]).size() != 2 * kWireInfohash ||
      !ih || !piece_length || !merkle::CheckTransferPieceLength(*piece_length) || !length || *length <= 0 ||
      !streams || *streams < 1 || *streams > kMaxStreams || block != kSidecarBlock) {
    return usage();
  }
  for (Endpoint& e : from) e.Port = static_cast<int>(*port);
  // Rounds up: 300000 bytes in pieces of 131072 make 3 pieces, whose root file must be 96 bytes.
  const std::int64_t pieces = (*length + *piece_length - 1) / *piece_length;
  auto layer = base::ReadFile(roots_path);
  if (!layer || static_cast<std::int64_t>(layer->size()) != pieces * 32) {
    say(fmt::format("root file {} does not hold {} piece hashes", roots_path, pieces));
    return 1;
  }
  // Opened without O_TRUNC, so verified pieces from an earlier run are found again and not fetched
  // twice.
  base::Fd fd(base::OpenFd(part, O_RDWR | O_CREAT, 0644));
  if (fd.get() < 0) {
    say(fmt::format("open {}: {}", part, std::strerror(errno)));
    return 1;
  }
  std::vector<std::int64_t> missing = missingPieces(fd.get(), pieces, *piece_length, *length, *layer);
  // No more streams than missing pieces; with none missing no connection is made. It must be
  // worked out before missing is moved into the job.
  const int n = static_cast<int>(std::min<std::int64_t>(*streams, static_cast<std::int64_t>(missing.size())));
  fetchJob job(*ih, *piece_length, *length, *layer, fd.get(), std::move(missing));
  {
    // Leaving this block joins all the threads, so the result below is final and nothing they
    // refer to is gone too early.
    std::vector<std::jthread> tasks;
    // Hosts are taken in turn: 5 streams over 2 hosts give 3 and 2. The endpoint is bound when the
    // lambda is made, so the thread does not depend on the changing k.
    for (int k = 0; k < n; ++k) tasks.emplace_back([&job, &e = from[k % from.size()]] { job.stream(e); });
  }
  if (!job.complete()) {
    say("fetch incomplete; verified pieces kept");
    return 1;
  }
  // Cuts off anything beyond the blob's length, then syncs, so exit code 0 also means that the
  // data was flushed.
  if (::ftruncate(fd.get(), static_cast<off_t>(*length)) != 0 || base::SyncFd(fd.get()) != 0) {
    say(fmt::format("finish {}: {}", part, std::strerror(errno)));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kestrune::xfer

int main(int argc, char** argv) {
#ifndef _WIN32  // Windows has no SIGPIPE: a write to a closed socket fails.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && (argc == 4 || argc == 5)) {
    return kestrune::xfer::seed(argv[2], argv[3], argc == 5 ? std::optional<std::string_view>(argv[4]) : std::nullopt);
  }
  // Skips the program name and the mode, so a[0] is HOSTS.
  if (mode == "fetch" && argc == 11) return kestrune::xfer::fetch(argv + 2);
  return kestrune::xfer::usage();
}
