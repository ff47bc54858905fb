#pragma once
// The operation types: the "type" of a signed operation and of each element
// of a txn. They are signed and replicated, so every node must spell them
// alike; code names them through these constants, never as literals.

#include <string_view>

namespace kestrune::ops {

// A file's catalogue record: body hash, name, length, piece_length, mime and,
// for a file of several pieces, layer_b64.
inline constexpr std::string_view kFileAdd = "file_add";
// Removes a file's record: body hash.
inline constexpr std::string_view kFileRm = "file_rm";
// Sets or removes one meta entry of a file: body hash, key and, to set, value.
inline constexpr std::string_view kMetaSet = "meta_set";
inline constexpr std::string_view kMetaDel = "meta_del";
// Adds or removes one tag of a file: body hash and tag.
inline constexpr std::string_view kTagAdd = "tag_add";
inline constexpr std::string_view kTagRm = "tag_rm";
// Adds or removes a relation between two files: body from, to and rel.
inline constexpr std::string_view kRelAdd = "rel_add";
inline constexpr std::string_view kRelRm = "rel_rm";
// Publishes or withdraws a dataset root: body root, by and, to withdraw, deleted.
inline constexpr std::string_view kStoreShare = "store-share";
// Several of the types above applied as one: body ops, a list of
// {"type", "body"} elements.
inline constexpr std::string_view kTxn = "txn";

}  // namespace kestrune::ops
