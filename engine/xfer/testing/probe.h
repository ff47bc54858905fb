#pragma once
// Tests only: a BitTorrent handshake sent from a chosen loopback address, to
// see whether a seeding server answers a peer there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kestrune::xfer::testing {

// The server's reply to a handshake for infohash (20 bytes) sent from
// from_ip to 127.0.0.1:port: its 68-byte handshake, or what came before the
// connection ended (empty when it was closed unanswered) within 10 s.
inline std::string HandshakeReplyFrom(const std::string& from_ip, int port, std::string_view infohash) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, from_ip.c_str(), &local.sin_addr);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return "";
  }
  std::string hs = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
  hs += infohash;
  hs += std::string("-ZT0001-") + std::string(12, 'p');
  if (::send(fd.get(), hs.data(), hs.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hs.size())) return "";
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 68) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[68];
    const ssize_t n = ::recv(fd.get(), buf, 68 - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace kestrune::xfer::testing
