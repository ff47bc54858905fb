// The channel road's round trip: a 1 MB JPEG sent as a message through the
// application's node (no peer server) to an agent node on loopback, which
// takes it from its Wait and answers at once, until the reply is back at the
// sender; against a plain HTTP POST of the same bytes to a loopback server
// that answers at once, in the same run.

#include <turbojpeg.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "bench/bench.h"
#include "client/client.h"
#include "client/testing/agent.h"

namespace {

using namespace std::chrono_literals;
namespace kc = kestrune::client;

constexpr int kRuns = 15;
constexpr std::size_t kJPEGBytes = 1'000'000;

// A JPEG of grain that compresses badly, the smallest square one of at least kJPEGBytes.
std::string GrainJPEG() {
  bench::Rand r(7);
  tjhandle c = tjInitCompress();
  for (int side = 256;; side += 32) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(side) * side * 3);
    for (auto& px : rgb) px = static_cast<unsigned char>(r.Next());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(c, rgb.data(), side, 0, side, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0) != 0) {
      bench::Fail("encoding the JPEG");
    }
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    if (jpeg.size() >= kJPEGBytes) {
      tjDestroy(c);
      return jpeg;
    }
  }
}

}  // namespace

int main() {
  const std::string jpeg = GrainJPEG();
  bench::Title("bench_channel", fmt::format("round trip of a {} JPEG message to an agent node on loopback and back",
                                            bench::MiB(static_cast<double>(jpeg.size()))));

  bench::TempDir dir("bench-channel");
  // The agent replies itself, so that the times it takes a prompt and has
  // sent the reply are known.
  std::mutex mu;  // guards took and replied
  bench::Clock::time_point took, replied;
  const kc::testing::Agent* agent = nullptr;
  kc::testing::AgentOptions opts;
  opts.Answer = [&](const kc::Message& prompt, const kc::Client&) -> std::optional<kc::Json> {
    const auto now = bench::Clock::now();
    bench::Must(agent->Reply(prompt, kc::Json{{"text", "ok"}}), "replying");
    std::lock_guard lock(mu);
    took = now;
    replied = bench::Clock::now();
    return std::nullopt;
  };
  auto pair = bench::Must(kc::testing::AgentPair::Start(dir.Path(), std::move(opts)), "starting the two nodes");
  agent = &pair->TheAgent();
  const kc::Client app(pair->URL(), {kc::WithTimeout(60s)});
  bench::Must(app.ChannelOpen("corvale", {"agent"}, {"agent"}), "opening the channel");
  const std::vector<kc::Attachment> frame = {kc::AttachBytes("frame.jpg", "image/jpeg", jpeg)};
  auto ask = [&] {
    auto reply = app.ChannelAsk("corvale", "agent", kc::Json{{"text", "Q?"}}, "", 60s, frame);
    if (!reply) bench::Fail("asking over the channel", reply.error());
  };

  base::http::Options plain_opts;
  plain_opts.body_limit = [](const base::http::Request&) { return std::size_t{4} << 20; };
  base::http::Server plain(plain_opts, [](base::http::Exchange& ex) {
    ex.Reply(base::http::Response::Json(200, ex.Req().body.size() >= kJPEGBytes ? R"({"text":"ok"})" : "{}"));
  });
  bench::Must(plain.Start(), "starting the plain server");
  const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.Port());
  auto post = [&] {
    auto r = base::http::Do({.method = "POST",
                             .url = plain_url,
                             .headers = {{"Content-Type", "image/jpeg"}},
                             .body = jpeg,
                             .timeout = 60s});
    if (!r) bench::Fail("posting the JPEG", r.error());
    if (r->body != R"({"text":"ok"})") bench::Fail("the plain server did not take the whole JPEG");
  };

  const auto stats = bench::Interleave(kRuns, {ask, post});
  bench::Figure("channel message to the agent and its reply", stats[0]);
  bench::Figure("plain HTTP POST of the bytes (the baseline)", stats[1]);

  // Where a round trip goes: the median of each of its four legs.
  std::vector<double> leg[4];
  for (int run = 0; run < kRuns; ++run) {
    const std::int64_t cursor = bench::Must(app.ChannelWait("corvale", -1, 0s), "reading the cursor").Cursor;
    const auto start = bench::Clock::now();
    const std::string id =
        bench::Must(app.ChannelSend("corvale", "agent", kc::Json{{"text", "Q?"}}, "", "", frame), "sending");
    const auto sent = bench::Clock::now();
    for (std::int64_t after = cursor;;) {
      auto got = bench::Must(app.ChannelWait("corvale", after, 25s), "waiting for the reply");
      after = got.Cursor;
      if (std::any_of(got.Messages.begin(), got.Messages.end(), [&](const kc::Message& m) { return m.InReplyTo == id; })) {
        break;
      }
    }
    const auto back = bench::Clock::now();
    std::lock_guard lock(mu);
    leg[0].push_back(std::chrono::duration<double>(sent - start).count());
    leg[1].push_back(std::chrono::duration<double>(took - sent).count());
    leg[2].push_back(std::chrono::duration<double>(replied - took).count());
    leg[3].push_back(std::chrono::duration<double>(back - replied).count());
  }
  double median[4], total = 0;
  for (int i = 0; i < 4; ++i) total += median[i] = bench::Summarise(leg[i]).Median;
  bench::Part("send through the application's node API", median[0], total);
  bench::Part("pushed to the agent, out of its Wait", median[1], total);
  bench::Part("the agent's reply sent through its API", median[2], total);
  bench::Part("collected back, out of the sender's Wait", median[3], total);
  bench::Note(fmt::format("fastest runs: channel / plain {:.1f}x", stats[0].Min / stats[1].Min));
  bench::Verdict("channel / plain POST round trip, medians", stats[0].Median / stats[1].Median, bench::AtMost(3));
  bench::PeakMemory();
  return 0;
}
