#pragma once
// Tests only: reproducible contents and a forgiving file read.

#include <cstddef>
#include <string>

#include "base/file.h"

namespace kestrune::xfer::testing {

// n bytes that differ from piece to piece, and from salt to salt.
inline std::string Pattern(std::size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093 + salt) & 0xff);
  return s;
}

// The file's bytes; "" when it cannot be read.
inline std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

}  // namespace kestrune::xfer::testing
