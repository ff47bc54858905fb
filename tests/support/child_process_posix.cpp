#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zelt::testkit {

ChildProcess::ChildProcess(std::string program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    closed_ = true;
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    closed_ = true;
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
  reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

// Drains both pipes until they end (or the object goes), appending under the lock.
void ChildProcess::Read(int out, int err) {
  int fds[2] = {out, err};
  std::string* into[2] = {&out_text_, &err_text_};
  while ((fds[0] >= 0 || fds[1] >= 0) && !stop_) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0 || (p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k], buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n > 0) {
        into[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[k]);
        fds[k] = -1;
      }
      changed_.notify_all();
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = changed_.wait_for(lock, deadline, [&] { return closed_; });
  }
  if (!ended) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!ended) stop_ = true;  // what it left running may hold the pipes open
  if (reader_.joinable()) reader_.join();
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds deadline) {
  // Its pidfd becomes readable once it has ended, even when it is not our child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(deadline.count()));
  ::close(fd);
  return n == 1;
}

}  // namespace zelt::testkit
