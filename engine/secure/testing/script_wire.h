#pragma once
// Tests only: the secure wire's fixed values as secure_peer.py, and the test
// peers that import it, take them on their command line after a seed.

#include <string>
#include <vector>

#include "engine/secure/constants.h"
#include "engine/util/hex.h"

namespace kestrune::secure::testing {

// <label> <responder tag hex> <initiator tag hex> <i2r> <r2i> <nonce tail hex>
inline std::vector<std::string> ScriptWire() {
  return {std::string(kSignatureLabel),           util::ToHex(std::string(1, kRoleResponder)),
          util::ToHex(std::string(1, kRoleInitiator)), std::string(kDirInitiatorToResponder),
          std::string(kDirResponderToInitiator),  util::ToHex(std::string(1, kNonceTail))};
}

}  // namespace kestrune::secure::testing
