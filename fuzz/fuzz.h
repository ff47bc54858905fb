#pragma once
// What the fuzz targets share. A broken promise aborts, which libFuzzer
// reports as a crash with the input that caused it; an exception that escapes
// a parser does the same through std::terminate.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelt::fuzz {

inline void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether view lies inside whole: a parser that hands back views into its
// input must not point anywhere else.
inline bool Inside(std::string_view view, std::string_view whole) {
  return view.empty() || (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

// Removes the folder, with what is in it, when the process exits.
inline void RemoveAtExit(std::string dir) {
  static std::string held;
  held = std::move(dir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(held, ec);
  });
}

}  // namespace zelt::fuzz
