/*
 * Drives an external program in two modes. To seed, catalogue rows are written to a manifest, the
 * program is started on it, and a Seeder follows its output on a thread of its own; StartSeeder
 * returns once a line says that seeding has begun. That thread and WaitSeeding share their state
 * under one mutex. To fetch, Fetch writes the piece layer beside the partial file, runs the
 * program to its end, hashes the result itself and only then hands the file to the repository.
 */
#include "engine/xfer/sidecar.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/unique_file.h"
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

// from_chars skips no white space, takes no leading plus and reports overflow, so " 12", "+12",
// "12x" and a number past 64 bits all give none. "-5" is accepted, so callers must check the sign
// where it matters.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// The manifest line of one catalogue row; none when the row cannot be seeded.
base::Result<std::optional<std::string>> manifestLine(repo::Repo& r, const std::string& hash, const std::string& name,
                                                      std::int64_t length, std::int64_t piece_length) {
  // A catalogue row comes from any peer: its hash becomes a path and its
  // piece length a divisor only once they are sound.
  auto blob = r.BlobPath(hash);
  if (!blob || !merkle::CheckTransferPieceLength(piece_length) || length < 0) return std::nullopt;
  if (!r.HasBlobLocal(hash)) return std::nullopt;
  auto ih = InfohashV2(name, length, piece_length, mustHex(hash));
  // Unlike the refusals above, which only leave the row out, a failure here fails the whole
  // manifest.
  if (!ih) return std::unexpected(ih.error());
  return fmt::format("{} {} {} {}\n", util::ToHex(ih->substr(0, kWireInfohash)), piece_length, length, *blob);
}

// The lines of the live rows the query gives, each once.
base::Result<int> writeManifestOf(repo::Repo& r, const std::string& path, const std::vector<std::string>* only) {
  std::string out;
  int lines = 0;
  auto add = [&](const char* sql, const std::string* hash) -> base::Result<void> {
    auto rows = hash ? r.DB().Query(sql, *hash) : r.DB().Query(sql);
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      std::string h, name;
      std::int64_t length = 0, piece_length = 0;
      if (auto ok = rows->Scan(h, name, length, piece_length); !ok) return std::unexpected(ok.error());
      auto line = manifestLine(r, h, name, length, piece_length);
      if (!line) return std::unexpected(line.error());
      // A row that cannot be seeded is neither written nor counted, so the count can be lower than
      // the number of rows.
      if (!*line) continue;
      out += **line;
      ++lines;
    }
    // Err tells whether the loop ended after the last row or on a failed read; without it a list
    // cut short would pass for a whole one.
    return rows->Err();
  };
  constexpr const char* kLive = "SELECT hash, name, length, piece_length FROM files WHERE deleted = 0";
  constexpr const char* kOne = "SELECT hash, name, length, piece_length FROM files WHERE deleted = 0 AND hash = ?";
  if (only == nullptr) {
    if (auto ok = add(kLive, nullptr); !ok) return std::unexpected(ok.error());
  } else {
    std::set<std::string> seen;
    for (const std::string& h : *only) {
      // A hash listed twice would otherwise be written and counted twice: {a, b, a} gives the
      // lines of a and b.
      if (!seen.insert(h).second) continue;
      if (auto ok = add(kOne, &h); !ok) return std::unexpected(ok.error());
    }
  }
  // Written in one go after all rows are read, so a failed query leaves the previous file
  // untouched.
  if (auto ok = base::WriteFile(path, out, 0644); !ok) return std::unexpected(ok.error());
  return lines;
}

}  // namespace

base::Result<int> WriteManifest(repo::Repo& r, const std::string& path) { return writeManifestOf(r, path, nullptr); }

base::Result<int> WriteManifest(repo::Repo& r, const std::string& path, const std::vector<std::string>& hashes) {
  return writeManifestOf(r, path, &hashes);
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
    // A line must hold exactly four fields. A fifth makes the read into extra succeed, while a
    // short or blank line leaves the later fields empty, which the checks on them refuse. The
    // infohash must be 2 * 20 = 40 hex digits.
    if (fields >> extra || ih.size() != 2 * kWireInfohash || !bytes || !piece_length || !length || *length < 0 ||
        !merkle::CheckTransferPieceLength(*piece_length) || file.empty()) {
      return base::Errorf("manifest {} line {}: malformed", path, n);
    }
    out.push_back({.Infohash = *bytes, .PieceLength = *piece_length, .Length = *length, .Path = file});
  }
  return out;
}

Seeder::Seeder(std::unique_ptr<base::Process> p, base::TempPath manifest)
    : proc_(std::move(p)), manifest_(std::move(manifest)) {
  // Started in the body, when the mutex, the condition and the flags it uses have been
  // initialised. One of the program's outputs goes through seen; when the program has ended,
  // ended_ is set so that a waiter does not sit out its full time.
  wait_ = std::jthread([this] {
    base::Finished done = proc_->Wait(base::Context{}, toStderr, [this](std::string_view b) { return seen(b); });
    std::lock_guard lk(mu_);
    ended_ = done.failure ? done.failure->Text() : "exit status 0";
    changed_.notify_all();
  });
}

// Without Stop, destroying wait_ would join a thread that still waits for a running program.
Seeder::~Seeder() { Stop(); }

