#pragma once
// A stand-in for the provider's Messages API on 127.0.0.1, for tests: it
// checks that each request has the shape the real service accepts, answers
// with replies queued by the test, and counts how many requests it is
// answering at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"

namespace zelt::fakes {

// One answer of the fake. A status other than 200 answers with the API's
// error object instead of a message.
struct CannedReply {
  int status = 200;
  std::vector<std::string> texts{"QUESTION: What is 2+2?\nANSWER: B. 4"};  // one text block each
  bool thinking_block = false;  // a non-text block in front of the text blocks
  std::string stop_reason = "end_turn";
  std::string refusal_category;  // sent as stop_details when stop_reason is "refusal"
  std::int64_t input_tokens = 100;
  std::int64_t output_tokens = 20;
  std::int64_t cache_read_tokens = 0;
  std::string error_type;     // for a status other than 200
  std::string error_message;  // for a status other than 200
  std::optional<std::string> raw_body;  // sent as it is, with status
  bool hold = false;          // waits for Release before answering
};

// A request as the fake read it.
struct Received {
  std::string model;
  std::int64_t max_tokens = 0;
  std::string effort;      // output_config.effort, empty when absent
  bool has_image = false;
  std::string media_type;
  std::string image;       // the decoded image bytes
  std::string text;        // the text block
  std::string api_key;     // x-api-key as sent
  std::string authorization;
};

// Reads a reply from its JSON form (the keys are the field names above).
base::Result<CannedReply> ParseCannedReply(const std::string& json_text);

class FakeAnthropic {
 public:
  // Requests must carry api_key in x-api-key and, when bearer is not empty,
  // "Bearer " and it in Authorization; others are answered 401.
  explicit FakeAnthropic(std::string api_key = "test-key", std::string bearer = "");
  ~FakeAnthropic();
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  base::Result<void> Start(std::uint16_t port = 0);
  void Stop();
  // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
  std::string URL() const;
  std::uint16_t Port() const;

  // Queues a reply; requests take the queued ones in order, then the default.
  void Push(CannedReply r);
  void SetDefault(CannedReply r);
  // Lets n held requests answer (held requests still to come count too).
  void Release(int n);

  // Every well-formed request so far, in arrival order.
  std::vector<Received> Requests() const;
  // Why each malformed request was refused; empty when every request was fine.
  std::vector<std::string> Rejections() const;
  int InFlight() const;
  int MaxInFlight() const;
  // Waits until exactly n requests are being answered; false at the timeout.
  bool WaitInFlight(int n, std::chrono::milliseconds timeout) const;
  // Waits until n well-formed requests have arrived; false at the timeout.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Called with every well-formed request (the program logs them).
  void OnRequest(std::function<void(const Received&)> f);
  // Chooses the reply to each well-formed request, ahead of the queued ones:
  // a request it gives no reply takes the next queued one, else the default.
  // Called on the server's threads, several at once.
  void SetResponder(std::function<std::optional<CannedReply>(const Received&)> f);

 private:
  void Handle(base::http::Exchange& ex);

  const std::string api_key_;
  const std::string bearer_;
  std::unique_ptr<base::http::Server> server_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<CannedReply> queue_;
  CannedReply default_;
  std::vector<Received> requests_;
  std::vector<std::string> rejections_;
  std::function<void(const Received&)> on_request_;
  std::function<std::optional<CannedReply>(const Received&)> responder_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int releases_ = 0;
  bool stopping_ = false;
  std::int64_t next_id_ = 1;
};

}  // namespace zelt::fakes
