#pragma once
// Release manifests: the signed JSON documents that publish a release of the
// engine into a library, their verification against the release keys a build
// trusts, and the version grammar with the rule that decides whether one
// version may replace another.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::update {

// The first bytes of every signed payload. It binds a signature to release
// manifests alone; changing it would void every manifest already signed, so
// it never changes.
inline constexpr std::string_view kSigTag = "lirso-rel1";
static_assert(kSigTag.size() == 10);

// One artifact of a release, a blob of the library.
struct Artifact {
  std::string blob{};
  std::string sha256{};
  std::int64_t size = 0;
};

struct Manifest {
  std::string version{};
  std::int64_t released = 0;
  std::map<std::string, Artifact> artifacts{};
  std::vector<std::string> canary{};  // left out when empty
  std::int64_t soakSecs = 0;        // left out when 0
  std::string signer{};               // hex Ed25519 public key
  std::string sig{};                  // hex Ed25519 signature of SigPayload

  // The bytes that are signed: the tag, then one line per field, the canary
  // sorted and the artifacts by name, so JSON order never matters.
  std::string SigPayload() const;
  // Sets signer from the 32-byte seed and sig over the payload.
  base::Result<void> Sign(std::string_view seed);
  // Fails unless the signer is one of trusted and the signature holds.
  base::Result<void> Verify(std::span<const std::string> trusted) const;
  // The manifest as JSON indented by two spaces.
  std::string Marshal() const;
};

// Decodes a manifest; "release manifest is not valid JSON: …" or "release
// manifest names no version".
base::Result<Manifest> Parse(std::string_view bytes);

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string pre{};   // what follows the first "-" or "+"
  std::string text{};  // the input unchanged
};

// "v1.2.3", "1.2.3-rc1+b7" and the like; "%q is not a vMAJOR.MINOR.PATCH
// version" otherwise.
base::Result<Version> ParseVersion(std::string_view text);

// Whether candidate may replace running: true for a newer one, false for the
// same one, an error for an older one or a text that is no release version.
base::Result<bool> Upgradeable(std::string_view running, std::string_view candidate);

// The newest version among the manifests that parse and verify; "" for none.
// Among equal versions the first wins.
std::string newestVersion(std::span<const std::string> manifests, std::span<const std::string> trusted);

// Whether latest is an upgrade over version; false when either is empty.
bool staleAgainst(std::string_view version, std::string_view latest);

}  // namespace kestrune::update
