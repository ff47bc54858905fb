#include "tests/support/scoped_env.h"

#include "base/env.h"

#include <stdlib.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#endif

namespace zelt::testkit {
namespace {

void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C library's copy first (an empty value removes it there), then the
  // system's, which base::Getenv reads and which can hold an empty value.
  const std::wstring wname = base::Wide(name);
  _wputenv_s(wname.c_str(), value ? base::Wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wname.c_str(), value ? base::Wide(*value).c_str() : nullptr);
  if (name == "TZ") _tzset();
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = base::Getenv(name_);
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

}  // namespace zelt::testkit
