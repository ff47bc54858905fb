/*
 * Sends a prompt, with an optional image, to an agent over a channel of a Kestrune node and turns
 * the reply into a Completion. Construction comes first: the agent is taken from the configuration
 * or found in the node's channel list, and the channel is opened to it before the backend exists.
 * Each call then builds a JSON body and attachments, hands them to a detached thread and waits on
 * a one-slot queue for the outcome or the end of its context. That queue is all the thread and the
 * caller share. A call that fails before its thread starts reports zero usage; after that it
 * counts as one call, whatever the outcome.
 */
#include "internal/ai/channel_backend_internal.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/client.h"
#include "base/lenient_json.h"
#include "base/os_file.h"
#include "base/queue.h"
#include "base/utf8.h"
#include "internal/ai/image_internal.h"

namespace zelt::ai {

namespace {

using nlohmann::json;
namespace lenient = base::lenient;
namespace kc = kestrune::client;

// The deadline of each request to the node; the longest wait asks for far less.
constexpr std::chrono::seconds kChannelRequestTimeout{240};
// How long the node may take to list its channels when looking for the agent.
constexpr std::chrono::seconds kPairedAgentTimeout{10};
// The node's channel list is small; anything far larger is not a node.
constexpr std::size_t kMaxChannelList = std::size_t{16} << 20;

// The status line as an HTTP/1.1 server writes it, without the protocol.
std::string StatusLine(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  // A code outside the table is given as the bare number: 404 becomes "404 Not Found", but 418
  // becomes "418".
  return fmt::format("{}", status);
}

// One channel of the node's list, as far as finding the agent needs it.
struct ListedChannel {
  std::vector<std::string> from;
  std::vector<std::string> collect_from;
};

// error is the node's own complaint. It can be filled beside channels, so pairedAgent looks at it
// before searching them.
struct ChannelList {
  std::map<std::string, ListedChannel> channels;
  std::string error;
};

// Null counts as an empty list. One entry that is not a text fails the whole list: if it were
// dropped, ["a", 5] would pass for a channel with the single node a.
base::Result<std::vector<std::string>> Texts(const json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Errorf("{} is not a list", base::Quote(key));
  for (const auto& e : v) {
    if (!e.is_string()) return base::Errorf("{} holds an entry that is not a text", base::Quote(key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<ChannelList> DecodeChannelList(std::string_view body) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
  // tested before the document is used.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Errorf("the reply is not JSON");
  if (!doc.is_object()) return base::Errorf("the reply is not a JSON object");
  ChannelList out;
  if (auto e = doc.find("error"); e != doc.end() && !e->is_null()) {
    if (!e->is_string()) return base::Errorf("\"error\" is not a text");
    out.error = e->get<std::string>();
  }
  auto list = doc.find("channels");
  // A missing or null list is not a failure, so a reply that carries just an error still reaches
  // the caller with its text.
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_object()) return base::Errorf("\"channels\" is not an object");
  for (const auto& [name, ch] : list->items()) {
    if (ch.is_null()) {
      // Indexing records the name with both lists empty, so a later lookup finds the channel but
      // no single node in it.
      out.channels[name];
      continue;
    }
    if (!ch.is_object()) return base::Errorf("channel {} is not an object", base::Quote(name));
    ListedChannel c;
    // Both fields follow the same rules; an absent one leaves its list empty.
    for (auto [key, field] : {std::pair{"from", &c.from}, std::pair{"collect_from", &c.collect_from}}) {
      auto it = ch.find(key);
      if (it == ch.end()) continue;
      auto texts = Texts(*it, key);
      if (!texts) return base::Wrapf(texts.error(), "channel {}", base::Quote(name));
      *field = std::move(*texts);
    }
    out.channels[name] = std::move(c);
  }
  return out;
}

// Clamps to the int64 range. A sum can overflow only when both operands have the same sign, so the
// sign of b tells which end was passed: max + 1 stays max, min + -1 stays min.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}


// What an asking task hands back: the agent's reply, or why there is none.
struct outcome {
  // The task in complete fills exactly one of the two. The reader tests err first and then
  // dereferences reply without another check.
  std::optional<kc::Message> reply;
  std::optional<base::Error> err;
};

Usage UnmeasuredCall() { return Usage{.Calls = 1, .Measured = false}; }

}  // namespace

// Stores its arguments and contacts nothing; newChannelBackend has opened the channel by the time
// it gets here.
channelBackend::channelBackend(kc::Client node, std::string channel, std::string agent)
    : node_(std::move(node)), channel_(std::move(channel)), agent_(std::move(agent)) {}

base::Result<std::string> pairedAgent(std::string_view node_url, std::string_view key, std::string_view channel) {
  // Without the trim, an address ending in a slash would give "//api/channels".
  const std::string base_url(base::TrimRight(node_url, "/"));
  base::http::ClientRequest req;
  req.url = base_url + "/api/channels";
  // Escaping keeps a key with reserved characters in one parameter: "a b&c" travels as "a+b%26c".
  if (!key.empty()) req.url += "?key=" + base::http::QueryEscape(key);
  req.timeout = kPairedAgentTimeout;
  req.connect_timeout = kPairedAgentTimeout;
  req.max_response = kMaxChannelList;
  // The transport's failure names the address without its query, so the key stays out of it.
  auto resp = base::http::Do(req);
  if (!resp) return base::Wrapf(resp.error(), "no Kestrune node at {} to reach an agent through", base_url);

  // The body is read whatever the status, because a refusing node explains itself in "error". The
  // status line is shown just when the body cannot be decoded.
  auto list = DecodeChannelList(resp->body);
  if (!list) return base::Wrapf(list.error(), "the node at {} answered {}", base_url, StatusLine(resp->status));
  if (!list->error.empty()) return base::Errorf("the node at {}: {}", base_url, list->error);

  auto ch = list->channels.find(std::string(channel));
  if (ch == list->channels.end()) {
    return base::Errorf(
        "this node is not paired with an agent: channel {} is not open on it (set ai.channel.agent, or -ai-agent)",
        base::Quote(channel));
  }
  // collect_from is tried first, then from. With collect_from {a} and from {b, c} the result is a;
  // with {a, b} and {c} it is c. "any" is a wildcard and names no agent, so it does not count as a
  // single node.
  for (const auto* nodes : {&ch->second.collect_from, &ch->second.from}) {
    if (nodes->size() == 1 && nodes->front() != "any") return nodes->front();
  }
  return base::Errorf(
      "channel {} on this node is open to more than one node, so which is the agent is not clear: set "
      "ai.channel.agent, or -ai-agent",
      base::Quote(channel));
}

// The node is asked for its paired agent only if the configuration names none, so a configured
// agent saves that request.
base::Result<std::unique_ptr<backend>> newChannelBackend(const Config& cfg) {
  std::string url = cfg.Channel.NodeURL.empty() ? std::string(kc::kDefaultAddress) : cfg.Channel.NodeURL;
  std::string channel = cfg.Channel.Name.empty() ? std::string(kDefaultChannel) : cfg.Channel.Name;
  std::string agent = cfg.Channel.Agent;
  if (agent.empty()) {
    auto paired = pairedAgent(url, cfg.Channel.NodeKey, channel);
    if (!paired) return std::unexpected(paired.error());
    agent = std::move(*paired);
  }

  kc::Client node(url, {kc::WithKey(cfg.Channel.NodeKey), kc::WithTimeout(kChannelRequestTimeout)});
  // Only the agent may answer here; a reply from anyone else never reaches the inbox.
  if (auto opened = node.ChannelOpen(channel, {agent}, {agent}); !opened) {
    return base::Wrapf(opened.error(), "opening channel {} on the node at {}", base::Quote(channel), url);
  }
  // The names are moved only now, since opening the channel and its error message still need them.
  return std::make_unique<channelBackend>(std::move(node), std::move(channel), std::move(agent));
}

// Tokens written to the cache count as input, while those read from it are kept apart: 1200 input
// and 300 cache creation give 1500. An empty "usage" object still counts as measured, with zeros.
Usage channelUsage(const json& body) {
  Usage u = UnmeasuredCall();
  if (!body.is_object()) return u;
  auto it = body.find("usage");
  if (it == body.end() || !it->is_object()) return u;
  const json& usage = *it;
  u.InputTokens = SaturatingAdd(lenient::Int(usage, "input_tokens"), lenient::Int(usage, "cache_creation_input_tokens"));
  u.OutputTokens = lenient::Int(usage, "output_tokens");
  u.CacheReadTokens = lenient::Int(usage, "cache_read_input_tokens");
  u.Measured = true;
  return u;
}

// Concurrent calls share just the const members. Each has its own queue, so one call cannot pick
// up another's outcome.
Completion channelBackend::complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                                    std::string_view model) {
  Completion c;
  json body = {{"text", std::string(prompt)}};
  // An empty model is left out of the body, not sent as an empty text.
  if (!model.empty()) body["model"] = std::string(model);

  std::vector<kc::Attachment> attachments;
  if (!image_path.empty()) {
    auto data = base::ReadFile(std::string(image_path));
    // An unreadable frame ends the call before anything is sent.
    if (!data) {
      c.err = base::Error::Wrap("reading frame to send", data.error());
      return c;
    }
    const std::string type = mediaType(image_path);
    // JPEG frames alone are shrunk; other types go out byte for byte.
    std::string bytes = type == "image/jpeg" ? shrinkForUpload(std::move(*data)) : std::move(*data);
    // The attachment carries the file's name without its directory.
    attachments.push_back(
        kc::AttachBytes(base::Utf8Path(base::FsPath(image_path).filename()), type, bytes));
  }

  // Without a deadline the ask is bounded by kCallLimit. With one, the time left is measured here,
  // after the frame was read and shrunk, so that work is already deducted.
  std::chrono::nanoseconds wait = kCallLimit;
  if (auto deadline = ctx.Deadline()) wait = *deadline - base::Context::Clock::now();

  // The task owns copies of all it touches and never blocks on the box, so it
  // may run on after this call, and after the backend, is gone.
  auto box = std::make_shared<base::Queue<outcome>>(1);
  try {
    // The members are copied into the capture by name because capturing this would leave the
    // thread with a dangling pointer once the backend is destroyed.
    std::thread([node = node_, channel = channel_, agent = agent_, body = std::move(body), wait,
                 attachments = std::move(attachments), box] {
      outcome o;
      if (auto reply = node.ChannelAsk(channel, agent, body, "", wait, attachments)) {
        o.reply = std::move(*reply);
      } else {
        o.err = std::move(reply.error());
      }
      // This is the single push into a queue of one, so there is room for it. If the caller has
      // left, the outcome is freed with the last reference to the box.
      box->TryPush(std::move(o));
    }).detach();
  } catch (const std::system_error& e) {
    c.err = base::Error(fmt::format("asking over channel {}: {}", base::Quote(channel_), e.what()));
    return c;
  }

  auto got = box->Pop(ctx);
  if (!got) {
    // The ask may still reach the agent after the caller gives up, so it counts as a call of
    // unknown size.
    c.usage = UnmeasuredCall();
    c.err = ctx.Err().value_or(base::Error("context canceled"));
    return c;
  }
  if (got->err) {
    c.usage = UnmeasuredCall();
    c.err = base::Error::Wrap(fmt::format("asking over channel {}", base::Quote(channel_)), std::move(*got->err));
    return c;
  }

  const json& reply = got->reply->Body;
  // Usage is taken before the error check, so tokens spent on a failed answer are still counted.
  c.usage = channelUsage(reply);
  if (reply.is_object()) {
    // An empty "error" counts as none. With "stderr" present the two are joined, as in "model
    // failed: trace".
    if (std::string err = lenient::Str(reply, "error"); !err.empty()) {
      if (std::string trace = lenient::Str(reply, "stderr"); !trace.empty()) err += ": " + trace;
      c.err = base::Error(fmt::format("the node serving channel {} could not answer: {}", base::Quote(channel_), err));
      return c;
    }
  }
  c.text = got->reply->Text();
  return c;
}

}  // namespace zelt::ai
