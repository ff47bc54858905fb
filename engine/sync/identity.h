#pragma once
// What a node announces of itself in a peer hello.

#include <string>

namespace kestrune::sync {

struct Identity {
  std::string NodeID{};
  std::string NodeName{};
  std::string Invite{};  // an invite token, when the hello answers an invitation
  bool KeyHolder = false;
  std::string Version{};
};

}  // namespace kestrune::sync