// Output may arrive in pieces that end within a line, so line_ gathers it up to a newline. After
// "prog: seeding 3 bl" nothing matches yet; "ob(s) on port 7001" and a newline complete the line.
// Once seeding_ is set, later output is only passed on.
base::Result<void> Seeder::seen(std::string_view bytes) {
  (void)toStderr(bytes);
  // Locked only after the write to standard error, so that a slow write does not hold up
  // WaitSeeding.
  std::lock_guard lk(mu_);
  if (seeding_) return base::Ok();
  line_ += bytes;
  for (std::size_t nl = line_.find('\n'); nl != std::string::npos; nl = line_.find('\n')) {
    // A view into line_ and not a copy, so it must not be used after line_ is cleared or erased
    // below.
    const std::string_view line = std::string_view(line_).substr(0, nl);
    if (line.find(": seeding ") != std::string_view::npos && line.find(" on port ") != std::string_view::npos) {
      seeding_ = true;
      line_.clear();
      changed_.notify_all();
      return base::Ok();
    }
    line_.erase(0, nl + 1);
  }
  return base::Ok();
}

base::Result<void> Seeder::WaitSeeding(std::chrono::nanoseconds within) {
  std::unique_lock lk(mu_);
  changed_.wait_for(lk, within, [&] { return seeding_ || ended_.has_value(); });
  // Tested before ended_, so a program that began seeding and then ended still counts as success.
  // seeding_ is never reset: it says that seeding began, not that the program still runs.
  if (seeding_) return base::Ok();
  if (ended_) return base::Errorf("the seeder ended before it seeded: {}", *ended_);
  return base::Errorf("the seeder did not say it was seeding within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(within).count());
}

// The order matters: the kill lets the waiting thread finish, the join then returns, and the
// manifest goes only when the program can no longer read it. Do not call this with mu_ held, since
// the thread needs it to record the end. A later call, such as the destructor's, skips the join.
void Seeder::Stop() {
  proc_->Kill();
  if (wait_.joinable()) wait_.join();
  manifest_.Remove();
}

namespace {

// manifest is the file the seeder is to own and may be empty, so the path comes separately.
// Without hosts the argument is left out altogether.
base::Result<std::unique_ptr<Seeder>> startSeeding(const std::string& program, int port, int lines,
                                                   base::TempPath manifest, const std::string& manifestPath,
                                                   const std::optional<std::string>& hosts, const base::Logf& log) {
  std::vector<std::string> args = {"seed", std::to_string(port), manifestPath};
  if (hosts) args.push_back(*hosts);
  auto p = base::Process::Start({.program = program, .args = std::move(args)});
  if (!p) return std::unexpected(p.error());
  // From here s owns the process and the manifest, so the early return below kills the program and
  // removes the file.
  auto s = std::make_unique<Seeder>(std::move(*p), std::move(manifest));
  if (auto up = s->WaitSeeding(kSeedStartWithin); !up) return std::unexpected(up.error());
  log("sidecar seeding {} blob(s) on port {}", lines, port);
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const base::Logf& log) {
  // The name is fixed, so each start writes over the same file. The seeder is given no ownership
  // of it, and it stays after a stop.
  const std::string manifest = (std::filesystem::path(r.Root()) / kManifestFile).string();
  auto lines = WriteManifest(r, manifest);
  if (!lines) return std::unexpected(lines.error());
  return startSeeding(program, port, *lines, {}, manifest, std::nullopt, log);
}

base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const SeedOnly& only, const base::Logf& log) {
  // The program reads its manifest from the store folder; one of its own per
  // seeder, so that two at once never list each other's blobs.
  std::string name;
  const base::Fd fd(base::CreateUniqueFile((std::filesystem::path(r.Root()) / "xfer-manifest-").string(), ".txt", name));
  if (fd.get() < 0) return base::Errorf("manifest in {}: {}", r.Root(), std::strerror(errno));
  // Owned before it is filled, so a failed write removes the file too. name remains a string of
  // its own, still usable after manifest has been moved away.
  base::TempPath manifest(name);
  auto lines = WriteManifest(r, name, only.Hashes);
  if (!lines) return std::unexpected(lines.error());
  return startSeeding(program, port, *lines, std::move(manifest), name, fmt::format("{}", fmt::join(only.Hosts, ",")),
                      log);
}

// 8 processors give 4 streams, 24 give 12 and 64 give 16. With 2 pieces the answer is 2, and with
// none it is still 1. A processor count of 0, which hardware_concurrency may report, gives 4.
int SidecarStreams(int cpus, std::int64_t pieces) {
  const std::int64_t n = std::clamp(cpus / 2, 4, 16);
  return static_cast<int>(std::max<std::int64_t>(1, std::min(n, pieces)));
}

base::Result<void> Fetch(repo::Repo& r, const std::string& program, std::string_view hash,
                         const std::vector<std::string>& hosts, int port, int streams) {
  auto f = detail::fetchableRecord(r, hash);
  if (!f) return std::unexpected(f.error());
  const std::int64_t pieces = detail::pieceCount(*f);
  // A file of one piece has no piece layer to hand to the program, so it is turned away before
  // anything is written.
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
  // Removes the layer file on every return from here on. The partial file has no such guard and so
  // outlives a failure.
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
  // tree is tested before its root is read, as FileTree can fail. The length must agree as well as
  // the root.
  if (got->Length != f->Length || !tree || tree->PiecesRoot != root) {
    return base::Errorf("sidecar fetch gave bytes that do not match {} (partial kept)", hash.substr(0, 10));
  }
  return r.AdoptBlob(hash, *part);
}

}  // namespace kestrune::xfer
