#include "engine/channel/message.h"

#include <algorithm>

#include "base/gojson.h"
#include "base/json_record.h"
#include "engine/channel/record_internal.h"

namespace kestrune::channel {

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = base::RecordWriter()
          .Field("_id", m.ID)
          .Field("channel", m.Channel)
          .Field("from", m.From)
          .OmitEmpty("from_name", m.FromName)
          .Field("to", m.To)
          .OmitEmpty("thread", m.Thread)
          .OmitEmpty("in_reply_to", m.InReplyTo)
          .Field("body", m.Body)
          .Field("ts", m.TS)
          .OmitEmpty("seq", m.Seq)
          .OmitEmpty("rseq", m.RSeq)
          .OmitEmpty("status", m.Status)
          .OmitEmpty("attachments", m.Attachments)
          .Done();
}

nlohmann::json messageDoc(const Message& m) {
  nlohmann::ordered_json o;
  to_json(o, m);
  return nlohmann::json(o);
}

base::Result<Message> messageFrom(const nlohmann::json& j) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into a message", detail::JSONKind(j));
  Message m;
  detail::FieldReader r(j);
  r.String("_id", m.ID);
  r.String("channel", m.Channel);
  r.String("from", m.From);
  r.String("from_name", m.FromName);
  r.String("to", m.To);
  r.String("thread", m.Thread);
  r.String("in_reply_to", m.InReplyTo);
  if (const auto* b = r.Find("body")) m.Body = *b;
  r.Int("ts", m.TS);
  r.Int("seq", m.Seq);
  r.Int("rseq", m.RSeq);
  r.String("status", m.Status);
  if (auto e = r.Err()) return std::unexpected(*e);
  if (const auto* a = r.Find("attachments")) {
    auto atts = attachmentsFrom(*a);
    if (!atts) return std::unexpected(atts.error());
    m.Attachments = std::move(*atts);
  }
  return m;
}

base::Result<std::vector<Message>> messagesFrom(const nlohmann::json& j) {
  return detail::ListFrom<Message>(j, "messages", messageFrom);
}

namespace {

// Base64 is all the attachment bytes a batch carries, and it needs no JSON
// escaping, so it goes into the text as it stands instead of through a JSON
// value and the escaper.
bool PlainBase64(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The record's text without its last '}', to carry on with more fields.
bool AppendOpen(std::string& out, const nlohmann::ordered_json& record) {
  auto text = base::GoJSON(record);
  if (!text || text->empty() || text->back() != '}') return false;
  text->pop_back();
  out += *text;
  return true;
}

bool AppendAttachment(std::string& out, const Attachment& a) {
  if (!AppendOpen(out, base::RecordWriter()
                           .OmitEmpty("name", a.Name)
                           .OmitEmpty("type", a.Type)
                           .Field("size", a.Size)
                           .Field("sha256", a.SHA256)
                           .Done())) {
    return false;
  }
  if (!a.Data.empty()) {
    out += R"(,"data":)";
    if (PlainBase64(a.Data)) {
      out += '"';
      out += a.Data;
      out += '"';
    } else {
      out += base::GoJSONString(a.Data);
    }
  }
  if (!a.Path.empty()) {
    out += R"(,"path":)";
    out += base::GoJSONString(a.Path);
  }
  out += '}';
  return true;
}

bool AppendMessage(std::string& out, const Message& m) {
  if (m.Attachments.empty()) {
    auto text = base::GoJSON(nlohmann::ordered_json(m));
    if (!text) return false;
    out += *text;
    return true;
  }
  const Message head{.ID = m.ID, .Channel = m.Channel, .From = m.From, .FromName = m.FromName, .To = m.To,
                     .Thread = m.Thread, .InReplyTo = m.InReplyTo, .Body = m.Body, .TS = m.TS, .Seq = m.Seq,
                     .RSeq = m.RSeq, .Status = m.Status};
  if (!AppendOpen(out, nlohmann::ordered_json(head))) return false;
  out += R"(,"attachments":[)";
  for (std::size_t i = 0; i < m.Attachments.size(); ++i) {
    if (i > 0) out += ',';
    if (!AppendAttachment(out, m.Attachments[i])) return false;
  }
  out += "]}";
  return true;
}

// Shorter strings are not worth lifting out.
constexpr std::size_t kLongString = 4096;

}  // namespace

nlohmann::json parseBatch(std::string_view text) {
  // Long string values of printable ASCII with no escapes read the same
  // however they are parsed, so the parser sees each as "" and the callback
  // puts the text back; keys stay, as the parser ignores changes to them.
  std::string shorter;
  std::vector<std::pair<std::size_t, std::string_view>> lifted;  // string token's number, its text
  std::size_t strings = 0, copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t j = i + 1;
    bool plain = true;
    for (; j < text.size() && text[j] != '"'; ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '\\') {
        plain = false;
        ++j;
      } else if (c < 0x20 || c >= 0x80) {
        plain = false;
      }
    }
    if (j >= text.size()) break;
    const std::size_t next = text.find_first_not_of(" \t\r\n", j + 1);
    const bool key = next != std::string_view::npos && text[next] == ':';
    if (plain && !key && j - i - 1 >= kLongString) {
      shorter.append(text.substr(copied, i + 1 - copied));
      lifted.emplace_back(strings, text.substr(i + 1, j - i - 1));
      copied = j;
    }
    ++strings;
    i = j;
  }
  if (lifted.empty()) return nlohmann::json::parse(text);
  shorter.append(text.substr(copied));
  std::size_t seen = 0, taken = 0;
  auto putBack = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    const bool str = ev == nlohmann::json::parse_event_t::key ||
                     (ev == nlohmann::json::parse_event_t::value && parsed.is_string());
    if (!str) return true;
    if (taken < lifted.size() && lifted[taken].first == seen) parsed = std::string(lifted[taken++].second);
    ++seen;
    return true;
  };
  try {
    return nlohmann::json::parse(shorter, putBack);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::parse(text);  // its own failure, with the offsets of the text itself
  }
}

std::string messagesJSON(const std::vector<Message>& msgs) {
  std::size_t size = 2;
  for (const auto& m : msgs) {
    size += 512;
    for (const auto& a : m.Attachments) size += a.Data.size() + 256;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) out += ',';
    if (!AppendMessage(out, msgs[i])) return "[]";
  }
  out += ']';
  return out;
}

std::string shortID(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

}  // namespace kestrune::channel
