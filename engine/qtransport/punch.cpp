// Hole punching: a sender task probes the candidates while the caller's task
// reads the non-QUIC queue for the other side's probes.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "engine/qtransport/endpoint.h"
#include "engine/qtransport/wire.h"

namespace kestrune::qtransport {

namespace {

using Steady = std::chrono::steady_clock;

std::string Seconds(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

bool ProbeHead(std::string_view d) {
  return d.size() >= kProbeHead && d[0] == kProbeLead && d.substr(1, kProbeMagic.size()) == kProbeMagic;
}

}  // namespace

base::Result<std::vector<std::string>> Endpoint::punch(const base::Context& ctx,
                                                       const std::vector<std::string>& candidates,
                                                       std::uint32_t token, bool learn) {
  if (candidates.empty()) return base::Errorf("no address to punch to");
  std::vector<base::net::UdpAddr> kept;
  std::map<std::string, std::size_t> position;  // canonical text → the last candidate position giving it
  const std::size_t n = std::min(candidates.size(), kPunchCandidates);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = base::net::ResolveUDPAddr(candidates[i]);
    if (!a) continue;  // no IPv4 form
    kept.push_back(*a);
    position[a->String()] = i;
  }
  if (kept.empty()) return base::Errorf("no candidate resolved");

  auto [budget, stop] = base::Context::WithTimeout(ctx, kPunchBudget);
  const std::string probe = Probe(token);
  std::jthread sender([this, &kept, &probe, budget = budget] {
    for (auto next = Steady::now();; ) {
      for (const auto& a : kept) (void)WriteTo(probe, a);  // a lost probe is the next tick's to repeat
      next += kPunchInterval;
      if (!budget.SleepFor(next - Steady::now())) return;
    }
  });

  std::vector<char> buf(kPunchReadBuffer);
  std::map<std::string, bool> heard;  // text → is a candidate
  std::optional<Steady::time_point> first;
  for (;;) {
    if (first && Steady::now() - *first >= kPunchSettle) break;
    base::Result<base::net::Datagram> got = base::Errorf("unread");
    if (first) {
      auto [settle, done] = base::Context::WithDeadline(budget, *first + kPunchSettle);
      got = ReadNonQUIC(settle, buf);
      done();
    } else {
      got = ReadNonQUIC(budget, buf);
    }
    if (!got) break;
    const std::string_view d(buf.data(), got->N);
    if (!ProbeHead(d)) continue;
    const std::string from = got->From.String();
    const bool candidate = position.contains(from);
    if (heard.contains(from)) continue;
    if (learn) {
      if (d.size() < kProbeSize || d.substr(kProbeHead, 4) != probe.substr(kProbeHead, 4)) continue;
    } else if (!candidate) {
      continue;
    }
    heard[from] = candidate;
    if (!first) first = Steady::now();
  }
  stop();
  sender.join();

  if (heard.empty()) {
    if (learn) return base::Errorf("no probe with our token came back in {}", Seconds(kPunchBudget));
    return base::Errorf("no probe came back from any of {} candidate(s) in {}", kept.size(), Seconds(kPunchBudget));
  }
  std::vector<std::string> out;
  for (const auto& [text, candidate] : heard)
    if (candidate) out.push_back(text);
  std::sort(out.begin(), out.end(),
            [&](const std::string& a, const std::string& b) { return position.at(a) < position.at(b); });
  // Others follow in byte order of their text, which the map already keeps.
  for (const auto& [text, candidate] : heard)
    if (!candidate) out.push_back(text);
  return out;
}

base::Result<std::vector<std::string>> Endpoint::PunchAll(const base::Context& ctx,
                                                          const std::vector<std::string>& candidates,
                                                          std::uint32_t token) {
  return punch(ctx, candidates, token, false);
}

base::Result<std::vector<std::string>> Endpoint::PunchLearn(const base::Context& ctx,
                                                            const std::vector<std::string>& candidates,
                                                            std::uint32_t token) {
  return punch(ctx, candidates, token, true);
}

base::Result<std::string> Endpoint::Punch(const base::Context& ctx, const std::vector<std::string>& candidates,
                                          std::uint32_t token) {
  auto heard = PunchAll(ctx, candidates, token);
  if (!heard) return std::unexpected(heard.error());
  return heard->front();
}

base::Result<std::unique_ptr<base::net::Conn>> Endpoint::PunchAndDial(const base::Context& ctx,
                                                                      const std::vector<std::string>& candidates,
                                                                      std::uint32_t token) {
  auto heard = PunchAll(ctx, candidates, token);
  if (!heard) return std::unexpected(heard.error());
  std::optional<base::Error> last;
  for (const auto& a : *heard) {
    auto c = Dial(ctx, a);
    if (c) return c;
    last = c.error();
  }
  std::string list;
  for (const auto& a : *heard) list += (list.empty() ? "" : " ") + a;
  return base::Wrapf(*last, "holes opened to [{}] but QUIC would not connect through any", list);
}

}  // namespace kestrune::qtransport
