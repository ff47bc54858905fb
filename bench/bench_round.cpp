// Replication rounds until converged (ConvergeWithin) bringing 100,000
// operations from an in-process node over loopback to a node that already
// has a history (so no snapshot), against IngestOps of the same operations
// into a store with the same history: what the rounds add to the ingest.

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/ops/op_types.h"
#include "engine/peersync/peersync.h"
#include "engine/peersync/store_server.h"

namespace {

constexpr std::size_t kOps = 100'000;
constexpr int kAuthors = 4;
constexpr int kRuns = 3;

// A library with one operation of its own.
std::unique_ptr<kestrune::repo::Repo> WithHistory(const std::string& dir) {
  auto store = bench::NewStore(dir);
  bench::Must(store->AppendOp(kestrune::ops::kFileAdd, {{"hash", std::string(64, 'b')}, {"name", "own.txt"}}),
              "a local operation");
  return store;
}

}  // namespace

int main() {
  bench::Title("bench_round", fmt::format("ConvergeWithin bringing {} operations from a node over loopback", kOps));
  std::vector<kestrune::ops::Op> log;
  const double signing = bench::Time([&] { log = bench::PeerLog(kOps, kAuthors); });
  bench::Note(fmt::format("made and signed the log in {}", bench::Millis(signing)));

  bench::TempDir tmp("bench_round");
  auto source = bench::NewStore(tmp.Path() + "/source");
  bench::Must(std::move(source->IngestOps(log).Err), "filling the serving node");
  auto server = kestrune::peersync::NewServer(*source, 0, {});
  bench::Must(server->Listen(), "listening");
  std::jthread serving([&] { (void)server->Serve(); });

  std::vector<double> rounds, ingest;
  std::int64_t round_count = 0;
  bool secured = false;
  for (int run = 0; run < kRuns; ++run) {
    auto plain = WithHistory(fmt::format("{}/ingest{}", tmp.Path(), run));
    kestrune::repo::IngestResult in;
    ingest.push_back(bench::Time([&] { in = plain->IngestOps(log); }));
    bench::Must(std::move(in.Err), "ingesting");
    bench::Must(plain->Close(), "closing");

    auto node = WithHistory(fmt::format("{}/node{}", tmp.Path(), run));
    // Members of one library, as a join leaves two nodes: each knows the other.
    bench::Must(node->Peers().RememberPeer({.NodeID = source->Config().NodeID, .Host = "127.0.0.1", .Port = server->Port(),
                                    .WireTls = 1}),
                "knowing the serving node");
    bench::Must(source->Peers().RememberPeer({.NodeID = node->Config().NodeID, .Host = "127.0.0.1", .Port = 1, .WireTls = 1}),
                "knowing the node");
    kestrune::peersync::ConvergeResult res;
    rounds.push_back(bench::Time(
        [&] { res = kestrune::peersync::ConvergeWithin(base::Context(), *node, "127.0.0.1", server->Port(), ""); }));
    if (res.Err) bench::Fail("converging: " + res.Err->Text());
    // Earlier runs' own operations reached the serving node too.
    if (!res.Converged || res.Received < static_cast<std::int64_t>(kOps)) {
      bench::Fail(fmt::format("received {} of {} in {} rounds, converged {}", res.Received, kOps, res.Rounds,
                              res.Converged));
    }
    round_count = res.Rounds;
    secured = res.Secured;
    bench::Must(node->Close(), "closing");
  }
  bench::Must(server->Shutdown(bench::Clock::now() + std::chrono::seconds(30)), "stopping the server");
  serving = {};

  const auto r = bench::Summarise(rounds), base = bench::Summarise(ingest);
  bench::Figure("ConvergeWithin", r);
  bench::Figure("IngestOps of the same operations", base);
  bench::Note(fmt::format("  {} rounds a run (the 8 MiB batch limit), secured: {}", round_count, secured ? "yes" : "no"));
  bench::Verdict("ConvergeWithin / IngestOps, fastest runs", r.Min / base.Min, bench::AtMost(1.3));
  bench::PeakMemory();
  return 0;
}
