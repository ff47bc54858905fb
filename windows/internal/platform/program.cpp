#include "windows/internal/platform/program.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/wide.h"
#endif

namespace zelt::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide != nullptr) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(base::Narrow(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8Console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
}

}  // namespace zelt::platform
