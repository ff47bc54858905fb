#pragma once
// Programs the system starts when this user signs in, by value name.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelt::platform {

class SignInStart {
 public:
  virtual ~SignInStart() = default;

  // The command line stored under name, or nullopt when there is none.
  virtual base::Result<std::optional<std::string>> StartValue(std::string_view name) = 0;
  // Stores the command line under name, replacing any earlier one.
  virtual base::Result<void> SetStartValue(std::string_view name, std::string_view command) = 0;
  // Removes the value; false when there was none to remove.
  virtual base::Result<bool> RemoveStartValue(std::string_view name) = 0;
};

}  // namespace zelt::platform
