#pragma once
// For the program's tests: a FILE* that keeps what is written to it, in a
// temporary file, so that it works where open_memstream does not (Windows).

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace zelt::testing {

class CapturedFile {
 public:
  CapturedFile() : f_(std::fopen(dir_.Join("out").c_str(), "w+b")) {
    if (f_ == nullptr) throw std::runtime_error("cannot open a file to capture output in");
  }
  ~CapturedFile() { std::fclose(f_); }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* get() const { return f_; }
  // Everything written so far.
  std::string Text() const {
    std::fflush(f_);
    const long end = std::ftell(f_);
    std::string text(static_cast<std::size_t>(end), '\0');
    std::rewind(f_);
    const std::size_t n = std::fread(text.data(), 1, text.size(), f_);
    text.resize(n);
    std::fseek(f_, 0, SEEK_END);
    return text;
  }

 private:
  testkit::TempDir dir_{"zelt-captured"};
  std::FILE* f_;
};

}  // namespace zelt::testing
