#pragma once
// Tests only: a BitTorrent handshake sent from a chosen loopback address, to
// see whether a seeding server answers a peer there.

#include <chrono>
#include <string>
#include <string_view>

#include "tests/support/loopback_socket.h"

namespace kestrune::xfer::testing {

// The server's reply to a handshake for infohash (20 bytes) sent from
// from_ip to 127.0.0.1:port: its 68-byte handshake, or what came before the
// connection ended (empty when it was closed unanswered) within 10 s.
inline std::string HandshakeReplyFrom(const std::string& from_ip, int port, std::string_view infohash) {
  namespace kit = zelt::testkit;
  const int fd = kit::DialLoopbackFrom(from_ip, static_cast<std::uint16_t>(port));
  if (fd < 0) return "";
  struct Closer {
    int fd;
    ~Closer() { kit::CloseSocket(fd); }
  } closer{fd};
  std::string hs = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
  hs += infohash;
  hs += std::string("-ZT0001-") + std::string(12, 'p');
  if (kit::SendSome(fd, hs.data(), hs.size()) != static_cast<long>(hs.size())) return "";
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 68) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !kit::Readable(fd, left)) break;
    char buf[68];
    const long n = kit::RecvSome(fd, buf, 68 - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace kestrune::xfer::testing
