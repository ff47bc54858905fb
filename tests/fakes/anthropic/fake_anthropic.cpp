/*
 * Serves canned Messages API replies to tests over a local HTTP server and records what it was
 * sent. A request runs through Handle on a server thread: route, headers and size are checked
 * first, then CheckBody validates the JSON and fills a Received. The reply comes from the
 * responder, the queue or the default, in that order, and goes out as raw text, an error object or
 * a message. Queue, records, counters and callbacks are shared under one mutex, and one condition
 * variable wakes both held requests and waiting tests. Callbacks run with the mutex released.
 */
#include "tests/fakes/anthropic/fake_anthropic.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace zelt::fakes {

namespace {

using nlohmann::json;

// 32 MiB, or 33554432 bytes. Start gives it to the server as the body limit, and Handle answers
// 413 when the server marks a body as too large.
constexpr std::size_t kMaxRequestBytes = std::size_t{32} << 20;

// Strict standard base64: padded to a multiple of four, no white space.
std::optional<std::string> DecodeBase64(std::string_view s) {
  // Empty text is refused as well, so an image block always carries some bytes.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value{};
  value.fill(-1);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  std::size_t pad = 0;
  if (s.ends_with("==")) {
    pad = 2;
  } else if (s.ends_with('=')) {
    pad = 1;
  }
  std::string out;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    // The cast keeps bytes above 0x7f from becoming negative indexes where char is signed. An '='
    // ahead of the trailing padding maps to -1 and ends the decoding here.
    const int v = value[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    // Four characters of 6 bits make 24 bits, which leave as three bytes, high byte first.
    // Clearing acc after each group means a padded last group holds just its own bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
    }
  }
  // Three characters hold 18 bits: two bytes and 2 spare bits that must be zero. "QUI=" gives 16,
  // 20 and 8, so acc is 66824; shifting by 10 and by 2 yields 65 and 66, "AB".
  if (pad == 1) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
    if ((acc & 0x3) != 0) return std::nullopt;
  } else if (pad == 2) {
    // Two characters hold 12 bits: one byte and 4 spare bits. "QQ==" makes acc 1040 and yields 65,
    // "A"; "QR==" makes it 1041, whose low four bits are 1, and is refused.
    out += static_cast<char>((acc >> 4) & 0xff);
    if ((acc & 0xf) != 0) return std::nullopt;
  }
  return out;
}

// Compares the leading bytes with the signature of the declared type. A type outside these four
// returns false, so CheckBody reports it with the same text as a real mismatch.
bool MatchesMediaType(std::string_view data, std::string_view type) {
  if (type == "image/jpeg") return data.starts_with("\xff\xd8\xff");
  if (type == "image/png") return data.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/gif") return data.starts_with("GIF8");
  // The size test must come first: substr throws when its offset lies past the end.
  if (type == "image/webp") return data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP";
  return false;
}

