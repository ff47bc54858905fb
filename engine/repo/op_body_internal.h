#pragma once
// Reading operation bodies: a field that is absent or of another JSON type
// reads as the empty text, 0 or false, so that every node applies a body the
// same way whatever it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::repo {

// The condition on a files row that a removal wrote for a file this node had
// not seen: deleted, with no description. Written as empty texts and zeros it
// stays recognisable after a trip through a catalogue snapshot.
inline constexpr std::string_view kBareRemoval =
    "(files.deleted = 1 AND COALESCE(files.name, '') = '' AND COALESCE(files.mime, '') = '' "
    "AND COALESCE(files.length, 0) = 0 AND COALESCE(files.piece_length, 0) = 0)";

// A text field; empty when absent or not a string.
std::string bodyText(const nlohmann::json& body, std::string_view key);

// A number field truncated to 64 bits; 0 when absent, not a number, or outside
// the signed 64-bit range (where a conversion would have no defined value).
std::int64_t bodyInt(const nlohmann::json& body, std::string_view key);

// A flag field; false unless it is the JSON value true.
bool bodyFlag(const nlohmann::json& body, std::string_view key);

// The value a meta body stores: "value" itself when it is a string, its
// compact JSON text (keys sorted) for another JSON value, none when it is
// absent or null.
std::optional<std::string> metaValue(const nlohmann::json& body);

// The piece layer a file_add body carries in "layer_b64", decoded, when it is
// the true piece layer of the body's hash for its length and piece length;
// none when absent, not base64, or not matching. A layer that does not check
// is never stored, since blob fetchers trust stored layers to verify pieces.
std::optional<std::string> verifiedLayer(const nlohmann::json& body);

}  // namespace kestrune::repo
