// For the shell's tests: stands in for the browser that an address is opened
// in. Appends each argument after the first to the file the first names, one
// line each, in UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "base/wide.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  FILE* out = _wfopen(argv[1], L"ab");
  if (out == nullptr) return 3;
  for (int i = 2; i < argc; ++i) {
    const std::string line = base::Narrow(argv[i]) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fclose(out);
  return 0;
}
