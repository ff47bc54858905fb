#include "internal/ai/api_backend_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/ai/response_internal.h"
#include "internal/ai/testing/support.h"
#include "tests/fakes/anthropic/fake_anthropic.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using namespace std::chrono_literals;
using fakes::CannedReply;
using fakes::FakeAnthropic;
using ::testing::HasSubstr;
using testing::JPEGSize;
using testing::MakeJPEG;
using ::testing::Not;
using zelt::testkit::ScopedEnv;
using testing::Size;
using ::testing::StartsWith;
using zelt::testkit::TempDir;

constexpr std::string_view kKey = "sk-ant-test-0123456789-secret";

CannedReply Texts(std::vector<std::string> texts, std::int64_t in, std::int64_t out, std::int64_t cache = 0,
                  std::string stop = "end_turn") {
  CannedReply r;
  r.texts = std::move(texts);
  r.input_tokens = in;
  r.output_tokens = out;
  r.cache_read_tokens = cache;
  r.stop_reason = std::move(stop);
  return r;
}

CannedReply Status(int status, std::string type, std::string message) {
  CannedReply r;
  r.status = status;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  return r;
}

CannedReply Raw(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.raw_body = std::move(body);
  return r;
}

CannedReply Held(std::int64_t in = 100, std::int64_t out = 20, std::int64_t cache = 0) {
  CannedReply r = Texts({"QUESTION: What is 2+2?\nANSWER: B. 4"}, in, out, cache);
  r.hold = true;
  return r;
}

Config APIConfig(std::int64_t max_tokens, std::string answer_model, std::string key, std::int64_t max_concurrent = 0) {
  Config c;
  c.MaxTokens = max_tokens;
  c.AnswerModel = std::move(answer_model);
  c.APIKey = std::move(key);
  c.MaxConcurrent = max_concurrent;
  return c;
}

class APIBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    base_url_.emplace("ANTHROPIC_BASE_URL", fake_.URL());
  }
  void TearDown() override { EXPECT_THAT(fake_.Rejections(), ::testing::IsEmpty()); }

  std::unique_ptr<Client> MakeClient(Config cfg, std::chrono::nanoseconds limit = kCallLimit) {
    cfg.Backend = "api";
    if (cfg.APIKey.empty()) cfg.APIKey = kKey;
    auto b = newAPIBackend(cfg);
    EXPECT_TRUE(b) << b.error().Text();
    return newClient(cfg, std::move(*b), limit);
  }

  std::string Endpoint() const { return "POST \"" + fake_.URL() + "/v1/messages\""; }

  FakeAnthropic fake_{std::string(kKey)};
  std::optional<ScopedEnv> base_url_;
  ScopedEnv no_token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv no_env_key_{"ANTHROPIC_API_KEY", std::nullopt};
  TempDir dir_;
};

TEST_F(APIBackendTest, RequestShape) {
  const std::string small_jpeg = MakeJPEG(800, 600, 90);
  const std::string big_jpeg = MakeJPEG(3840, 2160, 95);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
  ASSERT_TRUE(base::WriteFile(dir_.Join("small.jpg"), small_jpeg));
  ASSERT_TRUE(base::WriteFile(dir_.Join("big"), big_jpeg));
  ASSERT_TRUE(base::WriteFile(dir_.Join("shot.PNG"), png));

  struct Case {
    std::string name;
    std::string model;
    std::int64_t max_tokens;
    std::string image;  // file name in dir_, or empty for a text-only call
    std::string want_model;
    std::int64_t want_max_tokens;
    std::string want_effort;
    std::string want_media_type;
  } cases[] = {
      {"text only, default model", "", 0, "", "claude-opus-5", 16000, "", ""},
      {"small jpeg sent as it is", "claude-haiku-4-5", 1024, "small.jpg", "claude-haiku-4-5", 1024, "", "image/jpeg"},
      {"sonnet asks for low effort", "claude-sonnet-5", 1024, "big", "claude-sonnet-5", 1024, "low", "image/jpeg"},
      {"png never shrunk", "claude-opus-5", -5, "shot.PNG", "claude-opus-5", 16000, "", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.Requests().size();
    auto client = MakeClient(APIConfig(c.max_tokens, c.model, ""));
    auto r =
        c.image.empty() ? client->AnswerQuestion("What is 2+2?") : client->AnswerQuestionWithImage(dir_.Join(c.image));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Question, "What is 2+2?");
    EXPECT_EQ(r->Answer, "B. 4");

    const auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.model, c.want_model);
    EXPECT_EQ(got.max_tokens, c.want_max_tokens);
    EXPECT_EQ(got.effort, c.want_effort);
    EXPECT_EQ(got.api_key, kKey);
    EXPECT_EQ(got.authorization, "");
    EXPECT_EQ(got.has_image, !c.image.empty());
    EXPECT_EQ(got.media_type, c.want_media_type);
    if (c.image.empty()) {
      EXPECT_EQ(got.text, "Text from screen:\nWhat is 2+2?\n\n" + std::string(kAnswerPrompt));
    } else {
      EXPECT_EQ(got.text, kAnswerPrompt);
    }
    if (c.image == "small.jpg") {
      EXPECT_EQ(got.image, small_jpeg);
    } else if (c.image == "shot.PNG") {
      EXPECT_EQ(got.image, png);
    } else if (c.image == "big") {
      EXPECT_EQ(JPEGSize(got.image), (Size{1568, 882}));
    }
  }
}

