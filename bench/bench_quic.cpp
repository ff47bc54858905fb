// The QUIC endpoint's throughput: 256 MiB from a dialled stream to a served
// one between two endpoints on loopback, in turns with Debian's ngtcp2
// example server and client (GnuTLS) moving a file of the same size over
// loopback, and with the same bytes through a bare TcpConn pair.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/net/net.h"
#include "bench/bench.h"
#include "engine/qtransport/endpoint.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRuns = 5;
constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;  // bytes a Write, and the reader's buffer

using Conn = base::net::Conn;
using kestrune::qtransport::Endpoint;

// kTotal bytes from w to r, written in kChunk pieces while r reads.
void Pump(Conn& w, Conn& r, const std::string& chunk) {
  std::jthread writer([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) bench::Must(w.Write(chunk), "write");
  });
  std::string buf(kChunk, '\0');
  for (std::size_t got = 0; got < kTotal;) got += bench::Must(r.Read(buf), "read");
}

// A fresh connection between two endpoints for every run, as a dial would make.
struct QuicPair {
  std::shared_ptr<Endpoint> server, client;
  std::jthread serving;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Conn> served;

  QuicPair() {
    server = bench::Must(Endpoint::Listen(0), "listen");
    client = bench::Must(Endpoint::Listen(0), "listen");
    serving = std::jthread([this] {
      (void)server->Serve({}, [this](std::unique_ptr<Conn> c) {
        std::lock_guard lock(mu);
        served = std::move(c);
        cv.notify_all();
      });
    });
  }
  ~QuicPair() {
    (void)client->Close();
    (void)server->Close();
  }

  void Run(const std::string& chunk) {
    auto [ctx, cancel] = base::Context::WithTimeout({}, std::chrono::seconds(10));
    auto dialled = bench::Must(client->Dial(ctx, "127.0.0.1:" + std::to_string(server->Port())), "dial");
    // The server hears of the stream with its first bytes.
    bench::Must(dialled->Write(chunk.substr(0, 1)), "write");
    std::unique_ptr<Conn> far;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return served != nullptr; });
      far = std::move(served);
    }
    char first;
    bench::Must(base::net::ReadFull(*far, std::span(&first, 1)), "read");
    Pump(*dialled, *far, chunk);
    bench::Must(dialled->Close(), "close");
    (void)far->Close();
  }
};

// ngtcp2's example pair: gtlsserver serving the file, gtlsclient fetching it
// over HTTP/3 and dropping the bytes. A one-byte file gives the client's own
// start and handshake, which every fetch of the big one includes.
struct Ngtcp2Pair {
  bench::TempDir dir{"bench-quic"};
  std::unique_ptr<zelt::testkit::ChildProcess> server;
  int port = 0;

  explicit Ngtcp2Pair(const std::string& chunk) {
    std::filesystem::create_directories(dir.Join("htdocs"));
    {
      std::ofstream f(dir.Join("htdocs/blob"), std::ios::binary);
      for (std::size_t n = 0; n < kTotal; n += chunk.size()) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    std::ofstream(dir.Join("htdocs/byte"), std::ios::binary).write(chunk.data(), 1);
    auto key = zelt::testkit::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.Join("key.pem"), "-out",
                                          dir.Join("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
    if (key.status != 0) bench::Fail("openssl req: " + key.err);
    auto ln = bench::Must(base::net::ListenUDP(0), "port");
    port = ln->Port();
    (void)ln->Close();
    ln.reset();
    server = std::make_unique<zelt::testkit::ChildProcess>(
        "/usr/sbin/gtlsserver",
        std::vector<std::string>{"-q", "-d", dir.Join("htdocs"), "127.0.0.1", std::to_string(port), dir.Join("key.pem"),
                                 dir.Join("cert.pem")},
        std::map<std::string, std::string>{});
  }

  void Run(std::string_view file) {
    auto r = zelt::testkit::RunProgram({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                                        std::to_string(port), fmt::format("https://127.0.0.1:{}/{}", port, file)});
    if (r.status != 0) bench::Fail(fmt::format("gtlsclient exited {}: {}", r.status, r.err));
  }
};

}  // namespace

int main() {
  bench::Title("bench_quic", fmt::format("{} from a dialled QUIC stream to a served one on loopback, in writes of {}",
                                         bench::MiB(kTotal), bench::MiB(kChunk)));
  for (const char* p : {"/usr/bin/gtlsclient", "/usr/sbin/gtlsserver"})
    if (!std::filesystem::exists(p)) bench::Fail(fmt::format("{} is missing: scripts/setup installs ngtcp2-client and ngtcp2-server", p));

  std::string chunk(kChunk, '\0');
  bench::Rand rnd(1);
  for (char& c : chunk) c = static_cast<char>(rnd.Next());

  auto ln = bench::Must(base::net::Listen(0), "listen");
  auto near = bench::Must(base::net::DialTCP("127.0.0.1", ln->Port(), std::chrono::seconds(5)), "dial");
  auto far = bench::Must(ln->Accept(), "accept");
  Ngtcp2Pair ng(chunk);

  double peak_over = 0;
  const auto stats = bench::Interleave(kRuns, {
                                                  [&] {
                                                    bench::ResetPeak();
                                                    const double start_rss = bench::PeakBytes();
                                                    QuicPair q;
                                                    q.Run(chunk);
                                                    peak_over = std::max(peak_over, bench::PeakBytes() - start_rss);
                                                  },
                                                  [&] { ng.Run("blob"); },
                                                  [&] { Pump(*near, *far, chunk); },
                                                  [&] { ng.Run("byte"); },
                                              });
  bench::Figure("qtransport dial → serve", stats[0]);
  bench::Figure("ngtcp2 gtlsclient ← gtlsserver (the baseline)", stats[1]);
  bench::Figure("bare TcpConn", stats[2]);
  bench::Figure("ngtcp2 gtlsclient ← gtlsserver, a 1-byte file", stats[3]);
  const auto rate = [](double seconds) { return static_cast<double>(kTotal) / seconds / (1 << 20); };
  bench::Note(fmt::format("qtransport, median run {:>8.0f} MiB/s", rate(stats[0].Median)));
  bench::Note(fmt::format("ngtcp2 pair, median run {:>7.0f} MiB/s", rate(stats[1].Median)));
  bench::Note(fmt::format("bare TCP, median run {:>10.0f} MiB/s", rate(stats[2].Median)));
  bench::Verdict("qtransport / ngtcp2 example pair throughput, medians", stats[1].Median / stats[0].Median,
                 bench::AtLeast(1.0));
  bench::Verdict("qtransport / ngtcp2 example pair throughput, fastest runs", stats[1].Min / stats[0].Min,
                 bench::NoTarget());
  bench::Verdict("qtransport / bare TCP throughput, medians", stats[2].Median / stats[0].Median, bench::NoTarget());
  // What the pair's rate would be without the client's start (each side's
  // median less the 1-byte fetch's; ours keeps its opens and handshake).
  bench::Verdict("qtransport / ngtcp2 pair less its 1-byte fetch, medians",
                 (stats[1].Median - stats[3].Median) / stats[0].Median, bench::NoTarget());
  bench::Note(fmt::format("peak RSS above the start of a qtransport run: {}", bench::MiB(peak_over)));
  bench::Verdict("that peak, in MiB, against 64 MiB", peak_over / (64.0 * (1 << 20)), bench::AtMost(1.0));
  return 0;
}
