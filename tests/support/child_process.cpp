#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zelt::testkit {
namespace {

// Appends what is ready on the pipe; closes it at its end.
void Drain(const pollfd& p, int* fd, std::string* into) {
  if (*fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
  char buf[4096];
  const ssize_t n = ::read(*fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<std::size_t>(n));
  } else {
    ::close(*fd);
    *fd = -1;
  }
}

}  // namespace

ChildProcess::ChildProcess(std::string program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<std::string> words{std::move(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // The sanitizers' settings reach the child, so that it reports as the test does.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
    if (const char* v = std::getenv(keep); v != nullptr && !env.contains(keep))
      vars.push_back(std::string(keep) + "=" + v);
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

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
  auto seen = [&] { return out_text_.find(text) != std::string::npos; };
  return ReadUntil(seen, deadline) && seen();
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  const bool closed = ReadUntil([] { return false; }, deadline);
  if (!closed) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return closed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads both pipes until done holds or both are closed (true), or the
// deadline passes (false).
bool ChildProcess::ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (out_ < 0 && err_ < 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    Drain(fds[0], &out_, &out_text_);
    Drain(fds[1], &err_, &err_text_);
  }
  return true;
}

}  // namespace zelt::testkit