std::string ErrorBody(std::string_view type, std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// The contains test guards the lookup, because operator[] on a const json is undefined for a
// missing key. It is also false when o is not an object.
bool IsString(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

// Why the body is not a request the service would take, or nothing.
std::optional<std::string> CheckBody(const json& body, Received& got) {
  // Handle parses without exceptions, and a failed parse gives a discarded value that is not an
  // object, so broken JSON ends here too.
  if (!body.is_object()) return "the body is not a JSON object";
  static const std::set<std::string> kAllowed{"model", "max_tokens", "messages", "output_config"};
  for (const auto& [key, _] : body.items()) {
    // Unknown keys are refused before anything else is looked at: a body with "temperature" gets
    // "temperature: Extra inputs are not permitted", even if its model is missing too.
    if (!kAllowed.contains(key)) return fmt::format("{}: Extra inputs are not permitted", key);
  }
  if (!IsString(body, "model") || body["model"].get<std::string>().empty())
    return "model: a non-empty text is required";
  // got is filled while the checks go on, so after a refusal it is partly set. Handle records it
  // only when nothing was refused.
  got.model = body["model"].get<std::string>();
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
      body["max_tokens"].get<std::int64_t>() < 1) {
    return "max_tokens: a positive whole number is required";
  }
  got.max_tokens = body["max_tokens"].get<std::int64_t>();
  if (body.contains("output_config")) {
    const json& oc = body["output_config"];
    // One key in all, and that key a text named effort, rules out any further setting.
    if (!oc.is_object() || !IsString(oc, "effort") || oc.size() != 1) return "output_config: want {\"effort\": text}";
    got.effort = oc["effort"].get<std::string>();
    if (got.effort != "low" && got.effort != "medium" && got.effort != "high")
      return "output_config.effort: unknown effort";
  }
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].size() != 1) {
    return "messages: want exactly one message";
  }
  const json& msg = body["messages"][0];
  // Two keys, one of them role, leave room for a single other key, which the next check requires
  // to be content.
  if (!msg.is_object() || msg.size() != 2 || !IsString(msg, "role") || msg["role"] != "user") {
    return "messages.0: want {\"role\": \"user\", \"content\": [...]}";
  }
  if (!msg.contains("content") || !msg["content"].is_array()) return "messages.0.content: want a list of blocks";
  const json& content = msg["content"];
  if (content.empty() || content.size() > 2)
    return "messages.0.content: want an image block and a text block, or a text block";
  // A lone block skips this branch and is checked as text below, so an image without text is
  // refused.
  if (content.size() == 2) {
    const json& img = content[0];
    if (!img.is_object() || img.size() != 2 || !IsString(img, "type") || img["type"] != "image" ||
        !img.contains("source") || !img["source"].is_object()) {
      return "messages.0.content.0: want an image block first";
    }
    const json& src = img["source"];
    if (src.size() != 3 || !IsString(src, "type") || src["type"] != "base64" || !IsString(src, "media_type") ||
        !IsString(src, "data")) {
      return "messages.0.content.0.source: want type base64, media_type and data";
    }
    got.has_image = true;
    got.media_type = src["media_type"].get<std::string>();
    auto data = DecodeBase64(src["data"].get<std::string>());
    if (!data) return "messages.0.content.0.source.data: not standard padded base64";
    if (!MatchesMediaType(*data, got.media_type))
      return "messages.0.content.0.source: Image does not match the provided media type";
    got.image = std::move(*data);
  }
  // back() is the lone block or the one after the image, so both shapes share this check.
  const json& txt = content.back();
  if (!txt.is_object() || txt.size() != 2 || !IsString(txt, "type") || txt["type"] != "text" ||
      !IsString(txt, "text") || txt["text"].get<std::string>().empty()) {
    return "messages.0.content: the last block must be a non-empty text block";
  }
  got.text = txt["text"].get<std::string>();
  return std::nullopt;
}

// Builds the success body. model is the name the request asked for, and id makes "msg_fake_1" for
// the first accepted request. With no texts and no thinking block, content is an empty list.
std::string MessageBody(const CannedReply& r, const std::string& model, std::int64_t id) {
  json content = json::array();
  if (r.thinking_block) content.push_back({{"type", "thinking"}, {"thinking", "considering"}, {"signature", "sig"}});
  for (const auto& t : r.texts) content.push_back({{"type", "text"}, {"text", t}});
  json body = {{"id", fmt::format("msg_fake_{}", id)},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", content},
               {"stop_reason", r.stop_reason},
               {"stop_sequence", nullptr},
               {"usage",
                {{"input_tokens", r.input_tokens},
                 {"output_tokens", r.output_tokens},
                 {"cache_read_input_tokens", r.cache_read_tokens},
                 {"cache_creation_input_tokens", 0}}}};
  if (r.stop_reason == "refusal") body["stop_details"] = {{"type", "refusal"}, {"category", r.refusal_category}};
  return body.dump();
}

}  // namespace

