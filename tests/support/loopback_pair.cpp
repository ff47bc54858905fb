#include "tests/support/loopback_pair.h"

#include <chrono>
#include <stdexcept>

namespace zelt::testkit {

LoopbackPair ConnectLoopback() {
  using namespace std::chrono_literals;
  auto ln = base::net::Listen(0);
  if (!ln) throw std::runtime_error("listening on loopback: " + ln.error().Message());
  auto dialed = base::net::DialTCP("127.0.0.1", (*ln)->Port(), 5s);
  if (!dialed) throw std::runtime_error("dialling loopback: " + dialed.error().Message());
  auto accepted = (*ln)->Accept();
  if (!accepted) throw std::runtime_error("accepting on loopback: " + accepted.error().Message());
  LoopbackPair p{std::move(*ln), std::move(*dialed), std::move(*accepted)};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  p.dialed->SetDeadline(deadline);
  p.accepted->SetDeadline(deadline);
  return p;
}

}  // namespace zelt::testkit
