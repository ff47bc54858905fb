#pragma once
// The external transfer program: a manifest of the local blobs for its seed
// mode, the seeder it runs, and a fetch of one multi-piece blob that runs it
// in fetch mode and adopts the partial file once its root is the hash.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/temp_path.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::xfer {

// The manifest's name in the store folder.
inline constexpr std::string_view kManifestFile = "xfer-manifest.txt";
// The fetch mode's fixed argument: the largest block it requests.
inline constexpr std::int64_t kSidecarBlock = 131072;

// Writes one "<infohash 40 hex> <piece length> <length> <path>" line per live
// blob held locally (mode 0644, over any previous file); gives the count.
// Rows whose hash cannot name a blob or whose piece length cannot be seeded
// are left out.
base::Result<int> WriteManifest(repo::Repo& r, const std::string& path);
// The same lines for the listed hashes only, in their order, each once.
base::Result<int> WriteManifest(repo::Repo& r, const std::string& path, const std::vector<std::string>& hashes);

// One manifest line, read back.
struct ManifestEntry {
  std::string Infohash;  // 20 bytes
  std::int64_t PieceLength = 0;
  std::int64_t Length = 0;
  std::string Path;
};
// The lines of a manifest; a malformed line fails the whole read.
base::Result<std::vector<ManifestEntry>> ReadManifest(const std::string& path);

// A running seed-mode program; its outputs go to this process's standard
// error. Stopping kills it and removes the manifest it owns.
class Seeder {
 public:
  explicit Seeder(std::unique_ptr<base::Process> p, base::TempPath manifest = {});
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  pid_t Pid() const { return proc_->Pid(); }
  // Until the program says it is seeding ("seeding N blob(s) on port P") or
  // has ended, at most within: whether it is seeding; else why not.
  base::Result<void> WaitSeeding(std::chrono::nanoseconds within);
  // Kills the program and waits until it is reaped.
  void Stop();

 private:
  base::Result<void> seen(std::string_view bytes);

  std::unique_ptr<base::Process> proc_;
  base::TempPath manifest_;
  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::string line_;  // the program's last unfinished line
  bool seeding_ = false;
  std::optional<std::string> ended_;  // how it ended
  std::jthread wait_;
};

// How long a started program may take to say it is seeding.
inline constexpr std::chrono::seconds kSeedStartWithin{20};

// Writes the store's manifest and starts program in seed mode on port; once
// it says it is seeding, logs "sidecar seeding N blob(s) on port P". A
// program that ends first, or stays silent kSeedStartWithin, fails.
base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const base::Logf& log = base::StderrLog());

// What a seeder started for one transfer serves: only these blobs, listed in
// a manifest of its own in the store folder (removed when it stops), and only
// to these hosts and loopback.
struct SeedOnly {
  std::vector<std::string> Hashes{};
  std::vector<std::string> Hosts{};
};
base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const SeedOnly& only, const base::Logf& log = base::StderrLog());

// Streams of a fetch given none: half the processors, at least 4 and at most
// 16, and never more than the pieces.
int SidecarStreams(int cpus, std::int64_t pieces);

// Fetches a multi-piece blob by running program in fetch mode against the
// hosts at port, then adopts the partial file once its pieces root is the
// hash. On a failure the partial file stays for the next attempt. streams <= 0
// takes SidecarStreams of this machine.
base::Result<void> Fetch(repo::Repo& r, const std::string& program, std::string_view hash,
                         const std::vector<std::string>& hosts, int port, int streams);

// A whole decimal number and nothing else; none for anything more or less.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace kestrune::xfer
