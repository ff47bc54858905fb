// The channel routes: thin calls into the node's hub.

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/http/serve_content.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/channel/channel.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr auto kDefaultWait = std::chrono::seconds(25);
constexpr auto kLongestWait = std::chrono::seconds(300);

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string StringAt(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list of strings, or one string of comma-separated entries; trimmed,
// empty entries dropped.
std::vector<std::string> NodeList(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end()) return out;
  auto add = [&](std::string_view s) {
    if (auto t = base::Trim(s, kSpace); !t.empty()) out.emplace_back(t);
  };
  if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) add(e.get_ref<const std::string&>());
    }
  } else if (it->is_string()) {
    std::string_view s = it->get_ref<const std::string&>();
    for (std::size_t from = 0;;) {
      auto comma = s.find(',', from);
      add(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

// A decimal integer; 0 when missing or not a number, the nearest 64-bit
// value beyond the range.
std::int64_t AfterParam(const std::string& text) {
  std::string_view s = text;
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || p != text.data() + text.size()) {
    // "+5": from_chars takes no plus sign.
    std::from_chars(s.data(), s.data() + s.size(), v);
  }
  return v;
}

}  // namespace

namespace detail {

std::chrono::milliseconds channelWaitTimeout(const std::string& text) {
  using namespace std::chrono;
  if (text.empty()) return kDefaultWait;
  nanoseconds d{};
  std::string_view s = text;
  std::string_view digits = s.starts_with('-') || s.starts_with('+') ? s.substr(1) : s;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) return kDefaultWait;
    d = seconds(s.starts_with('-') ? -n : n);
  } else if (auto parsed = base::ParseDuration(s)) {
    d = *parsed;
  } else {
    return kDefaultWait;
  }
  if (d < nanoseconds(0) || d > kLongestWait) return kDefaultWait;
  return duration_cast<milliseconds>(d);
}

}  // namespace detail

// The node's hub; without one, the answer that the node has no channels.
channel::Hub* Server::hubFor(Call& c) {
  if (opts_.Channels) return opts_.Channels.get();
  sendJSON(c.ex, 200,
           json{{"error", "this node has no channels: they need the secure wire, and this library has no "
                          "keys (or LIRSO_WIRE_TLS=0)"}});
  return nullptr;
}

void Server::channelOpen(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  json body = readJSON(c.req).value_or(json::object());
  const std::string name = StringAt(body, "channel");
  if (auto opened = hub.Open(name, NodeList(body, "from"), NodeList(body, "collect_from")); !opened) {
    return sendJSON(c.ex, 200, json{{"error", opened.error().Text()}});
  }
  ojson reply = ojson::object();
  reply["channel"] = name;
  reply["ok"] = true;
  reply["opened"] = base::RecordValue(hub.Channels()[name]);
  return sendJSON(c.ex, 200, reply);
}

void Server::channelClose(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  json body = readJSON(c.req).value_or(json::object());
  hub.Close(StringAt(body, "channel"));
  return sendJSON(c.ex, 200, json{{"ok", true}});
}

void Server::channelSend(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  auto body = readJSONLimit(c.req, c.bodyLimit);
  if (!body) {
    return sendJSON(c.ex, 200,
                    json{{"error", "the message is not JSON, or is larger than a message may be: " +
                                       body.error().Text()}});
  }
  std::vector<channel::Attachment> atts;
  if (auto it = body->find("attachments"); it != body->end() && !it->is_null()) {
    auto decoded = channel::attachmentsFrom(*it);
    if (!decoded) {
      return sendJSON(c.ex, 200,
                      json{{"error", "attachments: a list of {name, type, data}, data in base64: " +
                                         decoded.error().Text()}});
    }
    atts = std::move(*decoded);
  }
  auto bodyIt = body->find("body");
  auto sent = hub.Send(StringAt(*body, "channel"), StringAt(*body, "to"),
                       bodyIt == body->end() ? json() : *bodyIt, StringAt(*body, "thread"),
                       StringAt(*body, "in_reply_to"), StringAt(*body, "id"), std::move(atts));
  if (!sent) return sendJSON(c.ex, 200, json{{"error", sent.error().Text()}});
  ojson reply = ojson::object();
  reply["attachments"] = sent->Attachments.empty() ? ojson() : base::RecordValue(sent->Attachments);
  reply["id"] = sent->ID;
  reply["seq"] = sent->Seq;
  reply["status"] = sent->Status;
  reply["to"] = sent->To;
  return sendJSON(c.ex, 200, reply);
}

void Server::channelFile(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  const std::string path = hub.files().FindFile(c.param("sha256"));
  if (path.empty()) return notFound(c, "this node holds no attachment with that sha256");
  const std::string name = path.substr(path.rfind('/') + 1);
  return base::http::ServeFile(c.ex, name, path,
                               {{"X-Content-Type-Options", "nosniff"}, {"Content-Disposition", "attachment"}});
}

void Server::channelWait(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  const std::int64_t after = AfterParam(c.param("after"));
  auto waited = hub.Wait(c.req.ctx, c.param("channel"), after, detail::channelWaitTimeout(c.param("timeout")));
  if (!waited) return sendJSON(c.ex, 200, json{{"error", waited.error().Text()}});
  ojson reply = ojson::object();
  reply["cursor"] = waited->Cursor;
  reply["messages"] = base::RecordValue(waited->Messages);
  return sendJSON(c.ex, 200, reply);
}

void Server::channelList(Call& c) {
  channel::Hub* h = hubFor(c);
  if (h == nullptr) return;
  channel::Hub& hub = *h;
  ojson chans = ojson::object();
  for (const auto& [name, o] : hub.Channels()) {
    std::map<std::string, std::int64_t> queued;
    for (const auto& [to, msgs] : hub.Queued(name)) queued[to] = static_cast<std::int64_t>(msgs.size());
    chans[name] = base::RecordWriter()
                      .Field("from", o.From)
                      .Field("collect_from", o.CollectFrom.empty() ? ojson() : base::RecordValue(o.CollectFrom))
                      .Field("queued", queued)
                      .Field("inbox", hub.Inbox(name))
                      .Field("outbox", hub.Outbox(name))
                      .Done();
  }
  ojson reply = ojson::object();
  reply["channels"] = std::move(chans);
  reply["name"] = hub.nodeName();
  reply["node"] = hub.nodeID();
  return sendJSON(c.ex, 200, reply);
}

void Server::unknownChannel(Call& c) {
  if (hubFor(c) != nullptr) notFound(c, "no such channel call");
}

}  // namespace kestrune::ui