TEST_F(APIBackendTest, RepliesAndFailures) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::string want_text;   // of a successful call
    std::string want_error;  // of a failed one
    std::int64_t want_in, want_out, want_cache;
  } cases[] = {
      {"text blocks joined, others skipped",
       [] {
         CannedReply r = Texts({"QUESTION: q\nANS", "WER: a"}, 1200, 40, 300);
         r.thinking_block = true;
         return r;
       }(),
       "QUESTION: q\nANSWER: a", "", 1200, 40, 300},
      {"reply untrimmed", Texts({"  spaced  \n"}, 100, 20), "  spaced  \n", "", 100, 20, 0},
      {"token limit", Texts({"QUESTION: q\nANSWER: cut"}, 900, 1024, 0, "max_tokens"), "",
       "the reply hit the 1024 token limit and was cut off; raise ai.max_tokens", 900, 1024, 0},
      {"refusal",
       [] {
         CannedReply r = Texts({}, 50, 3, 0, "refusal");
         r.refusal_category = "cyber";
         return r;
       }(),
       "", "the model declined this request (cyber)", 50, 3, 0},
      {"bad request", Status(400, "invalid_request_error", "messages: bad"), "",
       "the Messages API failed (400): @: 400 invalid_request_error: messages: bad", 0, 0, 0},
      {"forbidden", Status(403, "permission_error", "no"), "", "the API key was rejected (403): check it in Settings",
       0, 0, 0},
      {"no such model", Status(404, "not_found_error", "model: claude-x"), "",
       "no such model: @: 404 not_found_error: model: claude-x", 0, 0, 0},
      {"rate limited", Status(429, "rate_limit_error", "slow down"), "",
       "rate limited by the API: @: 429 rate_limit_error: slow down", 0, 0, 0},
      {"server error", Status(500, "api_error", "Internal server error"), "",
       "the Messages API failed (500): @: 500 api_error: Internal server error", 0, 0, 0},
      {"overloaded", Status(529, "overloaded_error", "Overloaded"), "",
       "the Messages API failed (529): @: 529 overloaded_error: Overloaded", 0, 0, 0},
      {"proxy page", Raw(502, "<html>bad gateway</html>"), "",
       "the Messages API failed (502): @: 502 <html>bad gateway</html>", 0, 0, 0},
      {"unreadable reply", Raw(200, "not json"), "", "calling the Messages API: @: the reply is not a JSON object", 0,
       0, 0},
  };
  auto b = newAPIBackend(APIConfig(1024, "", std::string(kKey)));
  ASSERT_TRUE(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Push(c.reply);
    const Completion got = (*b)->complete(base::Context(), "prompt", "", "claude-haiku-4-5");
    EXPECT_EQ(got.usage.Calls, 1);
    EXPECT_TRUE(got.usage.Measured);
    EXPECT_EQ(got.usage.InputTokens, c.want_in);
    EXPECT_EQ(got.usage.OutputTokens, c.want_out);
    EXPECT_EQ(got.usage.CacheReadTokens, c.want_cache);
    if (c.want_error.empty()) {
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_EQ(got.text, c.want_text);
    } else {
      ASSERT_TRUE(got.err);
      std::string want = c.want_error;
      if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, Endpoint());
      EXPECT_EQ(got.err->Text(), want);
    }
  }
}

