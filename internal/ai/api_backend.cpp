#include "internal/ai/api_backend_internal.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/client.h"
#include "base/lenient_json.h"
#include "base/utf8.h"
#include "internal/ai/image_internal.h"
#include "internal/question/text.h"

namespace zelt::ai {

namespace {

using nlohmann::json;
namespace lenient = base::lenient;

constexpr std::string_view kProviderURL = "https://api.anthropic.com";
constexpr std::string_view kAPIVersion = "2023-06-01";
constexpr std::string_view kLowEffortModel = "claude-sonnet-5";
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
constexpr std::size_t kShownBodyBytes = 400;

// What a failed status said: the API's error type and message when the body
// is its error object, else the start of the body.
std::string ErrorBody(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const std::string type = lenient::Str(doc["error"], "type");
    const std::string message = lenient::Str(doc["error"], "message");
    if (!type.empty() || !message.empty()) return type.empty() ? message : fmt::format("{}: {}", type, message);
  }
  return std::string(base::TruncateBytes(question::text::TrimSpace(body), kShownBodyBytes));
}

}  // namespace

apiBackend::apiBackend(std::string base_url, std::string key, std::string auth_token, std::int64_t max_tokens)
    : url_([&] {
        while (base_url.ends_with('/')) base_url.pop_back();
        return base_url + "/v1/messages";
      }()),
      key_(std::move(key)),
      auth_token_(std::move(auth_token)),
      max_tokens_(max_tokens) {}

base::Result<std::unique_ptr<backend>> newAPIBackend(const Config& cfg) {
  std::string key = cfg.APIKey;
  if (key.empty()) key = base::Getenv("ANTHROPIC_API_KEY").value_or("");
  if (key.empty()) {
    return base::Errorf("the api backend needs an API key: set one in config, or export ANTHROPIC_API_KEY");
  }
  std::string base_url = base::Getenv("ANTHROPIC_BASE_URL").value_or("");
  if (base_url.empty()) base_url = kProviderURL;
  const std::int64_t max_tokens = cfg.MaxTokens < 1 ? kDefaultMaxTokens : cfg.MaxTokens;
  return std::make_unique<apiBackend>(std::move(base_url), std::move(key),
                                      base::Getenv("ANTHROPIC_AUTH_TOKEN").value_or(""), max_tokens);
}

base::Error apiError(std::optional<int> status, base::Error cause) {
  if (!status) return base::Error::Wrap("calling the Messages API", std::move(cause));
  switch (*status) {
    case 401:
    case 403: return base::Error(fmt::format("the API key was rejected ({}): check it in Settings", *status));
    case 404: return base::Error::Wrap("no such model", std::move(cause));
    case 429: return base::Error::Wrap("rate limited by the API", std::move(cause));
    default: return base::Error::Wrap(fmt::format("the Messages API failed ({})", *status), std::move(cause));
  }
}

Completion apiBackend::complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                                std::string_view model) {
  Completion c;
  json content = json::array();
  if (!image_path.empty()) {
    auto data = base::ReadFile(std::string(image_path));
    if (!data) {
      c.err = base::Error::Wrap("reading frame for upload", data.error());
      return c;
    }
    const std::string type = mediaType(image_path);
    std::string bytes = type == "image/jpeg" ? shrinkForUpload(std::move(*data)) : std::move(*data);
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", type}, {"data", base64Encode(bytes)}}}});
  }
  content.push_back({{"type", "text"}, {"text", std::string(prompt)}});

  const std::string chosen = model.empty() ? std::string(kDefaultAPIModel) : std::string(model);
  json body = {{"model", chosen},
               {"max_tokens", max_tokens_},
               {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
  if (chosen == kLowEffortModel) body["output_config"] = {{"effort", "low"}};

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"x-api-key", key_},
                 {"anthropic-version", std::string(kAPIVersion)},
                 {"content-type", "application/json"},
                 {"accept", "application/json"}};
  if (!auth_token_.empty()) req.headers.emplace_back("authorization", "Bearer " + auth_token_);
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.max_response = kMaxReplyBytes;

  // Every attempt that reached the network counts as a measured call.
  c.usage.Calls = 1;
  c.usage.Measured = true;

  auto resp = base::http::Do(req, ctx);
  if (!resp) {
    c.err = apiError(std::nullopt, resp.error());
    return c;
  }
  const std::string where = fmt::format("POST {}", base::Quote(base::http::RedactURL(url_)));
  if (resp->status < 200 || resp->status > 299) {
    c.err = apiError(resp->status,
                     base::Error(fmt::format("{}: {} {}", where, resp->status, ErrorBody(resp->body))));
    return c;
  }
  json reply = json::parse(resp->body, nullptr, false);
  if (!reply.is_object()) {
    c.err = apiError(std::nullopt, base::Error(fmt::format("{}: the reply is not a JSON object", where)));
    return c;
  }

  if (const auto u = reply.find("usage"); u != reply.end() && u->is_object()) {
    c.usage.InputTokens = lenient::Int(*u, "input_tokens");
    c.usage.OutputTokens = lenient::Int(*u, "output_tokens");
    c.usage.CacheReadTokens = lenient::Int(*u, "cache_read_input_tokens");
  }
  const std::string stop = lenient::Str(reply, "stop_reason");
  if (stop == "refusal") {
    const auto d = reply.find("stop_details");
    c.err = base::Error(
        fmt::format("the model declined this request ({})", d != reply.end() ? lenient::Str(*d, "category") : ""));
    return c;
  }
  if (const auto blocks = reply.find("content"); blocks != reply.end() && blocks->is_array()) {
    for (const auto& b : *blocks) {
      if (lenient::Str(b, "type") == "text") c.text += lenient::Str(b, "text");
    }
  }
  if (stop == "max_tokens") {
    c.err = base::Error(
        fmt::format("the reply hit the {} token limit and was cut off; raise ai.max_tokens", max_tokens_));
  }
  return c;
}

}  // namespace zelt::ai
