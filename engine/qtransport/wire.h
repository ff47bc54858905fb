#pragma once
// The punch probe and the fixed values of a punch.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::qtransport {

// A probe: 0x21 ("!"), "PNCH", the token as an unsigned 32-bit big-endian number.
inline constexpr char kProbeLead = 0x21;
inline constexpr std::string_view kProbeMagic = "PNCH";
inline constexpr std::size_t kProbeHead = 1 + kProbeMagic.size();  // what PunchAll looks at
inline constexpr std::size_t kProbeSize = kProbeHead + 4;

inline constexpr std::size_t kPunchCandidates = 8;
inline constexpr std::chrono::seconds kPunchBudget{8};
inline constexpr std::chrono::milliseconds kPunchInterval{250};
inline constexpr std::chrono::milliseconds kPunchSettle{400};
inline constexpr std::size_t kPunchReadBuffer = 1500;

inline std::string Probe(std::uint32_t token) {
  std::string p;
  p.reserve(kProbeSize);
  p += kProbeLead;
  p += kProbeMagic;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((token >> shift) & 0xff);
  return p;
}

}  // namespace kestrune::qtransport
