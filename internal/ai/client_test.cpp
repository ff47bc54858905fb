/*
 * Checks backend selection, the concurrency limit, the deadline, usage accounting, prompts and
 * prices. Apart from the selection tests, which build real backends without calling them, clients
 * here run on a ScriptedBackend whose function supplies each Completion. The concurrency tests
 * steer their threads through condition variables and contexts rather than sleeps, so they rest on
 * what has happened and not on guessed timing.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/os_file.h"
#include "internal/ai/ai.h"
#include "internal/ai/response_internal.h"
#include "internal/ai/testing/support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MakeConfig;
using testing::MakeUsage;
using testing::Reply;
using zelt::testkit::ScopedEnv;
using testing::ScriptedBackend;
using testing::SeenCall;
using zelt::testkit::TempDir;

TEST(NewTest, BackendNames) {
  TempDir bin;
  // Found, never run.
  testing::WriteExecutable(bin.Join(testing::ProgramFile("claude")), "#!/bin/sh\nexit 0\n");
  ScopedEnv path("PATH", bin.Path());
  // The environment must offer no key, or the case with an empty api_key might not fail.
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);

  // The names are case-sensitive, and "claude" is the name of the tool, not of a backend. An empty
  // name selects cli, which is why its client reports "cli".
  struct Case {
    std::string backend;
    std::string api_key;
    std::string want_name;  // empty when construction fails
    std::string want_error;
  } cases[] = {
      {"", "", "cli", ""},
      {"cli", "", "cli", ""},
      {"api", "k", "api", ""},
      {"api", "", "", "the api backend needs an API key: set one in config, or export ANTHROPIC_API_KEY"},
      {"API", "k", "", "unknown ai backend \"API\" (want \"cli\", \"api\" or \"channel\")"},
      {"claude", "", "", "unknown ai backend \"claude\" (want \"cli\", \"api\" or \"channel\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    Config cfg;
    cfg.Backend = c.backend;
    cfg.APIKey = c.api_key;
    auto client = New(cfg);
    if (c.want_name.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_EQ((*client)->Backend(), c.want_name);
    }
  }
}

TEST(NewTest, MissingToolFailsTheDefaultBackend) {
  TempDir empty;
  ScopedEnv path("PATH", empty.Path());
  // A default Config has an empty backend name, so this takes the cli path and fails while the
  // client is being built, before a question is asked.
  auto client = New(Config{});
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Text(), StartsWith("claude CLI not found in PATH. Please install Claude Code: https://"));
}

// A backend that holds every call until the test lets it go, counting how
// many are inside it at once.
class Gate {
 public:
  // Waits for one permit and uses it up. The call counts as inside from its arrival until it takes
  // the permit, and all counters change under one lock, so a waiter never sees a half-made step.
  Completion Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    ++entered_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    // Permits are stored as a count, so one granted before a call gets here is not lost. Which of
    // several waiting calls takes it is left open; the test relies on numbers alone.
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --inside_;
    cv_.notify_all();
    return Reply("ANSWER: ok", 10, 2);
  }
  void Let(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // True once n calls have arrived in total and the expected number is inside. With a limit of 3
  // and n = 4, one call has left and its successor has come in, so 3 are inside again. The time
  // limit turns a stuck client into a failed test instead of a hang.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n && inside_ == std::min(n, limit_); });
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }
  // The number of slots the client should have. It is set before the calling threads start.
  int limit_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int entered_ = 0;
  int max_inside_ = 0;
  int permits_ = 0;
};

TEST(ClientTest, SlotsBoundCallsInTheBackend) {
  // Zero and negative settings fall back to the default of 4 slots.
  struct Case {
    std::int64_t max_concurrent;
    int slots;
  } cases[] = {{0, 4}, {-2, 4}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_concurrent);
    // Declared before the client so that it outlives the backend, whose function refers to it.
    Gate gate;
    gate.limit_ = c.slots;
    auto client = newClient(MakeConfig(c.max_concurrent),
                            std::make_unique<ScriptedBackend>([&](const base::Context&, const SeenCall&) {
                              return gate.Enter();
                            }));
    // Three calls more than there are slots. With 3 slots that makes 6 calls: the first wait
    // expects 3 arrivals, and the loop then expects 4, 5 and 6.
    const int calls = c.slots + 3;
    std::vector<std::jthread> callers;
    for (int i = 0; i < calls; ++i) callers.emplace_back([&] { EXPECT_TRUE(client->AnswerQuestion("q")); });
    // Let the calls through one at a time: each time, the next waiting call
    // must be the only one to get in.
    ASSERT_TRUE(gate.WaitEntered(c.slots));
    for (int done = 1; done <= calls - c.slots; ++done) {
      gate.Let(1);
      ASSERT_TRUE(gate.WaitEntered(c.slots + done));
    }
    // More permits than the remaining calls need; the surplus is simply left over.
    gate.Let(calls);
    // Destroying a jthread joins it, so the peak and the usage below are final when they are read.
    callers.clear();
    EXPECT_EQ(gate.MaxInside(), c.slots);
    const Usage u = client->Usage();
    EXPECT_EQ(u.Calls, calls);
    // Each scripted reply reports 10 input and 2 output tokens, so 7 calls must add up to 70 and
    // 14. A lost update between threads would show here.
    EXPECT_EQ(u.InputTokens, 10 * calls);
    EXPECT_EQ(u.OutputTokens, 2 * calls);
    EXPECT_TRUE(u.Measured);
  }
}

TEST(ClientTest, DeadlineStartsWhenTheSlotIsTaken) {
  constexpr auto kLimit = 200ms;
  std::atomic<int> entered{0};
  // Starts as true so that the test also fails if the later call never reaches the backend.
  std::atomic<bool> later_call_done_on_entry{true};
  auto client = newClient(MakeConfig(1),
                          std::make_unique<ScriptedBackend>([&](const base::Context& ctx, const SeenCall&) {
                            // Picks whichever call arrives first; the two threads may start in
                            // either order.
                            if (entered++ == 0) {
                              // Holds the only slot for a whole limit.
                              std::mutex mu;
                              std::condition_variable_any cv;
                              std::unique_lock lock(mu);
                              // The condition never holds, so the wait ends when the context does,
                              // at the deadline.
                              ctx.Wait(cv, lock, [] { return false; });
                              Completion c;
                              c.usage.Calls = 1;
                              c.err = ctx.Err();
                              return c;
                            }
                            later_call_done_on_entry = ctx.Done();
                            return Reply("ANSWER: fine");
                          }),
                          kLimit);
  // The later call waits about a whole limit for the slot; a deadline counted
  // from when it was made would have passed by the time it gets in.
  base::Result<Result> results[2];
  {
    // The block around both threads joins them at its end, so the results are complete before they
    // are read.
    std::jthread a([&] { results[0] = client->AnswerQuestion("a"); });
    std::jthread b([&] { results[1] = client->AnswerQuestion("b"); });
  }
  EXPECT_FALSE(later_call_done_on_entry);
  // Exactly one call times out and the other succeeds, but which thread gets which is not fixed.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().Text(), "api backend timed out after 200ms");
    }
  }
  EXPECT_EQ(client->Usage().Calls, 2);
}

// Shows when a backend's error is kept and when it is replaced: before the deadline its text
// passes through unchanged, after it the client's timeout message takes its place. The second case
// carries both a text and an error, and the error must win.
TEST(ClientTest, FailuresPassThroughAndAreCounted) {
  struct Case {
    std::string name;
    Completion reply;
    bool wait_for_deadline;
    std::string want_error;
  } cases[] = {
      {"own failure kept", [] {
         Completion c;
         c.usage = MakeUsage(1, 0, true);
         c.err = base::Error("rate limited by the API: slow down");
         return c;
       }(), false, "rate limited by the API: slow down"},
      {"text of a failed call dropped", [] {
         Completion c = Reply("QUESTION: cut\nANSWER: half", 5, 7);
         c.err = base::Error("the reply hit the 1024 token limit and was cut off; raise ai.max_tokens");
         return c;
       }(), false, "the reply hit the 1024 token limit and was cut off; raise ai.max_tokens"},
      {"deadline", [] {
         Completion c;
         c.usage = MakeUsage(1, 0, true);
         c.err = base::Error("calling the Messages API: context deadline exceeded");
         return c;
       }(), true, "api backend timed out after 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(Config{}, std::make_unique<ScriptedBackend>([&](const base::Context& ctx, const SeenCall&) {
                              // Holds the call until its context ends, so that the error comes
                              // back after the deadline.
                              if (c.wait_for_deadline) {
                                std::mutex mu;
                                std::condition_variable_any cv;
                                std::unique_lock lock(mu);
                                ctx.Wait(cv, lock, [] { return false; });
                              }
                              return c.reply;
                            }),
                            // A short deadline only where it is the point: a loaded machine
                            // can take longer than that over a call that fails at once.
                            c.wait_for_deadline ? 50ms : 30s);
    auto r = client->AnswerQuestion("q");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_error);
    EXPECT_EQ(client->Usage().Calls, 1);
    // Tokens spent on a failed call still count; the cut-off reply adds its 5 input tokens to the
    // total.
    EXPECT_EQ(client->Usage().InputTokens, c.reply.usage.InputTokens);
  }
  EXPECT_EQ(base::FormatDuration(kCallLimit), "3m0s");
}

TEST(ClientTest, MeasuredOnlyWhileEveryCallReportedTokens) {
  const Usage measured = MakeUsage(1, 10, true);
  const Usage unmeasured = MakeUsage(1, 0, false);
  // Stands for an attempt that ended before a request was made: zero calls and not measured.
  const Usage no_call{};
  // One unmeasured call clears the flag whether it comes first or last. The last case differs: the
  // usage without a call leaves the count at 0, so the measured call after it sets the flag afresh
  // and the total ends as measured with 1 call.
  struct Case {
    std::string name;
    std::vector<Usage> calls;
    bool want_measured;
    std::int64_t want_calls;
    std::int64_t want_input;
  } cases[] = {
      {"api only", {measured, measured}, true, 2, 20},
      {"cli then api", {unmeasured, measured, measured}, false, 3, 20},
      {"api then cli", {measured, unmeasured}, false, 2, 10},
      {"unread image then api", {no_call, measured}, true, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    auto client = newClient(Config{}, std::make_unique<ScriptedBackend>([&](const base::Context&, const SeenCall&) {
                              Completion out;
                              // The calls are made one after another on this thread, so a plain
                              // index is enough to hand out the usages in order.
                              out.usage = c.calls[i++];
                              return out;
                            }));
    for (std::size_t k = 0; k < c.calls.size(); ++k) (void)client->AnswerQuestion("q");
    const Usage u = client->Usage();
    EXPECT_EQ(u.Measured, c.want_measured);
    EXPECT_EQ(u.Calls, c.want_calls);
    EXPECT_EQ(u.InputTokens, c.want_input);
  }
}

TEST(ClientTest, AnswerQuestionPrompts) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("shot.jpg"), "not really a jpeg"));
  // The client takes ownership below; this pointer is kept to read the recorded calls and is valid
  // as long as the client lives.
  auto* b = new ScriptedBackend([](const base::Context&, const SeenCall&) {
    return Reply("QUESTION: What is 2+2?\nANSWER: B. 4");
  });
  auto client = newClient(MakeConfig(0, "", "claude-haiku-4-5"), std::unique_ptr<backend>(b));

  auto r = client->AnswerQuestion("Question 3\nWhat is 2+2?");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Question, "What is 2+2?");
  EXPECT_EQ(r->Answer, "B. 4");
  EXPECT_EQ(r->Raw, "QUESTION: What is 2+2?\nANSWER: B. 4");

  // Relative paths depend on the working folder, so the test moves into the temporary one. It
  // moves back before the assertions, because a failed ASSERT would otherwise leave later tests
  // there.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  // Read back instead of using dir.Path(), since the system may report the folder with symbolic
  // links resolved.
  const auto here = std::filesystem::current_path();
  // No folder "sub" exists, so the path is found only if "sub/.." is removed by text before the
  // file is looked up.
  auto with_image = client->AnswerQuestionWithImage("./sub/../shot.jpg");
  auto missing = client->AnswerQuestionWithImage("gone.jpg");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(with_image) << with_image.error().Text();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "image not readable: stat " + base::Utf8Path(here / "gone.jpg") + ": No such file or directory");

  const auto calls = b->Calls();
  ASSERT_EQ(calls.size(), 2u);  // the missing image never reached the backend
  // The question's own line break stays as it is, with a blank line between it and the
  // instructions.
  EXPECT_EQ(calls[0].prompt, "Text from screen:\nQuestion 3\nWhat is 2+2?\n\n" + std::string(kAnswerPrompt));
  EXPECT_EQ(calls[0].image, "");
  EXPECT_EQ(calls[0].model, "claude-haiku-4-5");
  EXPECT_EQ(calls[1].prompt, kAnswerPrompt);
  // The backend gets an absolute path without the "./sub/.." detour.
  EXPECT_EQ(calls[1].image, base::Utf8Path(here / "shot.jpg"));

  // A folder named outside ASCII (and outside Windows' ANSI code page) is found by its own name.
  const std::string lettered = dir.Join("Prüfung ✓/shot.jpg");
  ASSERT_TRUE(base::MkdirAll(dir.Join("Prüfung ✓")));
  ASSERT_TRUE(base::WriteFile(lettered, "not really a jpeg"));
  auto found = client->AnswerQuestionWithImage(lettered);
  ASSERT_TRUE(found) << found.error().Text();
  // The third recorded call, because the missing image left no record.
  ASSERT_EQ(b->Calls().size(), 3u);
  EXPECT_EQ(b->Calls()[2].image, base::Utf8Path(base::FsPath(lettered).lexically_normal()));
}

TEST(UsageTest, SinceAndAdd) {
  Usage total = MakeUsage(5, 500, true);
  total.OutputTokens = 50;
  total.CacheReadTokens = 7;
  Usage earlier = MakeUsage(2, 200, false);
  earlier.OutputTokens = 20;
  earlier.CacheReadTokens = 3;
  // The earlier snapshot is unmeasured and the total is measured; the difference must take the
  // total's flag.
  const Usage d = total.Since(earlier);
  EXPECT_EQ(d.Calls, 3);
  EXPECT_EQ(d.InputTokens, 300);
  EXPECT_EQ(d.OutputTokens, 30);
  EXPECT_EQ(d.CacheReadTokens, 4);
  EXPECT_TRUE(d.Measured);

  // Zero calls must not clear the flag, while the single unmeasured call after it must.
  total.Add(MakeUsage(0, 0, false));
  EXPECT_TRUE(total.Measured);
  total.Add(MakeUsage(1, 1, false));
  EXPECT_FALSE(total.Measured);
  EXPECT_EQ(total.Calls, 6);
  EXPECT_EQ(total.InputTokens, 501);
}

TEST(EstimateCostTest, PriceTable) {
  // The fourth case is 0.1 million output tokens at 50, which is 5.0. The unlisted model is priced
  // at 5 and 25, so a million of both comes to 30.0, the same as claude-opus-5.
  struct Case {
    std::string model;
    std::int64_t in, out;
    double want;
  } cases[] = {
      {"claude-sonnet-5", 1'000'000, 1'000'000, 12.0},
      {"claude-opus-5", 1'000'000, 1'000'000, 30.0},
      {"claude-haiku-4-5", 2'000'000, 0, 2.0},
      {"claude-fable-5-1", 0, 100'000, 5.0},
      {"some-other-model", 1'000'000, 1'000'000, 30.0},
      {"", 0, 0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(EstimateCost(c.model, c.in, c.out), c.want) << c.model;
}

}  // namespace
}  // namespace zelt::ai
