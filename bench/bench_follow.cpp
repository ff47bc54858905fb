// A follower keeping a followed table local: one follow pass fetching a
// 20-member, 512 MiB table from two holders' peer servers (each member a
// swarm over both), against python3-libtorrent downloading the same 20 blobs
// from the same two servers in one session, in the same run.

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "bench/bench.h"
#include "engine/lake/tables/follow.h"
#include "engine/peersync/seedhooks.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRuns = 3;
constexpr int kMembers = 20;
// The division rounds down: 536,870,912 / 20 gives 26,843,545 bytes, so the table is 12 bytes
// short of 512 MiB. The totals below multiply back from this size.
constexpr std::size_t kMember = (512u << 20) / kMembers;

namespace fs = std::filesystem;
using kestrune::repo::Repo;

// A holder's peer server, seeding what its store holds to anyone.
class Seeder {
 public:
  // The port is bound before the thread starts, so Port() can be used as soon as the constructor
  // returns. The thread captures this, which stays valid because a Seeder can be neither copied
  // nor moved.
  explicit Seeder(Repo& r) {
    kestrune::sync::ServerOptions opts;
    opts.Library = "corvale";
    kestrune::sync::ServerHooks hooks;
    hooks.ResolveFile = kestrune::peersync::ResolveFile(r);
    srv_ = std::make_unique<kestrune::sync::Server>(nullptr, std::move(opts), std::move(hooks));
    bench::Must(srv_->Listen(), "listen");
    serve_ = std::jthread([this] { (void)srv_->Serve(); });
  }
  // Shutdown runs before the members are destroyed, since joining serve_ waits for Serve to
  // return.
  ~Seeder() { (void)srv_->Shutdown(bench::Clock::now() + std::chrono::seconds(20)); }
  int Port() const { return srv_->Port(); }

 private:
  std::unique_ptr<kestrune::sync::Server> srv_;
  // Must stay declared after srv_: members are destroyed in reverse order, so the thread is joined
  // before the server it uses is freed.
  std::jthread serve_;
};

}  // namespace

