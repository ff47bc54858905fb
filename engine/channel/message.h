#pragma once
// A channel message as it is stored in an outbox or inbox and as it travels.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/channel/attach.h"

namespace kestrune::channel {

struct Message {
  std::string ID{};
  std::string Channel{};
  std::string From{};
  std::string FromName{};
  std::string To{};
  std::string Thread{};
  std::string InReplyTo{};
  nlohmann::json Body{};  // null when none
  std::int64_t TS = 0;
  std::int64_t Seq = 0;
  std::int64_t RSeq = 0;
  std::string Status{};
  std::vector<Attachment> Attachments{};
};

// The record with its keys in order, empty optional keys left out.
void to_json(nlohmann::ordered_json& j, const Message& m);
// The same as a map-backed value, for document writes.
nlohmann::json messageDoc(const Message& m);
// Fails for a value that is not an object or holds a field of the wrong type.
base::Result<Message> messageFrom(const nlohmann::json& j);
// A JSON array of messages; fails for anything else.
base::Result<std::vector<Message>> messagesFrom(const nlohmann::json& j);
// The messages as one JSON array text.
std::string messagesJSON(const std::vector<Message>& msgs);
// json::parse of a batch text, with its exceptions, but long plain string
// values (the attachments' base64) taken over whole instead of character by
// character.
nlohmann::json parseBatch(std::string_view text);

// The first 12 characters of an id (the whole id when shorter).
std::string shortID(const std::string& id);

}  // namespace kestrune::channel
