// Requests per second and p99 latency of the node API's GET "/" and GET
// /api/status (over a library in a temporary folder) under wrk (2 threads, 64
// connections), each against Debian's nginx serving the same bytes with as
// many workers as the API has network threads; then the API's GET "/" again
// while 300 requests wait in a handler on their contexts (long polls), which
// must not slow the others down. GET /api/status is also measured through a
// connection guard and the listener that tells TLS from plain HTTP (plain
// clients), beside the plain API in the same process, and again while the
// library ingests a peer's operations, which must leave the API answering.

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/testing/tls.h"
#include "base/process.h"
#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/access/access.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"
#include "engine/ui/tls.h"
#include "tests/support/closed_port.h"
#include "tests/support/raw_conn.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPolls = 300;
// More than the library ingests within one wrk run.
constexpr std::size_t kIngestOps = 150'000;
constexpr const char* kDuration = "5s";

struct WrkRun {
  double rps = 0;
  double p99 = 0;  // seconds
};

double ParseLatency(const std::string& v, const std::string& unit) {
  const double x = std::stod(v);
  if (unit == "us") return x / 1e6;
  if (unit == "ms") return x / 1e3;
  if (unit == "s") return x;
  if (unit == "m") return x * 60;
  bench::Fail("wrk printed an unknown latency unit " + unit);
}

WrkRun Wrk(std::uint16_t port, std::string_view path = "/") {
  base::Command cmd{.program = bench::Must(base::LookPath("wrk"), "finding wrk"),
                    .args = {"-t2", "-c64", std::string("-d") + kDuration, "--latency",
                             fmt::format("http://127.0.0.1:{}{}", port, path)}};
  auto done = base::RunCommand({}, cmd);
  if (done.failure) bench::Fail("running wrk", *done.failure);
  std::smatch m;
  WrkRun r;
  if (std::regex_search(done.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(done.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|m)\b)"))) r.p99 = ParseLatency(m[1], m[2]);
  if (r.rps == 0) bench::Fail("wrk printed no rate:\n" + done.out);
  if (std::regex_search(done.out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    bench::Fail("wrk saw failed replies:\n" + done.out);
  }
  return r;
}

void Print(std::string_view label, const WrkRun& r) {
  bench::Note(fmt::format("{:<44} {:>10.0f} req/s   p99 {}", label, r.rps, bench::Millis(r.p99)));
}

// A global, so that a failed run's exit still stops it.
std::unique_ptr<base::Process> nginx;

// nginx as a child with its own prefix, serving dir/www/index.html on port.
void StartNginx(const bench::TempDir& dir, std::uint16_t port) {
  const std::string conf = fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type "text/html; charset=utf-8";
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    etag on;
    add_header Cache-Control no-cache;
  }}
}}
)",
                                       dir.Path(), port);
  bench::Must(base::WriteFile(dir.Join("nginx.conf"), conf), "writing nginx.conf");
  nginx = bench::Must(base::Process::Start({.program = "/usr/sbin/nginx",
                                                  .args = {"-p", dir.Path(), "-c", dir.Join("nginx.conf"), "-g",
                                                           "daemon off;"}}),
                           "starting nginx");
  for (int i = 0; i < 200; ++i) {
    auto r = base::http::Do({.url = fmt::format("http://127.0.0.1:{}/", port), .timeout = 1s});
    if (r && r->status == 200) return;
    std::this_thread::sleep_for(25ms);
  }
  bench::Fail("nginx did not answer; see " + dir.Join("error.log"));
}

}  // namespace

