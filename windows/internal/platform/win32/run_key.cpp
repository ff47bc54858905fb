#include "windows/internal/platform/win32/run_key.h"

#include <windows.h>

#include <vector>

#include "base/gofmt.h"
#include "base/wide.h"
#include "windows/internal/platform/win32/win_error.h"

namespace zelt::platform::win32 {
namespace {

// An empty name would be the key's default value, which the shell does not start.
base::Result<std::wstring> ValueName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return base::Errorf("sign-in start: {} is not a value name", base::Quote(name));
  return base::Wide(name);
}

}  // namespace

base::Result<std::optional<std::string>> RunKey::StartValue(std::string_view name) {
  auto value = ValueName(name);
  if (!value) return std::unexpected(value.error());
  for (;;) {
    DWORD bytes = 0;
    LSTATUS st = RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), value->c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                              RRF_NOEXPAND, nullptr, nullptr, &bytes);
    if (st == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (st != ERROR_SUCCESS) return std::unexpected(SystemError(fmt::format("reading {}", base::Quote(name)), st));
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), value->c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                      RRF_NOEXPAND, nullptr, buf.data(), &bytes);
    if (st == ERROR_MORE_DATA) continue;  // it grew between the two reads
    if (st == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (st != ERROR_SUCCESS) return std::unexpected(SystemError(fmt::format("reading {}", base::Quote(name)), st));
    return base::Narrow(std::wstring_view(buf.data(), wcsnlen(buf.data(), buf.size())));
  }
}

base::Result<void> RunKey::SetStartValue(std::string_view name, std::string_view command) {
  auto value = ValueName(name);
  if (!value) return std::unexpected(value.error());
  HKEY key = nullptr;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return std::unexpected(SystemError("opening the Run key", st));
  const std::wstring data = base::Wide(command);
  st = RegSetValueExW(key, value->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return std::unexpected(SystemError(fmt::format("writing {}", base::Quote(name)), st));
  return base::Ok();
}

base::Result<bool> RunKey::RemoveStartValue(std::string_view name) {
  auto value = ValueName(name);
  if (!value) return std::unexpected(value.error());
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &key);
  if (st == ERROR_FILE_NOT_FOUND) return false;
  if (st != ERROR_SUCCESS) return std::unexpected(SystemError("opening the Run key", st));
  st = RegDeleteValueW(key, value->c_str());
  RegCloseKey(key);
  if (st == ERROR_FILE_NOT_FOUND) return false;
  if (st != ERROR_SUCCESS) return std::unexpected(SystemError(fmt::format("removing {}", base::Quote(name)), st));
  return true;
}

}  // namespace zelt::platform::win32
