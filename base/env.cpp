#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include "base/gofmt.h"

namespace base {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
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

std::int64_t EnvInt(const std::string& name, std::int64_t def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  std::string_view s = *v;
  // Go's Atoi takes a leading '+', which from_chars does not.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return out;
}

double EnvFloat(const std::string& name, double def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  double out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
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
  return def;
}

std::chrono::nanoseconds EnvDuration(const std::string& name, std::chrono::nanoseconds def) {
  auto v = NonEmpty(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  return d ? *d : def;
}

}  // namespace base