int main() {
  bench::Title("bench_follow", fmt::format("a followed table of {} members, {} in all, fetched from two holders",
                                           kMembers, bench::MiB(static_cast<double>(kMember) * kMembers)));
  bench::NeedLibtorrent();
  bench::TempDir dir("bench_follow");
  auto a = bench::Must(kestrune::repo::Init(dir.Join("a"), "corvale", "a"), "init a");
  auto b = bench::Must(kestrune::repo::Init(dir.Join("b"), "corvale", "b"), "init b");
  auto follower = bench::Must(kestrune::repo::Init(dir.Join("f"), "corvale", "f"), "init f");

  // Both holders hold every member; a committed the table.
  bench::Rand rnd(42);
  std::vector<std::string> members;
  std::string chunk(1 << 20, '\0');
  // The generator runs on from member to member, so the files differ; seeding it anew for each
  // would give 20 equal blobs under one hash.
  for (int m = 0; m < kMembers; ++m) {
    const std::string path = dir.Join(fmt::format("m{}.parquet", m));
    {
      // The stream has its own block, so the file is flushed and closed before the stores read it.
      std::ofstream out(path, std::ios::binary);
      for (std::size_t n = 0; n < kMember; n += chunk.size()) {
        for (char& c : chunk) c = static_cast<char>(rnd.Next());
        // The last write is cut to size: after 25 full chunks (26,214,400 bytes), the 26th writes
        // only 629,145.
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kMember - n)));
      }
    }
    const auto added = bench::Must(a->Files().addFileInner(path, "", "", {}, {}), "add to a");
    // The hashes are taken from a's add alone. The holdings recorded for b below rely on the same
    // bytes having the same hash there.
    bench::Must(b->Files().addFileInner(path, "", "", {}, {}), "add to b");
    members.push_back(added.Hash);
  }
  kestrune::repo::TableEntry table;
  table.Name = "big.table";
  table.Members = members;
  bench::Must(a->Files().CommitTables({table}), "commit");
  // The follower learns the file records and the table's commit from these logs, but gets none of
  // the members' bytes.
  for (Repo* from : {a.get(), b.get()}) follower->IngestOps(bench::Must(from->OpsSince({}), "ops"));

  // Declared after the stores they serve, so both servers are shut down before the stores go.
  Seeder sa(*a), sb(*b);
  // Tells the follower where each holder listens and that it holds every member, so each blob has
  // two sources.
  for (auto [r, port] : {std::pair{a.get(), sa.Port()}, std::pair{b.get(), sb.Port()}}) {
    bench::Must(follower->Peers().RememberPeer({.NodeID = r->Config().NodeID, .Host = "127.0.0.1", .Port = port}), "peer");
    bench::Must(follower->Peers().StorePeerBlobs(r->Config().NodeID, members), "holdings");
  }
  // The follow is set on big while the table is big.table; the count checked after each pass shows
  // that it covers the table.
  bench::Must(kestrune::lake::SetFollow(*follower, "big", true), "follow");

  std::vector<std::string> torrents;
  for (const std::string& h : members) {
    const auto rec = bench::Must(follower->Catalog().FileRecord(h), "record");
    const std::string t = bench::Must(
        kestrune::xfer::TorrentFile(rec.Name, rec.Length, rec.PieceLength, *kestrune::util::FromHex(h),
                                    bench::Must(follower->PieceLayer(h), "layer"), {}),
        "torrent");
    torrents.push_back(dir.Join(h.substr(0, 10) + ".torrent"));
    std::ofstream(torrents.back(), std::ios::binary) << t;
  }
  const std::string script = fs::path(ZELT_SOURCE_DIR) / "engine" / "xfer" / "libtorrent_swarm.py";
  const std::string ports = fmt::format("{},{}", sa.Port(), sb.Port());

  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    // The members are deleted before the clock starts, so each pass has all 20 to fetch again.
    for (const std::string& h : members) (void)fs::remove(bench::Must(follower->BlobPath(h), "path"));
    const auto start = bench::Clock::now();
    const std::int64_t fetched = kestrune::lake::FollowTickWithin(base::Context(), *follower, {});
    ours.push_back(bench::Since(start));
    // A pass that fetched fewer members would look fast, so a wrong count ends the benchmark
    // rather than entering the figures.
    if (fetched != kMembers) bench::Fail(fmt::format("the follow pass fetched {} of {} members", fetched, kMembers));

    const std::string save = dir.Join(fmt::format("lt{}", run));
    fs::create_directories(save);
    // Both ports travel as one comma-separated argument, followed by one path for each torrent and
    // then the time limit.
    std::vector<std::string> argv{"/usr/bin/python3", script, "download-many", save, ports};
    argv.insert(argv.end(), torrents.begin(), torrents.end());
    argv.insert(argv.end(), {"--timeout", "600"});
    // The outer limit is 100 s above the script's, so that the script can give up first and say
    // why.
    auto lt = zelt::testkit::RunProgram(argv, {}, std::chrono::seconds(700));
    if (lt.status != 0) bench::Fail("libtorrent download: " + lt.err);
    // Reads from the last opening brace, past anything printed earlier; a nested object in the
    // result would break this.
    theirs.push_back(nlohmann::json::parse(lt.out.substr(lt.out.rfind('{')))["seconds"].get<double>());
    fs::remove_all(save);
  }

  const double bytes = static_cast<double>(kMember) * kMembers;
  const bench::Stats o = bench::Summarise(ours), t = bench::Summarise(theirs);
  bench::Figure("follow pass (FollowTickWithin)", o);
  bench::Figure("libtorrent, 20 torrents at once (baseline)", t);
  bench::Note(fmt::format("throughput (fastest runs): ours {:.0f} MiB/s, libtorrent {:.0f} MiB/s",
                          bytes / o.Min / (1 << 20), bytes / t.Min / (1 << 20)));
  // Time ratio turned round to give throughput: 2 s for ours against 3 s for libtorrent gives 1.5,
  // and equal times give exactly the 1.0 required.
  bench::Verdict("throughput, ours ÷ libtorrent's", t.Min / o.Min, bench::AtLeast(1.0));
  return 0;
}
