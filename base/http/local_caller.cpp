/*
 * Decides from text alone whether a request is aimed at this machine's own server and comes from
 * its own pages. LoopbackPort takes the port from a listening address, LoopbackHost holds a Host
 * value against a port, and SameOrigin compares Origin with Host. SameOrigin needs LoopbackHost
 * beside it: a foreign name that resolves here sends a matching Origin and Host.
 */
#include "base/http/local_caller.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/utf8.h"

namespace base::http {

bool LoopbackHost(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, so the comparison below is with "[::1]".
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  if (!base::EqualFoldASCII(name, "localhost") && name != "127.0.0.1" && name != "[::1]") return false;
  // Wider than the port, so 73616 stays 73616 and does not wrap to 8080.
  unsigned long want = port_text.empty() ? 80 : 0;
  if (!port_text.empty()) {
    // from_chars would stop at the x of "8080x" and still succeed, so the characters are checked
    // first.
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), want);
    if (err != std::errc()) return false;
  }
  return want == port;
}

std::optional<std::uint16_t> LoopbackPort(std::string_view addr) {
  // The last colon, since an IPv6 address has colons of its own.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (ip != "[::1]" && !ip.starts_with("127.")) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  return port;
}

bool SameOrigin(const Request& req) {
  auto origin = req.Header("Origin");
  if (!origin) {
    auto site = req.Header("Sec-Fetch-Site");
    // A request with neither header passes; one marked "same-site" does not.
    return !site || base::EqualFoldASCII(*site, "same-origin") || base::EqualFoldASCII(*site, "none");
  }
  auto host = req.Header("Host");
  return host && !host->empty() && base::EqualFoldASCII(*origin, (req.tls ? "https://" : "http://") + *host);
}

}  // namespace base::http
