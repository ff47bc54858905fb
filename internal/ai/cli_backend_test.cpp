/*
 * Runs the backend against a bash script named `claude` that is placed first on PATH. The script
 * writes its arguments and working folder to a log folder and then acts out the mode given in the
 * environment, so a test sets the mode, makes a call and reads the log back. Some tests go through
 * a Client to cover its parsing, timeout and usage counts as well, while others use cliBackend or
 * cliCommand directly.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ai/cli_backend_internal.h"
#include "internal/ai/testing/support.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;
using zelt::testkit::WaitEnded;

// Records its arguments (NUL-separated) and working folder, then behaves as
// FAKE_CLAUDE_MODE says.
constexpr std::string_view kFakeClaude = R"(#!/bin/bash
log="$FAKE_CLAUDE_LOG"
pwd -P > "$log/cwd"
printf '%s\0' "$@" > "$log/args"
case "$FAKE_CLAUDE_MODE" in
  answer) printf 'QUESTION: What is 2+2?\nANSWER: B. 4\n' ;;
  empty) ;;
  fail) printf 'boom: bad things\n' >&2; printf 'partial'; exit 3 ;;
  loud) head -c 3000000 /dev/zero | tr '\0' e >&2; head -c 3000000 /dev/zero | tr '\0' o ;;
  hang) sleep 300 & echo $! > "$log/child"; echo $$ > "$log/self"; wait ;;
esac
)";

// Gives an empty string for a file that cannot be opened, so a tool that never ran shows up as
// zero arguments.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each NUL ends one argument, so empty arguments survive: "a", NUL, NUL gives "a" and "". Bytes
// after the last NUL are dropped.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class CLIBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteExecutable(bin_.Join("claude"), std::string(kFakeClaude));
    // The script logs `pwd -P`, which resolves symbolic links. Without the canonical form here,
    // the folder comparisons would fail where the temporary folder lies behind a link.
    image_dir_ = std::filesystem::canonical(images_.Path()).string();
    image_ = image_dir_ + "/frame_0001.jpg";
    ASSERT_TRUE(base::WriteFile(image_, "jpeg"));
  }

  // Sets the mode first, then builds a client whose extract model is set and whose answer model is
  // not. Later calls read the environment again, so a test can change the mode without a new
  // client.
  std::unique_ptr<Client> MakeClient(std::string mode, std::chrono::nanoseconds limit = kCallLimit) {
    mode_.emplace("FAKE_CLAUDE_MODE", std::move(mode));
    auto b = newCLIBackend(Config{});
    EXPECT_TRUE(b) << b.error().Text();
    return newClient(testing::MakeConfig(0, "claude-sonnet-5"), std::move(*b), limit);
  }

  std::vector<std::string> Args() const { return SplitNul(Slurp(log_.Join("args"))); }
  std::string Cwd() const {
    std::string s = Slurp(log_.Join("cwd"));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Members are initialised in the order they are declared, and path_ and log_env_ take their
  // values from these folders, so the folders must stay ahead of them.
  TempDir bin_, log_, images_;
  std::string image_dir_, image_;
  ScopedEnv path_{"PATH", bin_.Path() + ":/usr/bin:/bin"};
  ScopedEnv log_env_{"FAKE_CLAUDE_LOG", log_.Path()};
  std::optional<ScopedEnv> mode_;
};

TEST_F(CLIBackendTest, ImageCallArgumentsAndFolder) {
  auto client = MakeClient("answer");
  auto r = client->AnswerQuestionWithImage(image_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Question, "What is 2+2?");
  EXPECT_EQ(r->Answer, "B. 4");
  EXPECT_EQ(r->Raw, "QUESTION: What is 2+2?\nANSWER: B. 4\n");

  // The extract model goes along with --model.
  mode_.emplace("FAKE_CLAUDE_MODE", "answer");
  (void)client->ExtractQuestions(image_, {});
  // The script overwrites its log on each run, so these are the arguments of the extraction call
  // and not of the answer before it.
  const auto args = Args();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_THAT(args[1], StartsWith("Read the image at " + image_ + "\n\nTranscribe every test question"));
  EXPECT_EQ(args[2], "--add-dir");
  EXPECT_EQ(args[3], image_dir_);
  EXPECT_EQ(args[4], "--allowedTools");
  EXPECT_EQ(args[5], "Read");
  EXPECT_EQ(args[6], "--model");
  EXPECT_EQ(args[7], "claude-sonnet-5");
  EXPECT_EQ(Cwd(), image_dir_);
  EXPECT_FALSE(client->Usage().Measured);
  // The extraction fails, since the scripted answer holds no JSON object, but it reached the tool
  // and so counts as the second call.
  EXPECT_EQ(client->Usage().Calls, 2);
}

TEST_F(CLIBackendTest, TextCallRunsInAFolderOfItsOwn) {
  auto client = MakeClient("answer");
  // Quotes and shell syntax reach the tool as they are: no shell is involved.
  const std::string text = "it's \"$(touch pwned)\"; rm -rf ~ `id` | cat";
  auto r = client->AnswerQuestion(text);
  ASSERT_TRUE(r) << r.error().Text();
  const auto args = Args();
  // The answer model is empty in this client, so there is no --model pair, and a text-only call
  // asks for no folder or tool access.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_THAT(args[1], StartsWith("Text from screen:\n" + text + "\n\nAnalyze this test question"));
  const std::string cwd = Cwd();
  EXPECT_NE(cwd, std::filesystem::current_path().string());
  EXPECT_NE(cwd, image_dir_);
  EXPECT_FALSE(std::filesystem::exists(cwd));  // removed after the call
  // A shell would have run the `touch` inside the text; the check covers the test's own working
  // folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(CLIBackendTest, Outcomes) {
  // An empty output is a success at this level, and a failing run drops the "partial" it had
  // printed. The loud mode fills stderr with 3,000,000 bytes before it writes as many to stdout,
  // so a runner that drained stdout to its end before reading stderr would hang on a full pipe.
  struct Case {
    std::string mode;
    std::string want_reply;
    std::string want_error;
  } cases[] = {
      {"empty", "", ""},
      {"fail", "", "claude CLI failed: exit status 3\nStderr: boom: bad things\n"},
      {"loud", std::string(3000000, 'o'), ""},
  };
  cliBackend b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_CLAUDE_MODE", c.mode);
    const Completion got = b.complete(base::Context(), "prompt", image_, "");
    EXPECT_EQ(got.usage.Calls, 1);
    EXPECT_FALSE(got.usage.Measured);
    if (c.want_error.empty()) {
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_EQ(got.text.size(), c.want_reply.size());
      EXPECT_EQ(got.text, c.want_reply);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Text(), c.want_error);
    }
  }
  EXPECT_EQ(Args().size(), 6u);  // no model, no --model
}

// The script starts a `sleep 300` in the background, logs both process ids and waits. Killing the
// script alone would leave the sleep running, which the last check would catch.
TEST_F(CLIBackendTest, HungToolIsKilledWithItsChildren) {
  auto client = MakeClient("hang", 2s);
  auto r = client->AnswerQuestion("q");
  ASSERT_FALSE(r);
  // The text comes from Client::run, which replaces the backend's error once the deadline has
  // passed.
  EXPECT_EQ(r.error().Text(), "cli backend timed out after 2s");
  EXPECT_EQ(client->Usage().Calls, 1);

  const pid_t self = std::stoi(Slurp(log_.Join("self")));
  const pid_t child = std::stoi(Slurp(log_.Join("child")));
  EXPECT_TRUE(WaitEnded(self));
  EXPECT_TRUE(WaitEnded(child));
}

TEST(CLIBackendLookupTest, ToolMustBeOnAnAbsolutePath) {
  TempDir here;
  testing::WriteExecutable(here.Join("claude"), "#!/bin/sh\nexit 0\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.Path());
  // The entries are the current folder, an empty one, which POSIX also reads as the current
  // folder, and a relative one. A working `claude` lies in the current folder, so the lookup would
  // succeed if it accepted such entries.
  ScopedEnv path("PATH", ".::bin");
  auto b = newCLIBackend(Config{});
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests in the temporary folder.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Text(), StartsWith("claude CLI not found in PATH."));
}

TEST(CLICommandTest, Arguments) {
  TempDir bin;
  testing::WriteExecutable(bin.Join("claude"), "#!/bin/sh\nexit 0\n");
  ScopedEnv path("PATH", bin.Path());
  auto text_only = cliCommand("hello", "", "");
  ASSERT_TRUE(text_only);
  EXPECT_EQ(text_only->program, bin.Join("claude"));
  EXPECT_EQ(text_only->args, (std::vector<std::string>{"-p", "hello"}));
  EXPECT_EQ(text_only->dir, "");

  // No such image exists: building the command works on the path alone and does not open the file.
  auto with_model = cliCommand("hello", "/frames/s1/f.jpg", "claude-opus-5");
  ASSERT_TRUE(with_model);
  EXPECT_EQ(with_model->args,
            (std::vector<std::string>{"-p", "Read the image at /frames/s1/f.jpg\n\nhello", "--add-dir", "/frames/s1",
                                      "--allowedTools", "Read", "--model", "claude-opus-5"}));
  EXPECT_EQ(with_model->dir, "/frames/s1");
  EXPECT_EQ(modelArgs(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelt::ai
