#pragma once
// The browser page's files, built into the program from engine/ui/static.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::ui {

struct PageFile {
  std::string_view path;  // below static/, '/'-separated
  std::string_view data;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
};

std::span<const PageFile> PageFiles();

}  // namespace kestrune::ui
