#pragma once
// Who may talk to a server meant only for this machine (the dashboard, the
// node API). Such a server listens on the loopback address only, and every
// request must name it by a loopback name and its own port, so a page on
// another site cannot reach it through a host name that resolves to
// 127.0.0.1 (DNS rebinding). Commands (POSTs, WebSocket upgrades) must also
// come from the server's own origin, so another site's page in the same
// browser cannot send them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http/server.h"

namespace base::http {

// True for "localhost", "127.0.0.1" or "[::1]" (any case) with ":port"; a
// Host without a port means port 80.
bool LoopbackHost(std::string_view host, std::uint16_t port);

// The port of a listening address ("ip:port", "[ip6]:port") on the loopback
// network (127.0.0.0/8, ::1); nullopt for any other address.
std::optional<std::uint16_t> LoopbackPort(std::string_view addr);

// True when the request carries no Origin and its Sec-Fetch-Site, when sent,
// does not say another site; or when its Origin is "http://" (over TLS
// "https://") and its Host.
bool SameOrigin(const Request& req);

}  // namespace base::http
