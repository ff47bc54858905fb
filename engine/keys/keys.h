#pragma once
// The node's key toolkit: Ed25519 key pairs from a seed, node ids, operation
// signatures, and the unwrapping and naming of the data keys of encrypted
// tables. Byte strings travel as std::string; every function is pure and safe
// from any task.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::keys {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Labels of the library-key scheme, the same on every node: the first derives
// the key-encryption key of wrapped data keys, the second names a master key.
inline constexpr std::string_view kWrapLabel = "lirso-wrap";  // 10 bytes
inline constexpr std::string_view kKeyIDLabel = "lirso-kid";  // 9 bytes

struct Keypair {
  std::string PublicKey;   // 32 bytes
  std::string PrivateKey;  // the 32-byte seed itself
};

// The Ed25519 key pair of a 32-byte seed; fails for a seed of another size.
base::Result<Keypair> KeypairFromSeed(std::string_view seed);

// The node id of a public key: SHA-256 of its bytes as 64 lower-case hex digits.
std::string Fingerprint(std::string_view public_key);

// A node id as people see it: its first 10 digits and "…".
std::string ShortID(std::string_view node_id);

// The 64-byte plain Ed25519 signature of msg (no context, no pre-hash) with the
// key of a 32-byte seed; fails for a seed of another size.
base::Result<std::string> SignOp(std::string_view seed, std::string_view msg);

// False unless the key has 32 bytes and the signature 64, else whether the
// signature of msg verifies.
bool VerifyOp(std::string_view public_key, std::string_view msg, std::string_view sig);

// Opens a wrapped data key: standard base64 of a 12-byte nonce followed by the
// AES-256-GCM ciphertext and its 16-byte tag, under SHA-256(kWrapLabel ‖ secret)
// with aad as additional authenticated data.
base::Result<std::string> UnwrapKey(std::string_view secret, std::string_view wrapped,
                                    std::string_view aad);

// The public name of a master key: the first 16 hex digits of
// SHA-256(kKeyIDLabel ‖ key).
std::string KeyID(std::string_view master_key);

// SHA-256 of the concatenation of parts. Only a failed allocation can stop
// it, which throws std::bad_alloc.
std::string Sha256(std::initializer_list<std::string_view> parts);
std::string Sha256(std::span<const std::string_view> parts);
// SHA-1 (20 bytes) of the concatenation of parts, for the BitTorrent-era
// formats that fix it; the same promise as Sha256.
std::string Sha1(std::initializer_list<std::string_view> parts);

// Bytes from the operating system's secure random source.
base::Result<std::string> RandomBytes(std::size_t n);

}  // namespace kestrune::keys
