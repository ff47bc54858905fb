// The built zelt started as a user would: a temporary home, the simulated
// desktop, the fake Messages API; driven through its dashboard and stopped
// as Ctrl-C does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "internal/web/testing/ws_client.h"
#include "tests/fakes/anthropic/fake_anthropic.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started zelt whose standard output and error go to pipes.
class Zelt {
 public:
  Zelt(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> words{ZELT_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (auto v = base::Getenv(keep)) vars.push_back(std::string(keep) + "=" + *v);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Zelt() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // True once the standard output holds text, within the deadline.
  bool WaitForOutput(std::string_view text, std::chrono::seconds deadline) {
    auto seen = [&] { return out_text_.find(text) != std::string::npos; };
    return ReadUntil(seen, deadline) && seen();
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the program ends, or -1 when it did not within a minute.
  int Wait() {
    const bool closed = ReadUntil([] { return false; }, 60s);
    if (!closed) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return closed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  bool ReadUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (out_ < 0 && err_ < 0) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      Drain(fds[0], &out_, &out_text_);
      Drain(fds[1], &err_, &err_text_);
    }
    return true;
  }
  static void Drain(const pollfd& p, int* fd, std::string* into) {
    if (*fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelt-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ + "/bin");
    ASSERT_TRUE(fake_.Start());
    env_ = {{"HOME", home_},
            {"XDG_CACHE_HOME", home_ + "/cache"},
            {"PATH", home_ + "/bin"},
            {"ZELT_PLATFORM", "sim"},
            {"ANTHROPIC_API_KEY", "test-key"},
            {"ANTHROPIC_BASE_URL", fake_.URL()}};
  }
  void TearDown() override {
    fake_.Stop();
    fs::remove_all(home_);
  }

  std::string home_;
  zelt::fakes::FakeAnthropic fake_;
  std::map<std::string, std::string> env_;
};

// The next WebSocket message of the given type.
nlohmann::json NextOfType(zelt::web::testing::WsClient& ws, std::string_view type) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = ws.Receive(60s);
    if (!text) {
      ADD_FAILURE() << text.error().Text();
      return {};
    }
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    if (msg.is_object() && msg.value("type", "") == type) return msg;
  }
  ADD_FAILURE() << "no " << type << " message";
  return {};
}

TEST_F(StartupTest, AnswersTheScreenOnTheDashboardAndStopsInOrder) {
  Zelt zelt({"-region", "0,0,640,480", "-port", "0", "-console"}, env_);
  ASSERT_TRUE(zelt.WaitForOutput("🌐 Dashboard: http://localhost:", 120s)) << zelt.Out() << zelt.Err();
  ASSERT_TRUE(zelt.WaitForOutput("\n", 10s));
  const std::string& out = zelt.Out();
  EXPECT_NE(out.find("ℹ️  Not using the channel backend ("), std::string::npos) << out;
  EXPECT_NE(out.find("ℹ️  Not using the cli backend ("), std::string::npos) << out;
  EXPECT_NE(out.find("✅ AI client initialized (api backend)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Logging to: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Persisting answers"), std::string::npos);
  EXPECT_NE(out.find("✅ Watching region 640x480 at 0,0\n"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("🌐 Dashboard: http://localhost:([0-9]+)\n"))) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  // The order of the start-up lines.
  EXPECT_LT(out.find("AI client initialized"), out.find("Logging to"));
  EXPECT_LT(out.find("Logging to"), out.find("✅ Watching"));
  EXPECT_LT(out.find("✅ Watching"), out.find("🌐 Dashboard"));

  auto ws = zelt::web::testing::WsClient::Dial(port, "/ws", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_EQ((*ws)->Status(), 101) << (*ws)->Answer();
  NextOfType(**ws, "init");
  ASSERT_TRUE((*ws)->SendText(R"({"action":"capture"})"));
  auto result = NextOfType(**ws, "result");
  EXPECT_EQ(result["result"]["question"], "What is 2+2?") << result.dump();
  EXPECT_EQ(result["result"]["answer"], "B. 4") << result.dump();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  (*ws)->Close();

  zelt.Signal(SIGINT);
  EXPECT_EQ(zelt.Wait(), 0) << zelt.Err();
  // Every log line found its file before the program ended.
  std::string log_text;
  for (const auto& e : fs::recursive_directory_iterator(home_))
    if (e.path().filename() == "zelt-windows.log") log_text = base::ReadFile(e.path().string()).value_or("");
  EXPECT_NE(log_text.find("What is 2+2?"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("B. 4"), std::string::npos) << log_text;
}

TEST_F(StartupTest, WithoutAModelTheStartFails) {
  env_.erase("ANTHROPIC_API_KEY");
  Zelt zelt({"-region", "0,0,640,480", "-port", "0", "-console"}, env_);
  EXPECT_EQ(zelt.Wait(), 1);
  EXPECT_NE(zelt.Err().find("❌ Could not reach the model: "), std::string::npos) << zelt.Err();
  EXPECT_EQ(zelt.Out().find("Dashboard"), std::string::npos);
}

}  // namespace
