#pragma once
// A secured session with one peer: a connection secured by the secure wire,
// carrying the BitTorrent handshake on an infohash and the sync extension,
// that serves any number of request/reply exchanges until it is closed.
// Channel traffic between nodes runs on it.
//
// A session carries one exchange at a time: two tasks on one session would
// take each other's replies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/identity.h"
#include "engine/sync/round.h"

namespace kestrune::sync {

// The kind of a failure that is a peer's refusal, not a transport failure.
inline constexpr std::string_view kErrChanRefused = "chan_refused";

// The failure a peer's refusal becomes; msg is its whole message.
base::Error ChanRefused(std::string msg);

// The first 20 bytes of SHA-256 over "lirso-library:", "kestrune-channels:"
// and the node id: the infohash of that node's channels-only sessions.
std::string ChannelsInfohash(std::string_view node_id);

class SecureSession {
 public:
  SecureSession(std::unique_ptr<base::net::Conn> sock, std::uint8_t ext) : sock_(std::move(sock)), ext_(ext) {}
  // Closes as Close does when the owner has not.
  ~SecureSession();
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Sends req and reads until a message whose "t" is reply_type, skipping
  // every other; all within timeout. A write or read failure is returned as
  // it is, after which the session is unusable.
  base::Result<bencode::Dict> Do(const bencode::Dict& req, MsgType reply_type,
                                 std::chrono::nanoseconds timeout);
  // The peer's acknowledgement text; a refusal is of kind kErrChanRefused.
  base::Result<std::string> ChanPut(const std::string& channel, std::string msgs,
                                    std::chrono::nanoseconds timeout);
  // The messages text the peer holds beyond after, waited for up to wait
  // (the reply may take 30 s more); a refusal is of kind kErrChanRefused.
  base::Result<std::string> ChanWait(const std::string& channel, std::int64_t after, std::chrono::milliseconds wait);
  // Says bye and closes, taking at most 2 s; failures are ignored.
  void Close();

 private:
  std::unique_ptr<base::net::Conn> sock_;  // after the secure wire
  std::uint8_t ext_ = 0;                   // the peer's id for the sync extension
  bool closed_ = false;
};

// A session on the library infohash with the full hello.
base::Result<std::unique_ptr<SecureSession>> OpenSecureSession(const std::string& host, int port,
                                                               const std::string& library, const Identity& id,
                                                               const std::optional<SecCfg>& sec,
                                                               std::chrono::nanoseconds timeout);

// A session on any infohash; short_hello sends the channels-only form. The
// time-out bounds the whole opening. Without sec it fails before any dial;
// every failure after the dial closes the connection.
base::Result<std::unique_ptr<SecureSession>> openSecure(const std::string& host, int port, std::string_view infohash,
                                                        bool short_hello, const Identity& id,
                                                        const std::optional<SecCfg>& sec,
                                                        std::chrono::nanoseconds timeout);

}  // namespace kestrune::sync
