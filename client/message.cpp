#include "client/message.h"

#include <utility>

#include "base/lenient_json.h"

namespace kestrune::client {

namespace {

namespace lenient = base::lenient;

using lenient::Int;
using lenient::Str;

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string Message::Text() const {
  if (Body.is_string()) return Body.get<std::string>();
  if (Body.is_object()) return Str(Body, "text");
  return {};
}

Attachment AttachBytes(std::string name, std::string type, std::string_view data) {
  Attachment a;
  a.Name = std::move(name);
  a.Type = std::move(type);
  a.Data = Base64Encode(data);
  return a;
}

void to_json(nlohmann::json& j, const Attachment& a) {
  j = nlohmann::json::object();
  if (!a.Name.empty()) j["name"] = a.Name;
  if (!a.Type.empty()) j["type"] = a.Type;
  if (a.Size != 0) j["size"] = a.Size;
  if (!a.SHA256.empty()) j["sha256"] = a.SHA256;
  if (!a.Data.empty()) j["data"] = a.Data;
  if (!a.Path.empty()) j["path"] = a.Path;
}

void from_json(const nlohmann::json& j, Attachment& a) {
  a = Attachment{};
  if (!j.is_object()) return;
  a.Name = Str(j, "name");
  a.Type = Str(j, "type");
  a.Size = Int(j, "size");
  a.SHA256 = Str(j, "sha256");
  a.Data = Str(j, "data");
  a.Path = Str(j, "path");
}

void from_json(const nlohmann::json& j, Message& m) {
  m = Message{};
  if (!j.is_object()) return;
  m.ID = Str(j, "_id");
  m.Channel = Str(j, "channel");
  m.From = Str(j, "from");
  m.FromName = Str(j, "from_name");
  m.To = Str(j, "to");
  m.Thread = Str(j, "thread");
  m.InReplyTo = Str(j, "in_reply_to");
  if (auto it = j.find("body"); it != j.end()) m.Body = *it;
  m.TS = Int(j, "ts");
  m.RSeq = Int(j, "rseq");
  if (auto it = j.find("attachments"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) m.Attachments.push_back(e.get<Attachment>());
    }
  }
}

}  // namespace kestrune::client
