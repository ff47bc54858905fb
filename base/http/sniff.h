#pragma once
// Content sniffing by the MIME Sniffing standard: the type of some bytes when
// nothing trustworthy says what they are (an upload's own claim is not).

#include <cstddef>
#include <string>
#include <string_view>

namespace base::http {

// How many leading bytes the sniffing looks at.
inline constexpr std::size_t kSniffLen = 512;

// The content type of data, from at most its first kSniffLen bytes:
// "image/png", "text/html; charset=utf-8", "text/plain; charset=utf-8",
// "application/octet-stream" when nothing matches, and so on.
std::string DetectContentType(std::string_view data);

}  // namespace base::http
