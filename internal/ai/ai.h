#pragma once
// The model client: one backend (Messages API, the `claude` tool, or a node
// channel) behind a limit on calls at a time, a deadline on every call and a
// running count of the tokens the calls report.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/question/question.h"

namespace zelt::ai {

// Where the channel backend reaches its agent.
struct ChannelConfig {
  std::string NodeURL;
  std::string NodeKey;
  std::string Name;
  std::string Agent;
};

struct Config {
  std::int64_t MaxTokens = 0;    // reply limit of the API backend; below 1 means 16000
  bool UseVision = false;        // kept for the configuration file; no backend reads it
  std::int64_t MaxConcurrent = 0;  // model calls at a time; below 1 means 4
  std::string ExtractModel;      // empty lets the backend choose
  std::string AnswerModel;       // empty lets the backend choose
  std::string Backend;           // "api", "cli", "channel", or empty for "cli"
  std::string APIKey;            // may be empty
  ChannelConfig Channel;
};

// Calls and tokens of model calls.
struct Usage {
  std::int64_t Calls = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  bool Measured = false;  // every counted call reported its token counts

  // The four counts minus earlier's, with this usage's Measured.
  Usage Since(const Usage& earlier) const;
  // Adds other's counts; an unmeasured other with calls clears Measured.
  void Add(const Usage& other);
};

// A free-text answer read into its parts.
struct Result {
  std::string Question;  // the question as the model restated it
  std::string Answer;    // paragraphs separated by one empty line
  std::string Raw;       // the whole reply as received
};

// The price in US dollars of a usage's input and output tokens under model;
// a model missing from the price table is priced at 5 and 25 a million.
double EstimateCost(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens);

// Every call is bounded by this, counted from when the call gets its slot.
inline constexpr std::chrono::seconds kCallLimit{180};

// The seam the client calls its backend through; see backend_internal.h.
class backend;

// Shared by every task of the program; all methods are safe to call at once.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "api", "cli" or "channel".
  std::string Backend() const;

  // Answers a question given as text, with the answer model and no image.
  base::Result<ai::Result> AnswerQuestion(std::string_view text);
  // Answers the question shown in the image file at path.
  base::Result<ai::Result> AnswerQuestionWithImage(std::string_view path);

  // Transcribes the questions of the image; questions numbered in known are
  // only named, not written out again. Never asks for answers.
  base::Result<std::vector<question::Question>> ExtractQuestions(std::string_view image_path,
                                                                 const std::vector<std::string>& known);
  // Transcribes the questions of the image and has the complete ones answered inline.
  base::Result<std::vector<question::Question>> ExtractAndAnswer(std::string_view image_path);

  // A copy of the running total of every call so far.
  ai::Usage Usage() const;

 private:
  friend base::Result<std::unique_ptr<Client>> New(Config cfg);
  friend std::unique_ptr<Client> newClient(Config cfg, std::unique_ptr<backend> b,
                                           std::chrono::nanoseconds call_limit);

  Client(Config cfg, std::unique_ptr<backend> b, std::chrono::nanoseconds call_limit);

  // One model call: waits for a slot, then calls the backend under the deadline.
  base::Result<std::string> run(std::string_view prompt, std::string_view image_path, std::string_view model);
  base::Result<std::vector<question::Question>> extract(std::string_view image_path, bool with_answers,
                                                        const std::vector<std::string>& known);
  void count(const ai::Usage& u);

  const Config cfg_;
  const std::unique_ptr<backend> backend_;
  const std::chrono::nanoseconds call_limit_;
  std::counting_semaphore<> sem_;
  mutable std::mutex usage_mu_;  // guards usage_
  ai::Usage usage_;
};

// Builds the client over the backend that cfg.Backend names.
base::Result<std::unique_ptr<Client>> New(Config cfg);

}  // namespace zelt::ai
