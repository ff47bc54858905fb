#pragma once
// Tests only: a sync server on loopback that serves each connection by a
// script, after both handshakes, and records what the client sent.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/messages.h"
#include "engine/wire/wire.h"

namespace kestrune::sync::testing {

// The peer's side of one connection, as a script drives it.
class Side {
 public:
  explicit Side(wire::Conn& w, std::uint8_t ext) : w_(w), ext_(ext) {}
  void Send(const bencode::Dict& d) { EXPECT_TRUE(w_.WriteExt(ext_, d)); }
  // The next message's dictionary, recorded; none once the client stops.
  std::optional<bencode::Dict> Next() {
    auto e = w_.ReadExt();
    if (!e) return std::nullopt;
    got.push_back(e->Dict);
    return e->Dict;
  }
  // Reads until the client's bye, or the end.
  void UntilBye() {
    while (auto d = Next()) {
      if (TypeOf(*d) == kMsgBye) return;
    }
  }
  std::vector<bencode::Dict> got;

 private:
  wire::Conn& w_;
  std::uint8_t ext_;
};

// A sync server that serves conns connections, one after another, each by
// the script and then closed.
class Scripted {
 public:
  // n counts the connections from 0.
  using Script = std::function<void(Side& s, int n)>;
  explicit Scripted(std::function<void(Side&)> script, bool names_sync = true)
      : Scripted([script](Side& s, int) { script(s); }, 1, names_sync) {}
  Scripted(Script script, int conns, bool names_sync = true) {
    auto ln = base::net::Listen(0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::jthread([this, script = std::move(script), conns, names_sync] {
      for (int n = 0; n < conns; ++n) serve(script, n, names_sync);
    });
  }
  // Stops waiting for connections that never came.
  ~Scripted() { (void)ln_->Close(); }
  int Port() const { return port_; }
  // What the client sent, once every script has ended.
  std::vector<bencode::Dict> Got() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  std::vector<MsgType> Types() {
    std::vector<MsgType> out;
    for (const auto& d : Got()) out.push_back(TypeOf(d));
    return out;
  }

 private:
  void serve(const Script& script, int n, bool names_sync) {
    auto c = ln_->Accept();
    if (!c) return;
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    wire::Conn w(**c);
    if (!w.ReadHandshake() || !w.WriteHandshake(LibraryInfohash("lib"), "-TEST00-abcdefghijkl")) return;
    if (!w.ExtHandshake(names_sync ? std::map<std::string, int>{{"lirso_sync", 3}}
                                   : std::map<std::string, int>{{"ut_pex", 3}})) {
      return;
    }
    auto theirs = w.ReadExt();
    if (!theirs) return;
    const auto ext = static_cast<std::uint8_t>(*theirs->Dict["m"].AsDict()->at("lirso_sync").Int());
    Side side(w, ext);
    script(side, n);
    got_.insert(got_.end(), side.got.begin(), side.got.end());
    (void)(*c)->Close();
  }

  std::unique_ptr<base::net::Listener> ln_;
  int port_ = 0;
  std::vector<bencode::Dict> got_;
  std::jthread thread_;
};

}  // namespace kestrune::sync::testing
