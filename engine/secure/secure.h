#pragma once
// The secure wire: a raw stream between two nodes turned into an
// authenticated, encrypted one. Each side proves its long-lived Ed25519 key
// by signing a hash of the handshake; each direction then has its own
// AES-256-GCM key, and every write becomes length-prefixed sealed frames.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/secure/constants.h"

namespace kestrune::secure {

class Sealer;  // one direction's AES-256-GCM context, kept frame after frame

// One secured session over the raw stream it owns. Read and Write share no
// state, so one task may read while another writes; two writers, or two
// readers, must take turns. Close, addresses and deadlines are the raw
// stream's.
class Conn final : public base::net::Conn {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Plaintext left from the last opened frame first, without touching the
  // stream; then the next frames, empty ones skipped. After any failure the
  // session is lost and every later Read gives the same failure.
  base::Result<std::size_t> Read(std::span<char> buf) override;
  // One frame per 32 MiB of data, in order; an empty write is one empty frame.
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close() override { return raw_->Close(); }
  void SetReadDeadline(base::net::TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(base::net::TimePoint t) override { raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  friend base::Result<std::unique_ptr<Conn>> newConn(std::unique_ptr<base::net::Conn>& raw,
                                                     std::string_view send_key, std::string_view recv_key,
                                                     std::string_view send_dir, std::string_view recv_dir);
  Conn() = default;
  base::Result<void> seal(std::string_view data);
  base::Result<std::uint32_t> nextLength();
  base::Result<void> openFrame(std::uint32_t len, char* dst, bool grow);

  std::unique_ptr<base::net::Conn> raw_;
  std::unique_ptr<Sealer> send_;
  std::unique_ptr<Sealer> recv_;
  std::array<char, 4> send_dir_{};
  std::array<char, 4> recv_dir_{};
  std::uint64_t send_n_ = 0;  // frames sealed, whether or not they went out
  std::string send_buf_;      // a frame's sealed piece on its way out
  std::uint64_t recv_n_ = 0;  // frames opened
  std::string pt_;            // plaintext of the last frame larger than the reader's buffer
  std::size_t pt_len_ = 0;    // bytes of pt_ that frame filled
  std::size_t pt_used_ = 0;   // bytes of those already handed out
  std::optional<base::Error> failed_;
};

// A finished handshake: the session and the other side's proven node id.
struct Session {
  std::unique_ptr<Conn> conn;
  std::string node_id;
};

// The initiator's handshake. An empty expected_id accepts any responder;
// otherwise a responder of another id fails it after its 128 bytes and
// nothing more is sent. On success the session owns raw; on failure raw is
// left with the caller, unclosed, its deadlines as they were.
base::Result<Session> Client(std::unique_ptr<base::net::Conn>& raw, std::string_view seed,
                             std::string_view public_key, std::string_view expected_id);

// The responder's handshake over a stream positioned just after the first
// byte of the magic. Any initiator with a valid signature is accepted: the id
// returned is the only identity it proved. raw is taken as by Client.
base::Result<Session> Server(std::unique_ptr<base::net::Conn>& raw, std::string_view seed,
                             std::string_view public_key);

}  // namespace kestrune::secure
