#pragma once
// The secret lookup behind LoadAPIKey, with the home folder given, so that
// tests can place one (the Windows profile folder is not a variable).

#include <string>

namespace zelt::config {

// envName's value trimmed, else the first key in fileName in the working
// folder, else in home (skipped when empty); empty when none is found.
std::string loadSecret(const std::string& envName, const std::string& fileName, const std::string& home);

}  // namespace zelt::config
