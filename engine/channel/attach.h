#pragma once
// Files sent with channel messages: the attachment record, where the stored
// copies lie (one file per content under "channel-files", named by its
// SHA-256 and an extension of its media type) and the checks that store them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::channel {

// The attachment bytes one message, and one delivery batch, may carry.
inline constexpr std::int64_t kMaxAttachBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kFilesDir = "channel-files";

struct Attachment {
  std::string Name{};    // the last path element only
  std::string Type{};    // media type, lower case
  std::int64_t Size = 0;
  std::string SHA256{};  // 64 lower-case hex
  std::string Data{};    // standard base64, only while the message travels
  std::string Path{};    // this node's copy, only in replies to local clients
};

// Written with the JSON keys of the record, empty ones left out (size and
// sha256 always written); read matching keys without regard to case, a key
// of the wrong type counting as absent.
void to_json(nlohmann::ordered_json& j, const Attachment& a);
void to_json(nlohmann::json& j, const Attachment& a);
// Fails for a value that is not an object or a field of the wrong JSON type.
base::Result<Attachment> attachmentFrom(const nlohmann::json& j);
base::Result<std::vector<Attachment>> attachmentsFrom(const nlohmann::json& j);

// The stored attachment files of one store folder.
class Files {
 public:
  explicit Files(std::string storeDir) : root_(std::move(storeDir)) {}

  // store folder/channel-files/sha256 + the extension of the type; empty when
  // the sha256 is not a hash.
  std::string FilePath(const Attachment& a) const;
  // The first file (in byte order of names) whose name begins with the hash;
  // empty when text is not a hash, or nothing matches.
  std::string FindFile(std::string_view text) const;
  // Checks and stores one message's attachments, returning them as stored
  // (no data, no path). Files written before a failure stay.
  base::Result<std::vector<Attachment>> keep(std::vector<Attachment> atts) const;
  // Sets every attachment's path to its FilePath.
  void located(std::vector<Attachment>& atts) const;

 private:
  std::string root_;
};

// The media type of a file name from the fixed table of extensions (the same
// answer on every system); "application/octet-stream" when none fits.
std::string TypeFor(std::string_view name);
// The stored file's extension for a media type: one of seven, else none.
std::string_view extFor(std::string_view type);

}  // namespace kestrune::channel
