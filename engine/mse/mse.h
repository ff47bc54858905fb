#pragma once
// The responder side of BitTorrent's Message Stream Encryption, so that
// clients that encrypt by default can still reach the node: a Diffie-Hellman
// exchange over a fixed 768-bit prime, SHA-1 markers, then RC4 streams or
// plaintext as the initiator offered.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/mse/rc4.h"

namespace kestrune::mse {

// The 768-bit prime, big-endian, 96 bytes as hexadecimal.
inline constexpr std::string_view kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
inline constexpr unsigned kGenerator = 2;
inline constexpr std::size_t kKeySize = 96;  // public keys and the secret, left-padded
inline constexpr std::string_view kVC{"\0\0\0\0\0\0\0\0", 8};
inline constexpr std::uint32_t kProvidePlaintext = 0x01;
inline constexpr std::uint32_t kProvideRC4 = 0x02;
inline constexpr std::size_t kMaxPad = 512;
inline constexpr std::size_t kMaxIA = 2048;
inline constexpr std::size_t kReq1Window = 4096;  // bytes searched for req1 after their key
inline constexpr std::size_t kDiscard = 1024;      // keystream bytes dropped before first use

// The connection after the handshake: the initiator's initial payload first,
// then the stream, through the RC4 streams when they were chosen. One task
// may read while another writes; the two streams are independent.
class Conn final : public base::net::WrapConn {
 public:
  Conn(std::unique_ptr<base::net::Conn> conn, std::unique_ptr<RC4> in, std::unique_ptr<RC4> out, std::string pre);
  // From pre while it holds bytes, without touching the stream.
  base::Result<std::size_t> Read(std::span<char> buf) override;
  // Encrypted into a fresh buffer and written in one call when RC4 was chosen.
  base::Result<void> Write(std::string_view data) override;

 private:
  std::unique_ptr<RC4> in_;   // null with plaintext
  std::unique_ptr<RC4> out_;  // null with plaintext
  std::string pre_;
  std::size_t pre_used_ = 0;
};

struct Accepted {
  std::unique_ptr<Conn> conn;
  std::string infohash;  // the served infohash the initiator proved to know
};

using Infohashes = std::function<std::vector<std::string>()>;

// One pass of the handshake on conn, whose first bytes the caller has already
// read as sniffed. Sets no deadline; on success the connection owns conn, on
// failure conn is left with the caller, unclosed.
base::Result<Accepted> Accept(std::unique_ptr<base::net::Conn>& conn, std::string_view sniffed,
                              const Infohashes& served);

// An optional hook told the first bytes of both public keys and of req1 and
// how much PadA came before req1; never the secret. Null (the default) for none.
using TraceFunc = void (*)(std::string_view line);
void SetTrace(TraceFunc fn);

}  // namespace kestrune::mse
