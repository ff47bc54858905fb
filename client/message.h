#pragma once
// Channel messages and their attachments, in the JSON form of the node's
// channel routes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::client {

// A file sent with a message; every field is left out of the JSON when empty.
struct Attachment {
  std::string Name;
  std::string Type;  // media type
  std::int64_t Size = 0;
  std::string SHA256;  // hex
  std::string Data;    // the bytes in standard base64
  std::string Path;
};

// A channel message as the node gives it.
struct Message {
  std::string ID;  // "_id"
  std::string Channel;
  std::string From;  // sender node id
  std::string FromName;
  std::string To;  // recipient node id
  std::string Thread;
  std::string InReplyTo;  // id of the message this one answers
  nlohmann::json Body;    // any JSON value
  std::int64_t TS = 0;    // milliseconds since the Unix epoch
  std::int64_t RSeq = 0;  // the receiving node's sequence number in the channel
  std::vector<Attachment> Attachments;

  // The body's "text" when the body is an object holding a text there, the
  // body itself when it is a text, else empty.
  std::string Text() const;
};

// An attachment of name and media type carrying data (no size or hash).
Attachment AttachBytes(std::string name, std::string type, std::string_view data);

// JSON forms. Reading is lenient: a missing key, or one of another JSON type,
// reads as empty or zero.
void to_json(nlohmann::json& j, const Attachment& a);
void from_json(const nlohmann::json& j, Attachment& a);
void from_json(const nlohmann::json& j, Message& m);

}  // namespace kestrune::client
