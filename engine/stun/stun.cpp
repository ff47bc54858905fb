/*
 * Discover runs Query on the servers one by one and folds the results into a Discovery, so a
 * failing server costs one error and the loop goes on. Query sends the bytes BindingRequest
 * builds, then hands each datagram it reads to ParseSuccess until one yields an address or the
 * deadline ends the wait. Queries share nothing but the socket, whose read deadline each one sets
 * and then clears.
 */
#include "engine/stun/stun.h"

#include <algorithm>
#include <cstring>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/stun/constants.h"

namespace kestrune::stun {

using base::net::UdpAddr;

namespace {

using Steady = std::chrono::steady_clock;

// Both bytes go through unsigned char, since a signed char of 0x80 or more would sign-extend and
// spoil the other byte. The caller must have checked that p[1] is readable.
std::uint16_t U16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v & 0xffff));
}

std::string BindingRequest(std::string_view txid) {
  std::string req;
  PutU16(req, kBindingRequest);
  PutU16(req, 0);
  PutU32(req, kMagicCookie);
  req += txid;
  return req;
}

// The address a success response for txid carries; nullopt for any other
// datagram. Never reads past msg, whatever its length fields say.
std::optional<UdpAddr> ParseSuccess(std::string_view msg, std::string_view txid) {
  if (msg.size() < kHeaderSize || U16(msg.data()) != kBindingSuccess) return std::nullopt;
  std::string cookie;
  PutU32(cookie, kMagicCookie);
  if (msg.substr(4, 4) != cookie || msg.substr(8, kTransactionIDSize) != txid) return std::nullopt;
  // The header's length leaves out the 20-byte header itself, and it may claim more than arrived,
  // so the smaller end wins.
  const std::size_t end = std::min(msg.size(), kHeaderSize + U16(msg.data() + 2));
  std::size_t off = kHeaderSize;
  while (off + kAttrHeaderSize <= end) {
    const std::uint16_t type = U16(msg.data() + off);
    const std::size_t len = U16(msg.data() + off + 2);
    const std::size_t value = off + kAttrHeaderSize;
    // The loop condition keeps value at or below msg.size(), so this subtraction cannot wrap.
    if (len > msg.size() - value) return std::nullopt;
    const bool address = type == kMappedAddress || type == kXorMappedAddress;
    if (address && len >= kIPv4ValueSize && static_cast<unsigned char>(msg[value + 1]) == kFamilyIPv4) {
      UdpAddr a;
      a.Port = U16(msg.data() + value + 2);
      std::memcpy(a.IP.data(), msg.data() + value + 4, 4);
      if (type == kXorMappedAddress) {
        // The port is masked with the cookie's upper half: 0x373C on the wire becomes 0x162E, port
        // 5678.
        a.Port ^= static_cast<int>(kMagicCookie >> 16);
        for (std::size_t i = 0; i < 4; ++i) a.IP[i] ^= static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
      }
      return a;
    }
    // Values are padded to four bytes and len leaves the padding out: a len of 5 moves on by 8, a
    // len of 4 by 4.
    off = value + (len + 3) / 4 * 4;
  }
  return std::nullopt;
}

// Removes the socket's read deadline when the query ends, whichever way.
struct DeadlineReset {
  Socket& s;
  ~DeadlineReset() { (void)s.SetReadDeadline(base::net::kNoDeadline); }
};

}  // namespace

base::Result<void> UdpSocket::SetReadDeadline(base::net::TimePoint t) {
  conn_.SetReadDeadline(t);
  return base::Ok();
}

base::Result<UdpAddr> Query(Socket& socket, std::string_view server, std::chrono::nanoseconds timeout) {
  auto to = base::net::ResolveUDPAddr(server);
  if (!to) return base::Wrapf(to.error(), "resolve {}", server);
  // A fresh id for each query keeps a late answer to an earlier one from matching.
  auto txid = keys::RandomBytes(kTransactionIDSize);
  if (!txid) return std::unexpected(txid.error());
  const std::string req = BindingRequest(*txid);

  const auto deadline = Steady::now() + timeout;
  if (auto r = socket.SetReadDeadline(deadline); !r) return std::unexpected(r.error());
  // Declared only once the deadline is set, so every return below clears it.
  DeadlineReset reset{socket};
  if (auto w = socket.WriteTo(req, *to); !w) return std::unexpected(w.error());
  char buf[kReadBufferSize];
  // The deadline is fixed before the loop, so unrelated datagrams cannot prolong the wait.
  while (Steady::now() < deadline) {
    auto d = socket.ReadFrom(buf);
    if (!d) return std::unexpected(d.error());
    if (auto a = ParseSuccess(std::string_view(buf, d->N), *txid)) return *a;
  }
  return base::Errorf("{} did not answer in {}", server, base::FormatDuration(timeout));
}

Discovery Discover(Socket& socket, std::vector<std::string> servers, std::chrono::nanoseconds timeout) {
  if (servers.empty()) servers = Servers();
  Discovery d;
  d.Asked = static_cast<int>(servers.size());
  for (const std::string& server : servers) {
    auto a = Query(socket, server, timeout);
    if (!a) {
      d.Errors.push_back(base::Error::Wrap(server, a.error()));
      continue;
    }
    ++d.Answered;
    if (std::find(d.Mappings.begin(), d.Mappings.end(), *a) == d.Mappings.end()) d.Mappings.push_back(*a);
  }
  if (d.Mappings.size() == 1) d.Public = d.Mappings.front();
  return d;
}

std::vector<std::string> Servers() {
  std::vector<std::string> out;
  const std::string list = base::EnvTrimmed(std::string(kServersEnv));
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Without a comma the piece was the whole rest, so an empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (out.empty()) out.assign(kDefaultServers.begin(), kDefaultServers.end());
  return out;
}

}  // namespace kestrune::stun
