#pragma once
// Fixed texts of invitations. Every node must use exactly these: both sides
// of an invitation derive the meeting key and the punch token from them.

#include <string_view>

namespace kestrune::invite {

inline constexpr std::string_view kScheme = "lirso";             // invitation links
inline constexpr std::string_view kReplyScheme = "lirso-reply";  // reply codes
// Hashed before the key text into the meeting key.
inline constexpr std::string_view kMeetLabel = "lirso-meet-v1";  // 13 bytes
// Hashed before the invite token into the punch token.
inline constexpr std::string_view kPunchLabel = "lirso-punch-token-1";  // 19 bytes

// The store folder's file of issued invite tokens, and how long one is kept.
inline constexpr std::string_view kIssuedFile = "invites.json";
inline constexpr long long kIssuedLifetimeMs = 24LL * 60 * 60 * 1000;
// The store folder's record of this node's entry in the public directory.
inline constexpr std::string_view kPublishedFile = "published.json";

}  // namespace kestrune::invite
