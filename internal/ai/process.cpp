#include "internal/ai/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/gofmt.h"
#include "base/utf8.h"

extern char** environ;

namespace zelt::ai {

namespace {

// Without a pidfd the loop looks at the child this often.
constexpr int kExitCheckMillis = 100;

std::string ErrnoText(int err) { return std::strerror(err); }

using base::Fd;

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

// False once the pipe has reached its end (or failed).
bool Drain(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    fd.Close();
    return false;
  }
}

// True once the child has ended; it stays unreaped so that its pid, and with
// it the process group's id, cannot be given to another process meanwhile.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

std::optional<base::Error> StatusFailure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return base::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = base::ToLowerASCII(name[0]);
    return base::Error("signal: " + name);
  }
  return base::Error(fmt::format("wait status {}", status));
}

int PollTimeout(const base::Context& ctx, bool have_pidfd) {
  int ms = -1;
  if (auto dl = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Context::Clock::now()).count();
    ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }
  if (!have_pidfd) ms = ms < 0 ? kExitCheckMillis : std::min(ms, kExitCheckMillis);
  return ms;
}

}  // namespace

Finished runCommand(const base::Context& ctx, const Command& cmd) {
  Finished f;
  Fd out_r, out_w, err_r, err_w;
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w)) {
    f.failure = base::Error("creating pipes: " + ErrnoText(errno));
    return f;
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    f.failure = base::Error(fmt::format("fork/exec {}: {}", cmd.program, ErrnoText(rc)));
    return f;
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  {
    // Wakes the poll below when ctx ends, by cancel or at its deadline.
    const int wake_fd = wake.get();
    std::stop_callback on_stop(ctx.StopToken(), [wake_fd] {
      if (wake_fd < 0) return;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    });

    bool exited = false;
    while (out_r.get() >= 0 || err_r.get() >= 0 || !exited) {
      if (ctx.Done()) {
        ::kill(-pid, SIGKILL);
        f.killed = true;
        break;
      }
      pollfd fds[4];
      nfds_t n = 0;
      const auto add = [&](int fd) {
        fds[n] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        return n++;
      };
      const nfds_t i_out = add(out_r.get());
      const nfds_t i_err = add(err_r.get());
      const nfds_t i_pid = add(exited ? -1 : pidfd.get());
      add(wake.get());
      if (::poll(fds, n, PollTimeout(ctx, pidfd.get() >= 0)) < 0) {
        if (errno == EINTR) continue;
        ::kill(-pid, SIGKILL);
        f.killed = true;
        break;
      }
      if (fds[i_out].revents != 0) Drain(out_r, f.out);
      if (fds[i_err].revents != 0) Drain(err_r, f.err);
      if (!exited && (pidfd.get() < 0 || fds[i_pid].revents != 0)) exited = HasExited(pid);
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (f.killed) {
    f.failure = base::Error("signal: killed");
  } else {
    f.failure = StatusFailure(status);
  }
  return f;
}

base::Result<std::string> lookPath(std::string_view name) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string_view::npos) {
    if (executable(std::string(name))) return std::string(name);
    return base::Errorf("exec: {}: not an executable file", base::Quote(name));
  }
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "";
  for (std::size_t pos = 0;;) {
    const auto colon = dirs.find(':', pos);
    const std::string_view dir = dirs.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

}  // namespace zelt::ai
