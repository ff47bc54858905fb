#pragma once
// gzip streams in memory, with a bound on what decompression may produce.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// One gzip stream of data at the fastest level.
Result<std::string> Gzip(std::string_view data);

// What Gunzip does with a text longer than its limit.
enum class OverLimit {
  kCut,   // keep the first limit bytes; no failure
  kFail,  // fail "gzip: more than <limit> bytes of text"
};

// The text of one or more concatenated gzip streams, never more than limit
// bytes of it; empty, corrupt or cut-short input fails.
Result<std::string> Gunzip(std::string_view gz, std::size_t limit, OverLimit over);

}  // namespace base
