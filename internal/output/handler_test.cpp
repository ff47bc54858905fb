#include "internal/output/handler.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/os_file.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::output {
namespace {

namespace fs = std::filesystem;

// 2026-03-05T13:02:09.75Z
const base::Time kAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{13} +
                       std::chrono::minutes{2} + std::chrono::seconds{9} + std::chrono::milliseconds{750};

Handler::Clock Fixed() {
  return [] { return kAt; };
}

// Collects what the handler echoes.
class Console {
 public:
  Console() : file_(std::fopen(dir_.Join("console").c_str(), "w+b")) {}
  ~Console() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  testkit::TempDir dir_{"console"};
  std::FILE* file_;
};

class HandlerTest : public ::testing::Test {
 protected:
  zelt::testkit::TempDir tmp_{"zelt-output"};
  const std::string dir_ = tmp_.Path();
};

const Result kAnswer{.Question = "What is the capital of France?",
                     .Answer = "Paris",
                     .ImagePath = "/tmp/zelt/tmp/capture.jpg",
                     .RawText = "The answer is Paris."};

TEST_F(HandlerTest, RecordFormatInFixedZones) {
  const struct {
    const char* tz;
    std::string stamp;
  } cases[] = {
      {"CET-1", "2026-03-05T14:02:09+01:00"},
      {"UTC0", "2026-03-05T13:02:09Z"},
      {"NST3:30", "2026-03-05T09:32:09-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    zelt::testkit::ScopedEnv tz("TZ", c.tz);
    fs::remove_all(dir_ + "/logs");
    auto h = Handler::New(dir_ + "/logs", "zelt-windows.log", false, Fixed());
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ((*h)->GetLogPath(), base::Utf8Path(base::FsPath(dir_ + "/logs/zelt-windows.log").make_preferred()));
    ASSERT_TRUE((*h)->Output(kAnswer));
    ASSERT_TRUE((*h)->Close());
    EXPECT_EQ(*base::ReadFile(dir_ + "/logs/zelt-windows.log"),
              "[" + c.stamp +
                  "]\nImage: /tmp/zelt/tmp/capture.jpg\nQuestion: What is the capital of France?\n"
                  "Answer: Paris\nRaw: The answer is Paris.\n\n");
  }
}

TEST_F(HandlerTest, ConsoleBlock) {
  zelt::testkit::ScopedEnv tz("TZ", "CET-1");
  Console console;
  auto h = Handler::New(dir_, "zelt-windows.log", true, Fixed(), console.file());
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Output(kAnswer));
  EXPECT_EQ(console.text(),
            "\n===========================================================\n"
            "📷 Captured at: 2026-03-05 14:02:09\n"
            "----------------------------------------------------------\n"
            "❓ QUESTION: What is the capital of France?\n"
            "----------------------------------------------------------\n"
            "✅ ANSWER: Paris\n"
            "==========================================================\n");
  EXPECT_FALSE(base::ReadFile(dir_ + "/zelt-windows.log")->empty());
}

TEST_F(HandlerTest, ConsoleOffPrintsNothingButLogs) {
  Console console;
  auto h = Handler::New(dir_, "zelt-windows.log", false, Fixed(), console.file());
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Output(kAnswer));
  EXPECT_EQ(console.text(), "");
  EXPECT_NE(base::ReadFile(dir_ + "/zelt-windows.log")->find("Answer: Paris\n"), std::string::npos);
}

TEST_F(HandlerTest, AppendsToAnExistingLogAndKeepsLineFeeds) {
  zelt::testkit::ScopedEnv tz("TZ", "UTC0");
  ASSERT_TRUE(base::WriteFile(dir_ + "/zelt-windows.log", "[earlier]\nRaw: old\n\n"));
  auto h = Handler::New(dir_, "zelt-windows.log", false, Fixed());
  ASSERT_TRUE(h);
  Result essay = kAnswer;
  essay.Answer = "First paragraph.\n\nSecond paragraph.\n\nThird paragraph.";
  essay.RawText = essay.Answer;
  ASSERT_TRUE((*h)->Output(essay));
  EXPECT_EQ(*base::ReadFile(dir_ + "/zelt-windows.log"),
            "[earlier]\nRaw: old\n\n"
            "[2026-03-05T13:02:09Z]\nImage: /tmp/zelt/tmp/capture.jpg\nQuestion: What is the capital of France?\n"
            "Answer: First paragraph.\n\nSecond paragraph.\n\nThird paragraph.\n"
            "Raw: First paragraph.\n\nSecond paragraph.\n\nThird paragraph.\n\n");
}

