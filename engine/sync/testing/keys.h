#pragma once
// Tests only: a fresh node key pair and the node id it proves.

#include <gtest/gtest.h>

#include <string>

#include "engine/keys/keys.h"

namespace kestrune::sync::testing {

struct Keys {
  std::string seed, pub, id;
};

inline Keys FreshKeys() {
  auto kp = keys::KeypairFromSeed(*keys::RandomBytes(32));
  EXPECT_TRUE(kp);
  return {kp->PrivateKey, kp->PublicKey, keys::Fingerprint(kp->PublicKey)};
}

}  // namespace kestrune::sync::testing
