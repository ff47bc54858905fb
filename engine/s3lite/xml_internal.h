#pragma once
// Reading the store's XML replies: error documents and listing pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/s3lite/client.h"

namespace kestrune::s3lite {

// The Code of an XML error document; empty for anything else.
std::string ErrorCode(std::string_view body);

// A decimal integer that fills s; nullopt otherwise.
std::optional<std::int64_t> ParseInt(std::string_view s);

// Calls fn for each object of one ListObjectsV2 page, in order, stopping at
// its first failure. Returns the continuation token when the page says more
// follow, else empty. A reply that is not XML, or an object size that is not
// a number, fails naming prefix.
base::Result<std::string> ReadListPage(std::string_view body, std::string_view prefix, const ListFunc& fn);

}  // namespace kestrune::s3lite
