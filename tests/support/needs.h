#pragma once
// For tests that run against a real outside component (a program, a Python
// module, an npm package, something the machine must allow): without it the
// test skips, and under CI it fails naming what is missing, so that a CI run
// never passes by running less.

#include <string>
#include <string_view>

namespace zelt::testkit {

// What a test runs against, and why it is not here (empty when it is).
struct Need {
  std::string What;       // the package, or what the machine must allow
  std::string Missing;    // empty when present
  bool FromSetup = true;  // whether scripts/setup installs What
};

// A Debian or npm package that scripts/setup installs.
Need Package(std::string name, std::string missing);
// Something of the machine or of this process that no package provides.
Need Feature(std::string what, std::string missing);

// Whether this is a CI run: CI is set to anything but "0", "no", "off" or "false".
bool UnderCI();
// "needs python3-libtorrent (scripts/setup installs it): libtorrent cannot be imported under /usr/bin/python3"
std::string NeedText(const Need& need);

// The components several test programs share.
// Importable under /usr/bin/python3; on Windows never (no Windows build of
// Python or Node.js is in the dependency set).
Need Python3Module(std::string_view module, std::string package);
Need Libtorrent();                                                 // python3-libtorrent
Need PythonCryptography();                                         // python3-cryptography
Need ProgramAt(std::string_view path, std::string package);        // an executable file at path

// Where the tests find a command-line tool the dependency set has (sqlite3,
// openssl): Debian's in /usr/bin, or on Windows the prefix's own build in
// the folder ZELT_TOOLS names (scripts/test-windows sets it).
std::string ToolPath(std::string_view name);
Need Node();                                                       // node on PATH
// Node, and the npm package name installed under node_modules.
Need NodeModule(std::string_view node_modules, std::string_view name);

}  // namespace zelt::testkit

// In a GoogleTest body or SetUp: when need is missing, ends the test as
// skipped, or under CI as failed, with NeedText; more text may be streamed
// after it. It is GTEST_SKIP's own report with the result chosen here.
#define ZELT_NEED(need)                                                                         \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                 \
  if (const ::zelt::testkit::Need zelt_need_ = (need); zelt_need_.Missing.empty()) {            \
  } else                                                                                        \
    return GTEST_MESSAGE_(::zelt::testkit::NeedText(zelt_need_).c_str(),                        \
                          ::zelt::testkit::UnderCI()                                            \
                              ? ::testing::TestPartResult::kFatalFailure                        \
                              : ::testing::TestPartResult::kSkip)