base::Result<CannedReply> ParseCannedReply(const std::string& json_text) {
  // With exceptions off, bad JSON yields a discarded value, which fails the object test just like
  // a list or a number.
  json j = json::parse(json_text, nullptr, false);
  if (!j.is_object()) return base::Errorf("a reply must be a JSON object");
  CannedReply r;
  try {
    if (j.contains("status")) r.status = j["status"].get<int>();
    if (j.contains("texts")) r.texts = j["texts"].get<std::vector<std::string>>();
    // Read after "texts", so when both keys are given the single text replaces the whole list.
    // Keys left out keep the defaults of CannedReply.
    if (j.contains("text")) r.texts = {j["text"].get<std::string>()};
    if (j.contains("thinking_block")) r.thinking_block = j["thinking_block"].get<bool>();
    if (j.contains("stop_reason")) r.stop_reason = j["stop_reason"].get<std::string>();
    if (j.contains("refusal_category")) r.refusal_category = j["refusal_category"].get<std::string>();
    if (j.contains("input_tokens")) r.input_tokens = j["input_tokens"].get<std::int64_t>();
    if (j.contains("output_tokens")) r.output_tokens = j["output_tokens"].get<std::int64_t>();
    if (j.contains("cache_read_tokens")) r.cache_read_tokens = j["cache_read_tokens"].get<std::int64_t>();
    if (j.contains("error_type")) r.error_type = j["error_type"].get<std::string>();
    if (j.contains("error_message")) r.error_message = j["error_message"].get<std::string>();
    if (j.contains("raw_body")) r.raw_body = j["raw_body"].get<std::string>();
  } catch (const json::exception& e) {
    // A value of the wrong type, such as a text for "status", throws in get and becomes an error
    // result here.
    return base::Errorf("reading a reply: {}", e.what());
  }
  return r;
}

FakeAnthropic::FakeAnthropic(std::string api_key, std::string bearer)
    : api_key_(std::move(api_key)), bearer_(std::move(bearer)) {}

FakeAnthropic::~FakeAnthropic() { Stop(); }

base::Result<void> FakeAnthropic::Start(std::uint16_t port) {
  base::http::Options opts;
  opts.port = port;
  opts.body_limit = [](const base::http::Request&) { return kMaxRequestBytes; };
  // The handler keeps a pointer to this object, which is why the destructor stops the server
  // before the members go away.
  server_ = std::make_unique<base::http::Server>(opts, [this](base::http::Exchange& ex) { Handle(ex); });
  return server_->Start();
}

void FakeAnthropic::Stop() {
  {
    // Held requests wait on cv_ for stopping_, so they are woken before the server is told to
    // stop. The lock is dropped first because those handlers need mu_ to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->Stop();
}

std::string FakeAnthropic::URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }
// Gives 0 before Start, and URL then ends in ":0".
std::uint16_t FakeAnthropic::Port() const { return server_ ? server_->Port() : 0; }

void FakeAnthropic::Push(CannedReply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void FakeAnthropic::SetDefault(CannedReply r) {
  std::lock_guard lock(mu_);
  default_ = std::move(r);
}

void FakeAnthropic::Release(int n) {
  {
    std::lock_guard lock(mu_);
    // Releases are stored as a count, so a call made before any request is held still lets later
    // ones through.
    releases_ += n;
  }
  cv_.notify_all();
}

std::vector<Received> FakeAnthropic::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeAnthropic::Rejections() const {
  std::lock_guard lock(mu_);
  return rejections_;
}

int FakeAnthropic::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

int FakeAnthropic::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

bool FakeAnthropic::WaitInFlight(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Tests for equality, so n = 0 waits until nothing is being answered.
  return cv_.wait_for(lock, timeout, [&] { return in_flight_ == n; });
}

bool FakeAnthropic::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeAnthropic::OnRequest(std::function<void(const Received&)> f) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(f);
}

void FakeAnthropic::SetResponder(std::function<std::optional<CannedReply>(const Received&)> f) {
  std::lock_guard lock(mu_);
  responder_ = std::move(f);
}

