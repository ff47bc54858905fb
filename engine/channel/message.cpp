#include "engine/channel/message.h"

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

std::string messagesJSON(const std::vector<Message>& msgs) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : msgs) arr.push_back(m);
  return base::GoJSON(arr).value_or("[]");
}

std::string shortID(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

}  // namespace kestrune::channel
