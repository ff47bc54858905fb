#pragma once
// "config.json" of a store: the node's identity and settings.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::repo {

// The version of the operation-apply rules that the derived tables are built by.
inline constexpr std::int64_t kAppliedOpsVersion = 3;

// The typed view of "config.json".
struct Config {
  std::string NodeID;      // nodeId: 64 lower-case hex digits, SHA-256 of the public key
  std::string PublicKey;   // publicKey: the Ed25519 public key in hex
  std::string PrivateKey;  // privateKey: the Ed25519 seed in hex, a secret
  std::string NodeName;    // nodeName
  std::string Library;     // library: nodes of one library name replicate
  std::int64_t AppliedOpsVersion = 0;  // appliedOpsVersion, left out when zero
  // Every top-level key of the file with its value as compact JSON text, so
  // that keys without a field ("encryptionKey") survive every rewrite.
  std::map<std::string, std::string, std::less<>> raw;
};

// Parses the file: the fields from their keys (a key of the wrong JSON type
// fails) and every key into raw. A failure never quotes the file's contents,
// which hold secrets.
base::Result<Config> ParseConfig(std::string_view text);

// The file's text for raw: one JSON object, keys in sorted order, each on its
// own line indented by two spaces (nested values indented further).
std::string EncodeConfig(const std::map<std::string, std::string, std::less<>>& raw);

}  // namespace kestrune::repo
