#pragma once
// The secure wire's fixed bytes. Every node must use exactly these: they are
// chosen once and never change, or nodes of different builds stop
// understanding each other.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::secure {

// The first 8 bytes an initiator sends; the peer server tells the protocol by them.
inline constexpr std::string_view kMagic = "P2PSEC01";
// Signed before the role tag and the transcript hash, and the first part of
// both key-derivation labels.
inline constexpr std::string_view kSignatureLabel = "kestrune1";  // 9 bytes
inline constexpr char kRoleResponder = 'R';
inline constexpr char kRoleInitiator = 'I';
// The direction names; each nonce prefix is its name and kNonceTail.
inline constexpr std::string_view kDirInitiatorToResponder = "i2r";
inline constexpr std::string_view kDirResponderToInitiator = "r2i";
inline constexpr char kNonceTail = '\x01';

inline constexpr std::size_t kKeySize = 32;       // X25519 keys, session keys
inline constexpr std::size_t kNonceSize = 12;     // prefix (4) and frame number (8)
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = 32 * 1024 * 1024;
inline constexpr std::uint32_t kMinFrame = kTagSize;                    // a sealed empty plaintext
inline constexpr std::uint32_t kMaxFrame = kMaxPlaintext + kTagSize;  // 33,554,448

// Message sizes of the handshake.
inline constexpr std::size_t kHelloSize = 72;   // magic, ephemeral key, identity key
inline constexpr std::size_t kReplySize = 128;  // ephemeral key, identity key, signature
inline constexpr std::size_t kSignatureSize = 64;

}  // namespace kestrune::secure
