#include "engine/xfer/sidecar.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/temp_path.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch_internal.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace {

// The child's output, written through to ours as it comes.
base::Result<void> toStderr(std::string_view bytes) {
  (void)base::WriteAll(STDERR_FILENO, bytes);  // a closed stderr must not kill the child
  return base::Ok();
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<int> WriteManifest(repo::Repo& r, const std::string& path) {
  auto rows = r.DB().Query("SELECT hash, name, length, piece_length FROM files WHERE deleted = 0");
  if (!rows) return std::unexpected(rows.error());
  std::string out;
  int lines = 0;
  while (rows->Next()) {
    std::string hash, name;
    std::int64_t length = 0, piece_length = 0;
    if (auto ok = rows->Scan(hash, name, length, piece_length); !ok) return std::unexpected(ok.error());
    // A catalogue row comes from any peer: its hash becomes a path and its
    // piece length a divisor only once they are sound.
    auto blob = r.BlobPath(hash);
    if (!blob || !merkle::CheckTransferPieceLength(piece_length) || length < 0) continue;
    if (!r.HasBlobLocal(hash)) continue;
    auto ih = InfohashV2(name, length, piece_length, mustHex(hash));
    if (!ih) return std::unexpected(ih.error());
    out += fmt::format("{} {} {} {}\n", util::ToHex(ih->substr(0, kWireInfohash)), piece_length, length, *blob);
    ++lines;
  }
  if (auto ok = rows->Err(); !ok) return std::unexpected(ok.error());
  if (auto ok = base::WriteFile(path, out, 0644); !ok) return std::unexpected(ok.error());
  return lines;
}

base::Result<std::vector<ManifestEntry>> ReadManifest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<ManifestEntry> out;
  std::istringstream in(*text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string ih, pl, len, file, extra;
    fields >> ih >> pl >> len >> file;
    auto bytes = util::FromHex(ih);
    auto piece_length = parseInt(pl), length = parseInt(len);
    if (fields >> extra || ih.size() != 2 * kWireInfohash || !bytes || !piece_length || !length || *length < 0 ||
        !merkle::CheckTransferPieceLength(*piece_length) || file.empty()) {
      return base::Errorf("manifest {} line {}: malformed", path, n);
    }
    out.push_back({.Infohash = *bytes, .PieceLength = *piece_length, .Length = *length, .Path = file});
  }
  return out;
}

Seeder::Seeder(std::unique_ptr<base::Process> p) : proc_(std::move(p)) {
  wait_ = std::jthread([this] { (void)proc_->Wait(base::Context{}, toStderr, toStderr); });
}

Seeder::~Seeder() { Stop(); }

void Seeder::Stop() {
  proc_->Kill();
  if (wait_.joinable()) wait_.join();
}

base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const base::Logf& log) {
  const std::string manifest = (std::filesystem::path(r.Root()) / kManifestFile).string();
  auto lines = WriteManifest(r, manifest);
  if (!lines) return std::unexpected(lines.error());
  auto p = base::Process::Start({.program = program, .args = {"seed", std::to_string(port), manifest}});
  if (!p) return std::unexpected(p.error());
  auto s = std::make_unique<Seeder>(std::move(*p));
  log("sidecar seeding {} blob(s) on port {}", *lines, port);
  return s;
}

int SidecarStreams(int cpus, std::int64_t pieces) {
  const std::int64_t n = std::clamp(cpus / 2, 4, 16);
  return static_cast<int>(std::max<std::int64_t>(1, std::min(n, pieces)));
}

base::Result<void> Fetch(repo::Repo& r, const std::string& program, std::string_view hash,
                         const std::vector<std::string>& hosts, int port, int streams) {
  auto f = detail::fetchableRecord(r, hash);
  if (!f) return std::unexpected(f.error());
  const std::int64_t pieces = detail::pieceCount(*f);
  if (pieces <= 1) return base::Errorf("single-piece file {}: use the in-protocol fetch", hash.substr(0, 10));

  // The program checks pieces against the layer, so it must be the hash's.
  const std::string root = mustHex(hash);
  auto layer = r.PieceLayer(hash);
  if (!layer || layer->empty()) return base::Errorf("missing piece layer for {}", hash.substr(0, 10));
  if (!detail::layerMatches(*layer, *f, root)) {
    return base::Errorf("piece layer for {} does not match its hash", hash.substr(0, 10));
  }
  auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, root);
  if (!ih) return std::unexpected(ih.error());
  if (streams <= 0) streams = SidecarStreams(static_cast<int>(std::thread::hardware_concurrency()), pieces);

  auto part = r.PartPath(hash);
  if (!part) return std::unexpected(part.error());
  if (auto ok = base::MkdirAll(std::filesystem::path(*part).parent_path().string(), 0755); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string roots = *part + ".roots";
  if (auto ok = base::WriteFile(roots, *layer, 0644); !ok) return std::unexpected(ok.error());
  const base::TempPath remove_roots(roots);

  const std::string joined = fmt::format("{}", fmt::join(hosts, ","));
  auto p = base::Process::Start({.program = program,
                                 .args = {"fetch", joined, std::to_string(port), util::ToHex(ih->substr(0, kWireInfohash)),
                                          std::to_string(f->PieceLength), std::to_string(f->Length),
                                          std::to_string(streams), std::to_string(kSidecarBlock), *part, roots}});
  if (!p) return base::Wrapf(p.error(), "sidecar fetch failed");
  base::Finished done = (*p)->Wait(base::Context{}, toStderr, toStderr);
  if (done.failure) return base::Wrapf(*done.failure, "sidecar fetch failed");

  // The program's exit status is its word only: the bytes must be the hash's.
  auto got = merkle::HashBlocksFile(*part);
  if (!got) return base::Wrapf(got.error(), "sidecar fetch");
  auto tree = merkle::FileTree(got->Leaves, got->Length, f->PieceLength);
  if (got->Length != f->Length || !tree || tree->PiecesRoot != root) {
    return base::Errorf("sidecar fetch gave bytes that do not match {} (partial kept)", hash.substr(0, 10));
  }
  return r.AdoptBlob(hash, *part);
}

}  // namespace kestrune::xfer
