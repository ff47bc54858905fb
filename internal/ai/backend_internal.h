#pragma once
// What a backend of the model client must do, for the backends in this
// directory. A backend is built by its own constructor function and handed to
// the client by New.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/ai/ai.h"

namespace zelt::ai {

// The outcome of one call: a failed call may still carry text, which the
// client drops, and always carries the usage it caused.
struct Completion {
  std::string text;
  ai::Usage usage;
  std::optional<base::Error> err;
};

// Used by as many tasks at once as the client's limit admits.
class backend {
 public:
  virtual ~backend() = default;
  // One model call under ctx's deadline. An empty image_path is a text-only
  // call; an empty model lets the backend choose.
  virtual Completion complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                              std::string_view model) = 0;
  // "api", "cli" or "channel".
  virtual std::string_view name() const = 0;
};

// A client over b, with each call bounded by call_limit.
std::unique_ptr<Client> newClient(Config cfg, std::unique_ptr<backend> b,
                                  std::chrono::nanoseconds call_limit = kCallLimit);

}  // namespace zelt::ai
