/*
 * Talks to a node's channel routes over HTTP: opening a channel, sending, waiting for messages and
 * fetching attachments. ChannelAsk joins these into a question and its answer: it takes the
 * inbox's present cursor from ChannelWait, posts through Send, then polls ChannelWait from that
 * cursor until the reply or the deadline comes. No cursor is kept here between calls; it goes in
 * as after and comes back in WaitResult, so the caller carries it along.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/lenient_json.h"
#include "client/client.h"

namespace kestrune::client {

namespace {

namespace lenient = base::lenient;

// With a node that holds every poll to its end, an ask of 60 s waits 25 s, 25 s and 9 s (a little
// under 10 is left, cut to whole seconds), then looks once more without waiting.
constexpr auto kLongestPoll = std::chrono::seconds(25);

}  // namespace

base::Result<std::string> Client::ChannelFile(const Attachment& a) const {
  return Do("GET", "/api/channel/file?sha256=" + base::http::QueryEscape(a.SHA256), nullptr);
}

base::Result<void> Client::ChannelOpen(std::string_view channel, const std::vector<std::string>& from,
                                       const std::vector<std::string>& collect_from) const {
  auto reply =
      PostJSON("/api/channel/open", Json{{"channel", channel}, {"from", from}, {"collect_from", collect_from}});
  if (!reply) return std::unexpected(reply.error());
  return base::Ok();
}

// Gives the whole reply, since ChannelAsk needs its "to" field besides the id that ChannelSend
// returns.
base::Result<Json> Client::Send(std::string_view channel, std::string_view to, const Json& body,
                                std::string_view thread, std::string_view in_reply_to,
                                const std::vector<Attachment>& attachments) const {
  Json req{{"channel", channel}, {"to", to}, {"body", body}, {"thread", thread}, {"in_reply_to", in_reply_to}};
  if (!attachments.empty()) req["attachments"] = attachments;
  return PostJSON("/api/channel/send", req);
}

base::Result<std::string> Client::ChannelSend(std::string_view channel, std::string_view to, const Json& body,
                                              std::string_view thread, std::string_view in_reply_to,
                                              const std::vector<Attachment>& attachments) const {
  auto reply = Send(channel, to, body, thread, in_reply_to, attachments);
  if (!reply) return std::unexpected(reply.error());
  // A reply without an id gives an empty string, not an error; ChannelAsk checks for that itself.
  return lenient::Str(*reply, "id");
}

base::Result<WaitResult> Client::ChannelWait(std::string_view channel, std::int64_t after,
                                             std::chrono::nanoseconds timeout) const {
  // Cut down to whole seconds, so 24.9 s asks for 24 and anything under one second for 0; a
  // negative time counts as 0.
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  auto reply = GetJSON(
      fmt::format("/api/channel/wait?channel={}&after={}&timeout={}", base::http::QueryEscape(channel), after, secs));
  if (!reply) return std::unexpected(reply.error());
  if (std::string err = lenient::Str(*reply, "error"); !err.empty()) {
    return std::unexpected(base::Error(err, kErrorKind));
  }
  WaitResult out;
  // If the reply names no cursor, the caller's own stays, so its next wait starts at the same
  // place and skips nothing.
  out.Cursor = after;
  if (!reply->is_object()) return out;
  if (auto it = reply->find("cursor"); it != reply->end() && it->is_number()) out.Cursor = lenient::Int(*it);
  if (auto it = reply->find("messages"); it != reply->end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_object()) out.Messages.push_back(m.get<Message>());
    }
  }
  return out;
}

base::Result<Message> Client::ChannelAsk(std::string_view channel, std::string_view to, const Json& body,
                                         std::string_view thread, std::chrono::nanoseconds wait,
                                         const std::vector<Attachment>& attachments) const {
  // The cursor is read before sending, so a reply that comes at once is not missed.
  auto start = ChannelWait(channel, -1, std::chrono::seconds(0));
  if (!start) return std::unexpected(start.error());
  std::int64_t cursor = start->Cursor;

  auto sent = Send(channel, to, body, thread, "", attachments);
  if (!sent) return std::unexpected(sent.error());
  std::string id = lenient::Str(*sent, "id");
  // Without an id every message that answers nothing would look like the reply.
  if (id.empty()) return std::unexpected(base::Error("the node gave the sent message no id", kErrorKind));
  // Only the node the prompt went to may answer it; the node names it by id
  // even when it was addressed by name.
  std::string sender = lenient::Str(*sent, "to");
  if (sender.empty()) sender = std::string(to);

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A wait of zero or less still sends the prompt, but ends here without a poll.
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto poll = std::min<std::chrono::nanoseconds>(left, kLongestPoll);
    auto got = ChannelWait(channel, cursor, poll);
    // A failed poll ends the ask, though the prompt is out and may still be answered.
    if (!got) return std::unexpected(got.error());
    for (auto& m : got->Messages) {
      if (m.InReplyTo == id && m.From == sender) return std::move(m);
    }
    // Moves past messages that are not the reply, so the next poll does not bring them again.
    cursor = got->Cursor;
    // Under a second left, the poll asked for no wait at all: this was the last look.
    if (poll < std::chrono::seconds(1)) break;
  }
  return std::unexpected(base::Error(
      fmt::format("no reply to {} within {}; it is still queued or being answered, and the reply will be in the inbox "
                  "when it comes",
                  id, base::FormatDuration(wait)),
      kErrorKind));
}

}  // namespace kestrune::client
