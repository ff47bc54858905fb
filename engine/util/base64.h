#pragma once
// Standard base64 (RFC 4648, with padding), as the engine's stored and shipped
// texts use it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::util {

std::string Base64Encode(std::string_view bytes);

// Decodes standard base64 with padding; line breaks are skipped, any other
// character outside the alphabet, a wrong length or bad padding fails.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kestrune::util
