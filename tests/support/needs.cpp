#include "tests/support/needs.h"

#include <unistd.h>

#include <cstdlib>

#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/os_file.h"
#include "base/process.h"
#include "tests/support/child_process.h"

namespace zelt::testkit {

Need Package(std::string name, std::string missing) { return {std::move(name), std::move(missing), true}; }

Need Feature(std::string what, std::string missing) { return {std::move(what), std::move(missing), false}; }

bool UnderCI() { return base::EnvSwitch("CI", false); }

std::string NeedText(const Need& need) {
  return "needs " + need.What + (need.FromSetup ? " (scripts/setup installs it)" : "") + ": " + need.Missing;
}

namespace {

#ifdef _WIN32
// scripts/test-windows leaves these cases out by name, saying why.
Need NotOnWindows(std::string package, std::string_view program) {
  return Package(std::move(package), std::string(program) + " has no Windows build in the Windows test run");
}
#endif

}  // namespace

Need Python3Module(std::string_view module, std::string package) {
#ifdef _WIN32
  (void)module;
  return NotOnWindows(std::move(package), "Python");
#else
  constexpr const char* kPython = "/usr/bin/python3";
  if (::access(kPython, X_OK) != 0) return Package(std::move(package), "/usr/bin/python3 is not installed");
  const RunResult probe = RunProgram({kPython, "-c", "import " + std::string(module)});
  if (probe.status == 0) return Package(std::move(package), "");
  return Package(std::move(package), std::string(module) + " cannot be imported under /usr/bin/python3");
#endif
}

Need Libtorrent() { return Python3Module("libtorrent", "python3-libtorrent"); }

Need PythonCryptography() { return Python3Module("cryptography", "python3-cryptography"); }

Need ProgramAt(std::string_view path, std::string package) {
  const std::string p(path);
#ifdef _WIN32
  // A Linux program (wine would start it, with Windows paths it cannot read).
  if (p.starts_with("/")) return NotOnWindows(std::move(package), p);
  const bool there = base::KindOf(p) == base::PathKind::kFile;  // the CRT's access knows no X_OK
#else
  const bool there = ::access(p.c_str(), X_OK) == 0;
#endif
  return Package(std::move(package), there ? "" : p + " is not installed");
}

std::string ToolPath(std::string_view name) {
#ifdef _WIN32
  const char* dir = std::getenv("ZELT_TOOLS");
  return (dir != nullptr ? std::string(dir) + "/" : std::string()) + std::string(name) + ".exe";
#else
  return "/usr/bin/" + std::string(name);
#endif
}

Need Node() {
#ifdef _WIN32
  return NotOnWindows("nodejs", "Node.js");
#else
  return Package("nodejs", base::LookPath("node") ? "" : "node is not on the PATH");
#endif
}

Need NodeModule(std::string_view node_modules, std::string_view name) {
  if (Need node = Node(); !node.Missing.empty()) return node;
  const std::string dir = std::string(node_modules) + "/" + std::string(name);
  return Package(std::string(name) + " (npm)",
                 base::FileExists(dir + "/package.json") ? "" : std::string(name) + " is not installed under " +
                                                                    std::string(node_modules));
}

}  // namespace zelt::testkit