TEST_F(HandlerTest, NewCreatesFolderAndFileWithTheirModes) {
  mode_t old = ::umask(0);
  auto h = Handler::New(dir_ + "/a/b", "zelt-windows.log", false);
  ::umask(old);
  ASSERT_TRUE(h) << h.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/a/b/zelt-windows.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(HandlerTest, NewFailures) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/file", "x"));
  auto noDir = Handler::New(dir_ + "/file/logs", "zelt-windows.log", false);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().Text().starts_with("failed to create log directory: mkdir ")) << noDir.error().Text();

  ASSERT_TRUE(base::MkdirAll(dir_ + "/zelt-windows.log"));
  auto noFile = Handler::New(dir_, "zelt-windows.log", false);
  ASSERT_FALSE(noFile);
  const std::string log = base::Utf8Path(base::FsPath(dir_ + "/zelt-windows.log").make_preferred());
  EXPECT_TRUE(noFile.error().Text().starts_with("failed to open log file: open " + log + ": ")) << noFile.error().Text();
}

TEST_F(HandlerTest, FailedWritesAreReportedAndLaterRecordsStillTried) {
  ZELT_NEED(zelt::testkit::Feature("/dev/full", fs::exists("/dev/full") ? "" : "there is no /dev/full"));
  Console console;
  auto h = Handler::New("/dev", "full", true, Fixed(), console.file());
  ASSERT_TRUE(h) << h.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto r = (*h)->Output(kAnswer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("failed to write log: write /dev/full: ")) << r.error().Text();
  }
  // The console block comes first and is not held back by the failed append.
  const std::string echoed = console.text();
  EXPECT_NE(echoed.find("✅ ANSWER: Paris"), echoed.rfind("✅ ANSWER: Paris"));

  ASSERT_TRUE((*h)->Close());
  EXPECT_TRUE((*h)->Close());
  auto closed = (*h)->Output(kAnswer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "failed to write log: write /dev/full: file already closed");
}

TEST_F(HandlerTest, ConcurrentRecordsStayWholeAndInOrder) {
  zelt::testkit::ScopedEnv tz("TZ", "UTC0");
  Console console;
  auto h = Handler::New(dir_, "zelt-windows.log", true, Fixed(), console.file());
  ASSERT_TRUE(h);
  constexpr int kTasks = 8, kEach = 40;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE((*h)->Output({.Question = "q" + id, .Answer = "a" + id + "\nmore", .ImagePath = "i" + id,
                                    .RawText = "r" + id}));
        }
      });
    }
  }
  // Rebuild both outputs from the order the records landed in the file.
  const std::string log = *base::ReadFile(dir_ + "/zelt-windows.log");
  std::string wantLog, wantConsole;
  std::size_t pos = 0;
  std::set<std::string> ids;
  while (pos < log.size()) {
    std::size_t q = log.find("Question: q", pos);
    ASSERT_NE(q, std::string::npos);
    std::string id = log.substr(q + 11, log.find('\n', q) - q - 11);
    std::string rec = "[2026-03-05T13:02:09Z]\nImage: i" + id + "\nQuestion: q" + id + "\nAnswer: a" + id +
                      "\nmore\nRaw: r" + id + "\n\n";
    ASSERT_EQ(log.compare(pos, rec.size(), rec), 0) << "record " << ids.size();
    wantLog += rec;
    wantConsole += "\n" + std::string(59, '=') + "\n📷 Captured at: 2026-03-05 13:02:09\n" + std::string(58, '-') +
                   "\n❓ QUESTION: q" + id + "\n" + std::string(58, '-') + "\n✅ ANSWER: a" + id + "\nmore\n" +
                   std::string(58, '=') + "\n";
    pos += rec.size();
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_EQ(log, wantLog);
  EXPECT_EQ(console.text(), wantConsole);
}

}  // namespace
}  // namespace zelt::output
