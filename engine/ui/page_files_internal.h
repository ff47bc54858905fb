#pragma once
// The browser page, built into the program as one document from engine/ui/page.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::ui {

struct PageFile {
  std::string_view path;  // "index.html"
  std::string_view data;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
};

std::span<const PageFile> PageFiles();

}  // namespace kestrune::ui
