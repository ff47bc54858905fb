// The swarm fetch's throughput: a 256 MiB blob fetched by WireFetchSwarm from
// an in-process node's peer server, against python3-libtorrent downloading
// the same blob from the same server, in the same run.

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "engine/peersync/seedhooks.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRuns = 3;
// 256u << 20 is 268,435,456 bytes, a whole number of the 1 MiB chunks written below, so the write
// loop needs no shorter last chunk.
constexpr std::size_t kSize = 256u << 20;

namespace fs = std::filesystem;
using kestrune::repo::Repo;

std::string Script() {
  return fs::path(ZELT_SOURCE_DIR) / "engine" / "xfer" / "libtorrent_swarm.py";
}

}  // namespace

int main() {
  bench::Title("bench_fetch", fmt::format("a {} blob fetched from one node's peer server", bench::MiB(kSize)));
  bench::NeedLibtorrent();
  bench::TempDir dir("bench_fetch");
  // Both stores and the server's options carry the same library name.
  auto seeder = bench::Must(kestrune::repo::Init(dir.Join("a"), "corvale", "a"), "init a");
  auto fetcher = bench::Must(kestrune::repo::Init(dir.Join("b"), "corvale", "b"), "init b");
  {
    // The fixed seed gives each run of the program the same blob.
    bench::Rand rnd(42);
    std::ofstream out(dir.Join("blob.bin"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t n = 0; n < kSize; n += chunk.size()) {
      for (char& c : chunk) c = static_cast<char>(rnd.Next());
      out << chunk;
    }
  }
  const auto added = bench::Must(seeder->Files().addFileInner(dir.Join("blob.bin"), "blob.bin", "", {}, {}), "add");
  // Only the operations cross here, not the blob's bytes. They give the fetcher the file record
  // and piece layer read below, before it has fetched anything.
  fetcher->IngestOps(bench::Must(seeder->OpsSince({}), "ops"));
  const auto rec = bench::Must(fetcher->Catalog().FileRecord(added.Hash), "record");
  // The hash is kept as hex, while the torrent takes the root as raw bytes.
  const std::string root = *kestrune::util::FromHex(added.Hash);
  {
    const std::string t = bench::Must(kestrune::xfer::TorrentFile(rec.Name, rec.Length, rec.PieceLength, root,
                                                                  bench::Must(fetcher->PieceLayer(added.Hash), "layer"),
                                                                  {}),
                                      "torrent");
    // The unnamed stream is closed at the end of this statement, so the torrent is complete on
    // disk before libtorrent opens it.
    std::ofstream(dir.Join("blob.torrent"), std::ios::binary) << t;
  }

  kestrune::sync::ServerOptions opts;
  opts.Library = "corvale";
  kestrune::sync::ServerHooks hooks;
  hooks.ResolveFile = kestrune::peersync::ResolveFile(*seeder);
  kestrune::sync::Server srv(nullptr, std::move(opts), std::move(hooks));
  bench::Must(srv.Listen(), "listen");
  // Declared after srv, so it is joined before srv is destroyed. Serve gets no stop token, so the
  // Shutdown after the runs has to come before that join.
  std::jthread serve([&] { (void)srv.Serve(); });
  const kestrune::xfer::Endpoint at{.Host = "127.0.0.1", .Port = srv.Port()};

  std::vector<double> ours, theirs;
  // Each round deletes the fetcher's blob before the clock starts, so that every fetch moves all
  // the bytes; in the first round there is nothing to delete. The two programs take turns, so both
  // meet a similar load.
  for (int run = 0; run < kRuns; ++run) {
    (void)fs::remove(bench::Must(fetcher->BlobPath(added.Hash), "path"));
    const auto start = bench::Clock::now();
    bench::Must(kestrune::xfer::WireFetchSwarm(*fetcher, added.Hash, {at}, std::chrono::seconds(600)), "swarm fetch");
    ours.push_back(bench::Since(start));

    const std::string save = dir.Join(fmt::format("lt{}", run));
    fs::create_directories(save);
    // The child gets 700 s, longer than the 600 s passed to the script, which leaves the script
    // time to report its own time-out.
    auto lt = zelt::testkit::RunProgram({"/usr/bin/python3", Script(), "download", std::to_string(srv.Port()), save,
                                         dir.Join("blob.torrent"), "--timeout", "600"},
                                        {}, std::chrono::seconds(700));
    if (lt.status != 0) bench::Fail("libtorrent download: " + lt.err);
    // The time is the one the script reports, not the child's whole run. Parsing starts at the
    // last opening brace, so the result must be a flat object at the end of the output.
    theirs.push_back(nlohmann::json::parse(lt.out.substr(lt.out.rfind('{')))["seconds"].get<double>());
    fs::remove_all(save);
  }
  (void)srv.Shutdown(bench::Clock::now() + std::chrono::seconds(20));

  const bench::Stats o = bench::Summarise(ours), t = bench::Summarise(theirs);
  bench::Figure("WireFetchSwarm", o);
  bench::Figure("libtorrent (baseline)", t);
  bench::Note(fmt::format("throughput (fastest runs): ours {:.0f} MiB/s, libtorrent {:.0f} MiB/s",
                          kSize / o.Min / (1 << 20), kSize / t.Min / (1 << 20)));
  // Both fetch the same bytes, so the throughput ratio is the inverse ratio of the times: 0.5 s
  // for ours against 0.6 s gives 1.2, which meets the target.
  bench::Verdict("throughput, ours ÷ libtorrent's", t.Min / o.Min, bench::AtLeast(1.0));
  return 0;
}
