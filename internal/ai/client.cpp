/*
 * Puts one interface over the interchangeable backends, limits how many calls run at once and how
 * long each may take, and keeps the running token usage. New picks a backend by its configured
 * name and hands it to a Client. The question methods build a prompt and pass it to run, which
 * takes a slot, sets the deadline, calls the backend and counts the usage before it looks at the
 * outcome. The usage total is shared between calling threads and guarded by usage_mu_.
 */
#include <map>
#include <utility>

#include "base/context.h"
#include "base/gofmt.h"
#include "internal/ai/ai.h"
#include "internal/ai/api_backend_internal.h"
#include "internal/ai/backend_internal.h"
#include "internal/ai/channel_backend_internal.h"
#include "internal/ai/cli_backend_internal.h"
#include "internal/ai/image_internal.h"
#include "internal/ai/response_internal.h"

namespace zelt::ai {

namespace {

constexpr std::int64_t kDefaultConcurrent = 4;

// Prices are per million tokens.
struct Price {
  double input;
  double output;
};

const std::map<std::string, Price, std::less<>>& Prices() {
  // Allocated once and never freed, so it stays usable while other statics are being destroyed.
  // The transparent comparator lets a string_view be looked up without building a string.
  static const auto* prices = new std::map<std::string, Price, std::less<>>{
      {"claude-opus-5", {5.0, 25.0}},
      {"claude-sonnet-5", {2.0, 10.0}},
      {"claude-haiku-4-5", {1.0, 5.0}},
      {"claude-fable-5-1", {10.0, 50.0}},
  };
  return *prices;
}

constexpr Price kUnlistedPrice{5.0, 25.0};

}  // namespace

// Expects an earlier snapshot of the same total; 5 calls now and 2 then give 3. Measured is taken
// from the later total, since a flag has no difference.
Usage Usage::Since(const Usage& earlier) const {
  return Usage{
      .Calls = Calls - earlier.Calls,
      .InputTokens = InputTokens - earlier.InputTokens,
      .OutputTokens = OutputTokens - earlier.OutputTokens,
      .CacheReadTokens = CacheReadTokens - earlier.CacheReadTokens,
      .Measured = Measured,
  };
}

void Usage::Add(const Usage& other) {
  Calls += other.Calls;
  InputTokens += other.InputTokens;
  OutputTokens += other.OutputTokens;
  CacheReadTokens += other.CacheReadTokens;
  // A usage without calls says nothing about tokens, so it leaves the flag alone.
  if (other.Calls > 0 && !other.Measured) Measured = false;
}

double EstimateCost(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens) {
  Price p = kUnlistedPrice;
  if (auto it = Prices().find(model); it != Prices().end()) p = it->second;
  // For claude-fable-5-1, 100,000 output tokens are 0.1 million, at 50 each 5.0.
  return static_cast<double>(input_tokens) / 1e6 * p.input + static_cast<double>(output_tokens) / 1e6 * p.output;
}

// The semaphore reads cfg_, because cfg has been moved from by then; cfg_ must therefore stay
// declared ahead of sem_ in the class.
Client::Client(Config cfg, std::unique_ptr<backend> b, std::chrono::nanoseconds call_limit)
    : cfg_(std::move(cfg)),
      backend_(std::move(b)),
      call_limit_(call_limit),
      sem_(static_cast<std::ptrdiff_t>(cfg_.MaxConcurrent < 1 ? kDefaultConcurrent : cfg_.MaxConcurrent)) {}

Client::~Client() = default;

std::unique_ptr<Client> newClient(Config cfg, std::unique_ptr<backend> b, std::chrono::nanoseconds call_limit) {
  return std::unique_ptr<Client>(new Client(std::move(cfg), std::move(b), call_limit));
}

base::Result<std::unique_ptr<Client>> New(Config cfg) {
  std::unique_ptr<backend> b;
  // Names are compared exactly, so "API" is unknown, while an empty name means the cli backend.
  if (cfg.Backend == "api") {
    auto made = newAPIBackend(cfg);
    if (!made) return std::unexpected(made.error());
    b = std::move(*made);
  } else if (cfg.Backend == "cli" || cfg.Backend.empty()) {
    auto made = newCLIBackend(cfg);
    if (!made) return std::unexpected(made.error());
    b = std::move(*made);
  } else if (cfg.Backend == "channel") {
    auto made = newChannelBackend(cfg);
    if (!made) return std::unexpected(made.error());
    b = std::move(*made);
  } else {
    return base::Errorf("unknown ai backend {} (want {}, {} or {})", base::Quote(cfg.Backend), base::Quote("cli"),
                        base::Quote("api"), base::Quote("channel"));
  }
  return newClient(std::move(cfg), std::move(b));
}

std::string Client::Backend() const { return std::string(backend_->name()); }

ai::Usage Client::Usage() const {
  std::lock_guard lock(usage_mu_);
  return usage_;
}

void Client::count(const ai::Usage& u) {
  std::lock_guard lock(usage_mu_);
  // Until a call has been counted, the flag follows the incoming usage. A usage with no calls
  // followed by a measured one thus ends as measured, and after that a single unmeasured call
  // clears the flag for good.
  if (usage_.Calls == 0) usage_.Measured = u.Measured;
  usage_.Calls += u.Calls;
  usage_.InputTokens += u.InputTokens;
  usage_.OutputTokens += u.OutputTokens;
  usage_.CacheReadTokens += u.CacheReadTokens;
  if (u.Calls > 0 && !u.Measured) usage_.Measured = false;
}

base::Result<std::string> Client::run(std::string_view prompt, std::string_view image_path, std::string_view model) {
  sem_.acquire();
  // Gives the slot back on every way out, including an exception from the backend.
  struct Slot {
    std::counting_semaphore<>& sem;
    ~Slot() { sem.release(); }
  } slot{sem_};

  // The deadline starts once the slot is ours, so waiting for one costs nothing.
  const auto deadline = base::Context::Clock::now() + call_limit_;
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context(), deadline);
  Completion c = backend_->complete(ctx, prompt, image_path, model);
  cancel();
  // Done before the error check, so failed and timed-out calls appear in the usage too.
  count(c.usage);
  if (c.err) {
    // The clock decides, not the error's text: a failure at or after the deadline is reported as a
    // timeout, whatever the backend said. A reply that arrives late but without an error is still
    // returned.
    if (base::Context::Clock::now() >= deadline) {
      return base::Errorf("{} backend timed out after {}", backend_->name(), base::FormatDuration(call_limit_));
    }
    return std::unexpected(std::move(*c.err));
  }
  return std::move(c.text);
}

base::Result<ai::Result> Client::AnswerQuestion(std::string_view text) {
  auto reply = run(fmt::format("Text from screen:\n{}\n\n{}", text, kAnswerPrompt), "", cfg_.AnswerModel);
  if (!reply) return std::unexpected(reply.error());
  return parseResponse(*reply);
}

base::Result<ai::Result> Client::AnswerQuestionWithImage(std::string_view path) {
  // Resolved before run, so an unreadable image takes no slot and counts no call.
  auto abs = resolveImage(path);
  if (!abs) return std::unexpected(abs.error());
  auto reply = run(kAnswerPrompt, *abs, cfg_.AnswerModel);
  if (!reply) return std::unexpected(reply.error());
  return parseResponse(*reply);
}

}  // namespace zelt::ai
