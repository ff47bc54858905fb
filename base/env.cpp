/*
 * Reads settings from the environment and converts them, falling back to the caller's default.
 * Getenv alone touches the system and tells unset from empty. The typed readers build on it, some
 * through NonEmpty, which treats both cases alike, and a number must use up the whole text to
 * count.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#endif

#include "base/gofmt.h"
#include "base/utf8.h"

namespace base {

std::optional<std::string> Getenv(const std::string& name) {
#ifdef _WIN32
  // The system's own copy, in UTF-16: the C library's narrow one is in the
  // ANSI code page and cannot hold an empty value.
  const std::wstring wname = Wide(name);
  // Cleared first, so that an error code left by an earlier call is not taken for this one's
  // result.
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call's count includes the terminating null, the second's does not, so the resize
  // below cuts the null off.
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(got);
  return Narrow(v);
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied, because the pointer leads into the environment itself, which a later change may
  // overwrite.
  return std::string(v);
#endif
}

namespace {

std::optional<std::string> NonEmpty(const std::string& name) {
  auto v = Getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string EnvString(const std::string& name, std::string_view def) {
  auto v = NonEmpty(name);
  return v ? *v : std::string(def);
}

std::string EnvTrimmed(const std::string& name) {
  auto v = Getenv(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

// "+4" loses its sign and reads as 4. "+-3" keeps its plus, so from_chars refuses it instead of
// reading -3. A number too large for 64 bits gives nullopt, not a clamped value.
std::optional<std::int64_t> Atoi(std::string_view s) {
  // Go's Atoi takes a leading '+', which from_chars does not.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

std::int64_t EnvInt(const std::string& name, std::int64_t def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  return Atoi(*v).value_or(def);
}

double EnvFloat(const std::string& name, double def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  double out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // Text left over after the number, as in "1.5x", rejects the whole value.
  if (ec != std::errc() || end != v->data() + v->size()) return def;
  return out;
}

bool EnvBool(const std::string& name, bool def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*v == f) return false;
  }
  // Any other spelling, such as "yes" or "tRuE", is not an error but keeps the default.
  return def;
}

std::chrono::nanoseconds EnvDuration(const std::string& name, std::chrono::nanoseconds def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  return d ? *d : def;
}

// Unlike EnvBool, unknown text does not keep the default but turns the switch on, "f" and "n"
// included.
bool EnvSwitch(const std::string& name, bool def) {
  auto v = Getenv(name);
  if (!v) return def;
  const std::string s = ToLowerASCII(TrimSpace(*v));
  if (s.empty()) return def;
  return s != "0" && s != "no" && s != "off" && s != "false";
}

std::int64_t EnvPositiveInt(const std::string& name, std::int64_t def, Spaces spaces) {
  auto v = Getenv(name);
  if (!v) return def;
  auto n = Atoi(spaces == Spaces::kTrimmed ? TrimSpace(*v) : std::string_view(*v));
  // Only the variable's value must be above 0; def is returned unchecked, so a caller may pass 0
  // as its default.
  return n && *n > 0 ? *n : def;
}

std::chrono::milliseconds EnvPositiveMs(const std::string& name, std::chrono::milliseconds def) {
  return std::chrono::milliseconds(EnvPositiveInt(name, def.count()));
}

}  // namespace base