int main() {
  bench::Title("bench_api", "GET / and GET /api/status of the node API under wrk -t2 -c64, against nginx");
  if (!base::LookPath("wrk") || !base::FileExists("/usr/sbin/nginx")) {
    bench::Fail("wrk and nginx are needed (scripts/setup installs them)");
  }

  bench::TempDir lib("bench-api-lib");
  auto library = bench::Must(kestrune::repo::Init(lib.Path(), "corvale", "bench", {.Log = {}}), "making a library");
  std::atomic<int> waiting{0};
  kestrune::ui::Server ui({.Repo = library.get()}, {.FirstRouteForTest = [&](base::http::Exchange& ex) {
    if (ex.Req().path != "/wait") return false;
    ++waiting;
    while (ex.Req().ctx.SleepFor(std::chrono::hours(1))) {
    }
    --waiting;
    ex.Reply(base::http::Response::Json(200, "{}"));
    return true;
  }});
  base::http::Server api(ui.ListenOptions("127.0.0.1", 0), ui.Handler());
  bench::Must(api.Start(), "starting the API");

  auto page = bench::Must(base::http::Do({.url = fmt::format("http://127.0.0.1:{}/", api.Port())}), "GET /");
  bench::TempDir dir("bench-api");
  // nginx's workers may run as another user (root starts them as nobody).
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  bench::Must(base::MkdirAll(dir.Join("www")), "making the page folder");
  bench::Must(base::WriteFile(dir.Join("www/index.html"), page.body), "writing the page");
  auto status =
      bench::Must(base::http::Do({.url = fmt::format("http://127.0.0.1:{}/api/status", api.Port())}), "GET /api/status");
  bench::Must(base::MkdirAll(dir.Join("www/api")), "making the status folder");
  bench::Must(base::WriteFile(dir.Join("www/api/status"), status.body), "writing the status");
  const std::uint16_t nginx_port = zelt::testkit::ClosedPort();
  StartNginx(dir, nginx_port);

  const WrkRun plain_nginx = Wrk(nginx_port);
  const WrkRun plain = Wrk(api.Port());
  Print("nginx, the same bytes", plain_nginx);
  Print("node API", plain);
  bench::Verdict("node API / nginx, requests per second", plain.rps / plain_nginx.rps, bench::AtLeast(0.6));

  const WrkRun status_nginx = Wrk(nginx_port, "/api/status");
  const WrkRun status_api = Wrk(api.Port(), "/api/status");
  Print("nginx, the same status bytes", status_nginx);
  Print("node API, GET /api/status", status_api);
  bench::Verdict("GET /api/status: node API / nginx, requests per second", status_api.rps / status_nginx.rps,
                 bench::AtLeast(0.6));
  // Near or above 1 when the route's own work (the cached counts, one catalogue
  // read) costs little beside the server's per-request cost.
  bench::Note(fmt::format("GET /api/status / GET / of the node API: {:.2f}x", status_api.rps / plain.rps));

  // The same handler behind the guard and the dual listener.
  const auto cert = base::http::testkit::MakeCert();
  kestrune::ui::ServerOptions guarded_opts;
  guarded_opts.Repo = library.get();
  guarded_opts.Access = std::make_shared<kestrune::access::Guard>(dir.Join("access.json"));
  guarded_opts.TLS = std::make_shared<kestrune::ui::TLSCert>(kestrune::ui::TLSCert{cert.chain, cert.key});
  kestrune::ui::Server guarded_ui(std::move(guarded_opts));
  base::http::Server guarded(guarded_ui.ListenOptions("127.0.0.1", 0), guarded_ui.Handler());
  bench::Must(guarded.Start(), "starting the guarded API");
  const WrkRun status_again = Wrk(api.Port(), "/api/status");
  const WrkRun status_guarded = Wrk(guarded.Port(), "/api/status");
  Print("node API, GET /api/status again", status_again);
  Print("guarded dual listener, GET /api/status", status_guarded);
  bench::Verdict("GET /api/status: guarded dual listener / plain API, requests per second",
                 status_guarded.rps / status_again.rps, bench::AtLeast(0.9));
  guarded.Stop(5s);

  {
    const std::vector<kestrune::ops::Op> log = bench::PeerLog(kIngestOps, 4);
    double ingest_took = 0;
    std::jthread ingesting([&] {
      ingest_took = bench::Time([&] { bench::Must(std::move(library->IngestOps(log).Err), "ingesting"); });
    });
    const auto started = bench::Clock::now();
    const WrkRun during = Wrk(api.Port(), "/api/status");
    const double wrk_took = std::chrono::duration<double>(bench::Clock::now() - started).count();
    ingesting = {};
    Print("node API, GET /api/status during an ingest", during);
    bench::Note(fmt::format("  the ingest of {} operations took {} ({} of the run beside it)", kIngestOps,
                            bench::Millis(ingest_took), ingest_took >= wrk_took ? "all" : "part"));
    bench::Verdict("GET /api/status during an ingest / without, requests per second", during.rps / status_again.rps,
                   bench::NoTarget());
  }

  std::vector<std::unique_ptr<zelt::testkit::RawConn>> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto c = std::make_unique<zelt::testkit::RawConn>(api.Port());
    if (!c->connected()) bench::Fail("opening a long poll");
    c->Send(fmt::format("GET /wait HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", api.Port()));
    polls.push_back(std::move(c));
  }
  for (int i = 0; i < 400 && waiting.load() < kPolls; ++i) std::this_thread::sleep_for(25ms);
  if (waiting.load() < kPolls) bench::Fail(fmt::format("only {} of {} polls reached the handler", waiting.load(), kPolls));
  const WrkRun blocked = Wrk(api.Port());
  Print(fmt::format("node API, {} polls waiting", kPolls), blocked);
  bench::Verdict("with polls / without, requests per second", blocked.rps / plain.rps, bench::AtLeast(0.8));

  api.Stop(5s);
  nginx->Kill();
  (void)library->Close();
  bench::PeakMemory();
  return 0;
}
