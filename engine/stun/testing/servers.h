#pragma once
// Tests only: STUN servers on loopback (coturn, stund) started as children on
// ports the system has just given back, and the helpers they need.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net.h"
#include "engine/stun/stun.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"

namespace kestrune::stun::testing {

using namespace std::chrono_literals;
using zelt::testkit::ChildProcess;

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

inline std::unique_ptr<base::net::UdpConn> OpenUDP() {
  auto u = base::net::ListenUDP(0);
  EXPECT_TRUE(u) << (u ? "" : u.error().Text());
  return u ? std::move(*u) : nullptr;
}

// True once the server at port answers a query, within a few seconds; false
// at once when it could not bind the port.
inline bool Answering(int port, const ChildProcess& server) {
  auto probe = OpenUDP();
  if (!probe) return false;
  UdpSocket s(*probe);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (zelt::testkit::WaitEnded(server.Pid(), 0ms)) return false;
    if ((server.Out() + server.Err()).find("in use") != std::string::npos) return false;
    if (Query(s, Loopback(port), 200ms)) return true;
  }
  return false;
}

struct Server {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// A server started by start(port) on a port the system has just given back;
// another port is tried when something took that one first.
inline Server Started(const std::function<std::unique_ptr<ChildProcess>(int port)>& start) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = zelt::testkit::ClosedUDPPort();
    auto p = start(port);
    if (Answering(port, *p)) return {std::move(p), port};
    last = p->Out() + p->Err();
  }
  ADD_FAILURE() << "the STUN server never answered:\n" << last;
  return {};
}

inline Server Coturn(const zelt::testkit::TempDir& dir) {
  return Started([&](int port) {
    const std::string p = std::to_string(port);
    return std::make_unique<ChildProcess>(
        "/usr/bin/turnserver",
        std::vector<std::string>{"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1",
                                 "--listening-port", p, "--pidfile", dir.Join("coturn-" + p + ".pid"), "--db",
                                 dir.Join("turndb-" + p), "--log-file", "stdout"},
        std::map<std::string, std::string>{});
  });
}

}  // namespace kestrune::stun::testing
