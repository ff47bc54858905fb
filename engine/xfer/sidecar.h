#pragma once
// The external transfer program: a manifest of the local blobs for its seed
// mode, the seeder it runs, and a fetch of one multi-piece blob that runs it
// in fetch mode and adopts the partial file once its root is the hash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"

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
// error. Stopping kills it.
class Seeder {
 public:
  explicit Seeder(std::unique_ptr<base::Process> p);
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  pid_t Pid() const { return proc_->Pid(); }
  // Kills the program and waits until it is reaped.
  void Stop();

 private:
  std::unique_ptr<base::Process> proc_;
  std::jthread wait_;
};

// Writes the store's manifest and starts program in seed mode on port; logs
// "sidecar seeding N blob(s) on port P".
base::Result<std::unique_ptr<Seeder>> StartSeeder(repo::Repo& r, const std::string& program, int port,
                                                  const base::Logf& log = base::StderrLog());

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
