#pragma once
// The opening that every one-shot request and a push share: a fresh
// connection to the peer's sync port, the secure wire when asked for, the
// BitTorrent handshake on the library infohash and this side's extension
// handshake. Reading the peer's extension handshake is the caller's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/round.h"
#include "engine/wire/wire.h"

namespace kestrune::sync::detail {

// Where an opening failed, for callers that word each step's failure.
enum class Stage { kDial, kSecure, kHandshake, kExtHandshake };

struct OpenFailure {
  Stage At;
  base::Error Err;
};

// An opened conversation; the connection is closed when it goes.
class opened {
 public:
  opened(std::unique_ptr<base::net::Conn> c, std::string proven)
      : stream_(std::move(c)), w_(*stream_), proven_(std::move(proven)) {}
  ~opened() {
    if (stream_) (void)stream_->Close();
  }
  opened(const opened&) = delete;
  opened& operator=(const opened&) = delete;
  base::net::Conn& stream() { return *stream_; }
  wire::Conn& w() { return w_; }
  // The node id the secure wire proved; empty without it.
  const std::string& proven() const { return proven_; }
  // The stream, now the caller's to close; nothing else of this may be used after.
  std::unique_ptr<base::net::Conn> release() { return std::move(stream_); }

 private:
  std::unique_ptr<base::net::Conn> stream_;
  wire::Conn w_;
  std::string proven_;
};

// Dials host:port for op (a dial failure is counted under op and the
// address; an empty op counts none), sets the deadline to now + timeout,
// runs the secure wire with sec, then both handshakes. With idle set, as a
// push or a round wants, a positive timeout is also the idle limit, and any
// other sets no deadline.
std::expected<std::unique_ptr<opened>, OpenFailure> openPeer(const std::string& op, const std::string& host, int port,
                                                             const std::string& library,
                                                             std::chrono::nanoseconds timeout,
                                                             const std::optional<SecCfg>& sec, bool idle);

// The same opening over a stream dialled and given its deadlines by the
// caller: the secure wire with sec, then both handshakes. The stream is
// closed on every failure.
std::expected<std::unique_ptr<opened>, OpenFailure> openOver(std::unique_ptr<base::net::Conn> stream,
                                                             const std::string& library,
                                                             const std::optional<SecCfg>& sec);
// openOver on the 20 bytes of any infohash, as a channels-only session opens.
std::expected<std::unique_ptr<opened>, OpenFailure> openOn(std::unique_ptr<base::net::Conn> stream,
                                                           std::string_view infohash,
                                                           const std::optional<SecCfg>& sec);

// The peer's id for the sync extension in its extension handshake, 0 when
// it names none that fits a message id.
std::uint8_t syncIDOf(const bencode::Dict& ext_handshake);

}  // namespace kestrune::sync::detail
