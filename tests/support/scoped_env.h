#pragma once
// For tests: an environment variable set for a scope.

#include <optional>
#include <string>

namespace zelt::testkit {

// Sets name to value (unsets it for nullopt) and puts back what it was when
// the object goes. A change of TZ takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelt::testkit
