#pragma once
// Tests only: a sync session opened by hand on a loopback peer server, plain
// or over the secure wire, up to the server's hello.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/wire/wire.h"

namespace kestrune::sync::testing {

class SessionClient {
 public:
  // With sec the session is secured and proves its seed's node id.
  SessionClient(int port, const std::optional<SecCfg>& sec) {
    auto o = detail::openPeer("", "127.0.0.1", port, "corvale", std::chrono::seconds(20), sec, false);
    EXPECT_TRUE(o) << (o ? "" : o.error().Err.Text());
    if (!o) return;
    o_ = std::move(*o);
    for (;;) {
      auto ext = o_->w().ReadExt();
      EXPECT_TRUE(ext) << (ext ? "" : ext.error().Text());
      if (!ext) return;
      if (ext->ID == wire::kExtHandshakeID) {
        ext_ = detail::syncIDOf(ext->Dict);
        break;
      }
    }
    hello_ = Next();
    EXPECT_EQ(TypeOf(hello_), kMsgHello);
  }
  const bencode::Dict& ServerHello() const { return hello_; }
  void Send(const bencode::Dict& d) { EXPECT_TRUE(o_ && o_->w().WriteExt(ext_, d)); }
  // The next message; empty when the read failed.
  bencode::Dict Next() {
    if (!o_) return {};
    o_->stream().SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto ext = o_->w().ReadExt();
    return ext ? ext->Dict : bencode::Dict{};
  }
  // Whether the server ended the connection (rather than letting it wait).
  bool ClosedByServer() {
    for (;;) {
      if (!o_) return false;
      o_->stream().SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      auto ext = o_->w().ReadExt();
      if (!ext) return !ext.error().Is(base::net::kTimeout);
    }
  }
  // The stream under the session.
  base::net::Conn& Stream() { return o_->stream(); }

 private:
  std::unique_ptr<detail::opened> o_;
  std::uint8_t ext_ = 0;
  bencode::Dict hello_;
};

}  // namespace kestrune::sync::testing
