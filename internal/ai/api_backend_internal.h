#pragma once
// The backend over the provider's Messages API.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/ai/backend_internal.h"

namespace zelt::ai {

// The model a request without one asks for.
inline constexpr std::string_view kDefaultAPIModel = "claude-opus-5";
// The reply limit when the configuration sets none.
inline constexpr std::int64_t kDefaultMaxTokens = 16000;

class apiBackend final : public backend {
 public:
  // key goes only into the request's x-api-key header; auth_token, when not
  // empty, into a bearer Authorization header.
  apiBackend(std::string base_url, std::string key, std::string auth_token, std::int64_t max_tokens);

  Completion complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                      std::string_view model) override;
  std::string_view name() const override { return "api"; }

  std::int64_t maxTokens() const { return max_tokens_; }

 private:
  const std::string url_;  // of the messages endpoint
  const std::string key_;
  const std::string auth_token_;
  const std::int64_t max_tokens_;
};

// The API backend with cfg's key (else ANTHROPIC_API_KEY's), reaching
// ANTHROPIC_BASE_URL when set and the provider's host otherwise.
base::Result<std::unique_ptr<backend>> newAPIBackend(const Config& cfg);

// The message of a failed call: by HTTP status when the API answered with
// one, else the transport's failure.
base::Error apiError(std::optional<int> status, base::Error cause);

}  // namespace zelt::ai