TEST_F(APIBackendTest, KeyIsSentButNeverShown) {
  auto wrong = MakeClient(APIConfig(0, "", "sk-ant-wrong-key-do-not-print"));
  auto r = wrong->AnswerQuestion("q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the API key was rejected (401): check it in Settings");
  EXPECT_EQ(wrong->Usage().Calls, 1);

  // Other failures name the address but never the key.
  fake_.Push(Status(500, "api_error", "boom"));
  auto right = MakeClient(Config{});
  auto failed = right->AnswerQuestion("q");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(failed.error().Text(), HasSubstr(fake_.URL()));
}

TEST_F(APIBackendTest, KeyAndTokenFromTheEnvironment) {
  FakeAnthropic with_bearer(std::string(kKey), "bearer-tok");
  ASSERT_TRUE(with_bearer.Start());
  ScopedEnv url("ANTHROPIC_BASE_URL", with_bearer.URL() + "/");
  ScopedEnv key("ANTHROPIC_API_KEY", std::string(kKey));
  ScopedEnv token("ANTHROPIC_AUTH_TOKEN", "bearer-tok");
  Config cfg;
  cfg.Backend = "api";
  auto client = New(cfg);
  ASSERT_TRUE(client) << client.error().Text();
  auto r = (*client)->AnswerQuestion("q");
  ASSERT_TRUE(r) << r.error().Text();
  const auto reqs = with_bearer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].api_key, kKey);
  EXPECT_EQ(reqs[0].authorization, "Bearer bearer-tok");
  EXPECT_THAT(with_bearer.Rejections(), ::testing::IsEmpty());
}

TEST_F(APIBackendTest, UnreadableImageIsNotACall) {
  auto b = newAPIBackend(APIConfig(0, "", std::string(kKey)));
  ASSERT_TRUE(b);
  const Completion got = (*b)->complete(base::Context(), "prompt", dir_.Join("missing.jpg"), "");
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->Text(), StartsWith("reading frame for upload: "));
  EXPECT_EQ(got.usage.Calls, 0);
  EXPECT_FALSE(got.usage.Measured);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(APIBackendTest, UnreachableService) {
  FakeAnthropic gone;
  ASSERT_TRUE(gone.Start());
  const std::string url = gone.URL();
  gone.Stop();
  ScopedEnv to("ANTHROPIC_BASE_URL", url);
  auto client = MakeClient(Config{});
  auto r = client->AnswerQuestion("q");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("calling the Messages API: "));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr(std::string(kKey))));
  EXPECT_EQ(client->Usage().Calls, 1);
  EXPECT_TRUE(client->Usage().Measured);
}

TEST_F(APIBackendTest, SlowReplyTimesOut) {
  fake_.Push(Held());
  auto client = MakeClient(Config{}, 300ms);
  auto r = client->AnswerQuestion("q");
  fake_.Release(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "api backend timed out after 300ms");
  EXPECT_EQ(client->Usage().Calls, 1);
}

TEST_F(APIBackendTest, ConcurrentCallsStayWithinTheLimit) {
  constexpr int kSlots = 3;
  constexpr int kCalls = 10;
  std::int64_t want_in = 0, want_out = 0, want_cache = 0;
  for (int i = 0; i < kCalls; ++i) {
    fake_.Push(Held(100 + i, 10 + i, i));
    want_in += 100 + i;
    want_out += 10 + i;
    want_cache += i;
  }
  auto client = MakeClient(APIConfig(0, "", "", kSlots));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) callers.emplace_back([&] { EXPECT_TRUE(client->AnswerQuestion("q")); });
    ASSERT_TRUE(fake_.WaitInFlight(kSlots, 10s));
    for (int k = 1; k <= kCalls - kSlots; ++k) {
      fake_.Release(1);
      ASSERT_TRUE(fake_.WaitRequests(static_cast<std::size_t>(kSlots + k), 10s));
      ASSERT_TRUE(fake_.WaitInFlight(kSlots, 10s));
    }
    fake_.Release(kSlots);
  }
  EXPECT_EQ(fake_.MaxInFlight(), kSlots);
  const Usage u = client->Usage();
  EXPECT_EQ(u.Calls, kCalls);
  EXPECT_EQ(u.InputTokens, want_in);
  EXPECT_EQ(u.OutputTokens, want_out);
  EXPECT_EQ(u.CacheReadTokens, want_cache);
  EXPECT_TRUE(u.Measured);
}

}  // namespace
}  // namespace zelt::ai
