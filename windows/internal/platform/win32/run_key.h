#pragma once
// Sign-in start on Windows: REG_SZ values under the current user's Run key,
// which the shell starts at sign-in.

#include <optional>
#include <string>
#include <string_view>

#include "windows/internal/platform/signin.h"

namespace zelt::platform::win32 {

inline constexpr std::wstring_view kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKey final : public SignInStart {
 public:
  // Values under HKCU\<kRunKey>.
  RunKey() = default;
  // Values under HKCU\<key> instead, for tests.
  explicit RunKey(std::wstring key) : key_(std::move(key)) {}

  // A value of another type than REG_SZ or REG_EXPAND_SZ is an error.
  base::Result<std::optional<std::string>> StartValue(std::string_view name) override;
  base::Result<void> SetStartValue(std::string_view name, std::string_view command) override;
  base::Result<bool> RemoveStartValue(std::string_view name) override;

 private:
  std::wstring key_{kRunKey};
};

}  // namespace zelt::platform::win32
