// Blob import of a 256 MiB file (copy into the blob folder, block hashes,
// piece layer, catalogue record) through FileWriter::AddFileFull, against the
// sha256sum program reading the same file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/keys/keys.h"
#include "engine/merkle/merkle.h"
#include "engine/ops/op_types.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"

namespace {

constexpr std::int64_t kBytes = std::int64_t{256} << 20;
constexpr std::size_t kChunk = 1 << 20;
constexpr int kRuns = 5;

using base::Fd;

void WriteAll(int fd, const char* p, std::size_t n) {
  if (!base::WriteAll(fd, std::string_view(p, n))) bench::Fail(fmt::format("write: {}", std::strerror(errno)));
}

// kBytes of bytes that do not repeat, written and synced so that no dirty
// page of it is left for a later sync to flush.
void MakeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) bench::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  bench::Rand r(256);
  std::vector<std::uint32_t> buf(kChunk / 4);
  for (std::int64_t done = 0; done < kBytes; done += kChunk) {
    for (auto& w : buf) w = r.Next();
    WriteAll(fd.get(), reinterpret_cast<const char*>(buf.data()), kChunk);
  }
  if (::fsync(fd.get()) != 0) bench::Fail(fmt::format("sync {}: {}", path, std::strerror(errno)));
}

// Runs sha256sum on path, its output read through a pipe; fails unless it
// prints a digest and exits 0.
void Sha256sum(const std::string& path) {
  const auto r = zelt::testkit::RunProgram({"/usr/bin/sha256sum", path});
  if (r.status != 0 || r.out.size() < 64) bench::Fail("sha256sum failed: " + r.err);
}

double MiBps(double seconds) { return static_cast<double>(kBytes) / (1 << 20) / seconds; }

}  // namespace

int main() {
  bench::Title("bench_import", fmt::format("import of a {} file into a new store", bench::MiB(kBytes)));
  bench::TempDir tmp("bench_import");
  const std::string src = tmp.Path() + "/source.bin";
  MakeFile(src);

  std::vector<double> ours, theirs;
  std::string hash;
  for (int run = 0; run <= kRuns; ++run) {
    auto store = bench::NewStore(fmt::format("{}/lib{}", tmp.Path(), run));
    kestrune::repo::AddResult added;
    const double t = bench::Time([&] { added = bench::Must(store->Files().AddFileFull(src, {}), "importing"); });
    if (added.Length != kBytes) bench::Fail("the import recorded another length");
    hash = added.Hash;
    bench::Must(store->Close(), "closing the store");
    store.reset();
    std::filesystem::remove_all(fmt::format("{}/lib{}", tmp.Path(), run));
    const double b = bench::Time([&] { Sha256sum(src); });
    // The first round warms the page cache and the program.
    if (run == 0) continue;
    ours.push_back(t);
    theirs.push_back(b);
  }
  const auto in = bench::Summarise(ours), sum = bench::Summarise(theirs);
  bench::Figure("FileWriter::AddFileFull", in);
  bench::Figure("sha256sum of the same file", sum);
  bench::Note(fmt::format("fastest runs: import {:.0f} MiB/s, sha256sum {:.0f} MiB/s", MiBps(in.Min),
                          MiBps(sum.Min)));
  bench::Verdict("import / sha256sum throughput, fastest", sum.Min / in.Min, bench::AtLeast(0.8));

  // The import's loop again with a clock on each step: 1 MiB read, written
  // to a new file and hashed in 16 KiB blocks; then the sync and the tree.
  // Medians of a few passes, as writeback now and then stalls a write.
  std::vector<double> read_s, hash_s, write_s, sync_s, tree_s, record_s;
  std::vector<char> buf(kChunk);
  auto store = bench::NewStore(tmp.Path() + "/split");
  for (int pass = 0; pass < 3; ++pass) {
    const std::string copy = fmt::format("{}/copy{}.bin", tmp.Path(), pass);
    std::vector<kestrune::merkle::Hash> leaves;
    double r = 0, h = 0, w = 0;
    Fd in_fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out_fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (in_fd.get() < 0 || out_fd.get() < 0) bench::Fail("opening the copy");
    for (std::int64_t off = 0; off < kBytes; off += kChunk) {
      r += bench::Time([&] {
        for (std::size_t got = 0; got < kChunk;) {
          const ssize_t n = ::read(in_fd.get(), buf.data() + got, kChunk - got);
          if (n <= 0) bench::Fail("reading the source");
          got += static_cast<std::size_t>(n);
        }
      });
      w += bench::Time([&] { WriteAll(out_fd.get(), buf.data(), kChunk); });
      h += bench::Time([&] {
        auto more = kestrune::merkle::BlockHashes(std::string_view(buf.data(), kChunk));
        leaves.insert(leaves.end(), more.begin(), more.end());
      });
    }
    read_s.push_back(r);
    write_s.push_back(w);
    hash_s.push_back(h);
    sync_s.push_back(bench::Time([&] {
      if (::fsync(out_fd.get()) != 0) bench::Fail("syncing the copy");
    }));
    kestrune::merkle::Tree tree;
    tree_s.push_back(bench::Time([&] {
      tree = bench::Must(kestrune::merkle::FileTree(leaves, kBytes, kestrune::merkle::PieceLengthFor(kBytes)),
                         "the tree");
    }));
    // The record AddFileFull appends, for a blob of another name each pass.
    const nlohmann::json body = {{"hash", kestrune::util::ToHex(kestrune::keys::Sha256({tree.PiecesRoot, copy}))},
                                 {"name", "source.bin"},
                                 {"length", kBytes},
                                 {"piece_length", kestrune::merkle::PieceLengthFor(kBytes)},
                                 {"mime", "application/octet-stream"},
                                 {"layer_b64", kestrune::util::Base64Encode(tree.PieceLayer)}};
    record_s.push_back(bench::Time([&] {
      const nlohmann::json elem = {{"type", kestrune::ops::kFileAdd}, {"body", body}};
      (void)bench::Must(store->AppendOp(kestrune::ops::kTxn, {{"ops", nlohmann::json::array({elem})}}), "recording");
    }));
    ::unlink(copy.c_str());
  }
  const double rd = bench::Summarise(read_s).Median, hs = bench::Summarise(hash_s).Median,
               wr = bench::Summarise(write_s).Median, sy = bench::Summarise(sync_s).Median,
               tr = bench::Summarise(tree_s).Median, rc = bench::Summarise(record_s).Median,
               steps = rd + hs + wr + sy + tr + rc;
  bench::Note(fmt::format("the import's steps timed one by one (medians of 3 passes, {} together):",
                          bench::Millis(steps)));
  bench::Part("reading the source (1 MiB reads)", rd, steps);
  bench::Part("16 KiB block hashes (SHA-256)", hs, steps);
  bench::Part("writing the blob's temporary file", wr, steps);
  bench::Part("fsync of the blob", sy, steps);
  bench::Part("piece layer and pieces root", tr, steps);
  bench::Part("catalogue record (the signed file_add)", rc, steps);
  bench::Note(fmt::format("blob {}", hash));
  bench::PeakMemory();
  return 0;
}
