#pragma once
// HTTP client over libcurl. Secrets in URLs or headers never reach an error
// text: errors name the method and the URL with its query removed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"

namespace base::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};  // whole transfer; 0 for none
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_response = std::size_t{1} << 30;  // larger bodies fail
  // When set, the body is handed over piece by piece instead of kept in the response.
  // Returning false ends the transfer early; the response (status, headers) is still returned.
  std::function<bool(std::string_view chunk)> on_body{};
};

struct ClientResponse {
  int status = 0;
  std::string reason{};  // the status line's reason phrase, "" when the server sent none
  Headers headers{};
  std::string body{};
  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Performs one request; a transfer failure or ctx ending is an error, any HTTP
// status is a response. The error has kind "canceled" when ctx ended it.
Result<ClientResponse> Do(const ClientRequest& req, const Context& ctx = {});

// The URL without its query and fragment, and with any password masked, for messages.
std::string RedactURL(std::string_view url);

}  // namespace base::http