void FakeAnthropic::Handle(base::http::Exchange& ex) {
  const auto& req = ex.Req();
  {
    std::lock_guard lock(mu_);
    // Counting up and taking the peak under one lock means no peak is missed. Requests that end in
    // a refusal are counted too.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  cv_.notify_all();
  // A request stops counting as in flight just before its reply goes out:
  // once the client has the reply it may send its next request at once.
  struct Leave {
    FakeAnthropic* self;
    bool done = false;
    void Now() {
      // The count drops once per request, though both respond and the destructor call this. The
      // destructor covers a handler that leaves without replying, for example by an exception in a
      // callback.
      if (std::exchange(done, true)) return;
      {
        std::lock_guard lock(self->mu_);
        --self->in_flight_;
      }
      self->cv_.notify_all();
    }
    ~Leave() { Now(); }
  } leave{this};
  const auto respond = [&](base::http::Response r) {
    leave.Now();
    ex.Reply(std::move(r));
  };

  const auto reject = [&](int status, std::string_view type, std::string message) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply goes out, so a client that has its error can already find the
      // text in Rejections. The 401 answers below call respond directly and are not recorded.
      rejections_.push_back(message);
    }
    respond(base::http::Response::Json(status, ErrorBody(type, message)));
  };

  if (req.path != "/v1/messages") return reject(404, "not_found_error", "no such route: " + req.path);
  if (req.method != "POST") return reject(405, "invalid_request_error", "use POST");
  Received got;
  got.api_key = req.Header("x-api-key").value_or("");
  got.authorization = req.Header("authorization").value_or("");
  if (got.api_key != api_key_) {
    // The fake must never echo what it was sent as a key.
    respond(base::http::Response::Json(401, ErrorBody("authentication_error", "invalid x-api-key")));
    return;
  }
  if (!bearer_.empty() && got.authorization != "Bearer " + bearer_) {
    respond(base::http::Response::Json(401, ErrorBody("authentication_error", "invalid bearer token")));
    return;
  }
  if (req.Header("anthropic-version").value_or("").empty()) {
    return reject(400, "invalid_request_error", "anthropic-version: header is required");
  }
  // A prefix test, so "application/json; charset=utf-8" passes.
  if (!req.Header("content-type").value_or("").starts_with("application/json")) {
    return reject(400, "invalid_request_error", "content-type: want application/json");
  }
  if (req.body_too_large) return reject(413, "request_too_large", "Request exceeds the maximum allowed size");
  const json body = json::parse(req.body, nullptr, false);
  if (auto why = CheckBody(body, got)) return reject(400, "invalid_request_error", *why);

  std::function<void(const Received&)> notify;
  std::function<std::optional<CannedReply>(const Received&)> responder;
  std::int64_t id = 0;
  {
    std::unique_lock lock(mu_);
    // Recorded before a reply is chosen, so WaitRequests can return while the request is still
    // held.
    requests_.push_back(got);
    // The callbacks are copied out so they run without mu_ and may call Push or Requests without
    // deadlock. A request that already holds a copy can still run it after OnRequest or
    // SetResponder has replaced it.
    notify = on_request_;
    responder = responder_;
    id = next_id_++;
  }
  cv_.notify_all();
  if (notify) notify(got);
  std::optional<CannedReply> chosen;
  if (responder) chosen = responder(got);
  if (!chosen) {
    std::unique_lock lock(mu_);
    // Reached when there is no responder or it gave nothing, so a responder's reply uses up no
    // queued one. The default is copied rather than moved, since later requests need it again.
    if (!queue_.empty()) {
      chosen = std::move(queue_.front());
      queue_.pop_front();
    } else {
      chosen = default_;
    }
  }
  const CannedReply& reply = *chosen;

  if (reply.hold) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return releases_ > 0 || stopping_; });
    // Each held request takes one release: after Release(2) with three waiting, two answer and the
    // third waits on. When stopping there may be none to take, hence the test.
    if (releases_ > 0) --releases_;
  }
  // A raw body wins over the other two forms and keeps the reply's status, so it can put malformed
  // text behind a 200.
  if (reply.raw_body) {
    respond(base::http::Response::Json(reply.status, *reply.raw_body));
  } else if (reply.status != 200) {
    respond(base::http::Response::Json(reply.status, ErrorBody(reply.error_type, reply.error_message)));
  } else {
    respond(base::http::Response::Json(200, MessageBody(reply, got.model, id)));
  }
}

}  // namespace zelt::fakes
