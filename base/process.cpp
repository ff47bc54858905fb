/*
 * Spawns a child program in its own process group, feeds its input, gathers its output and reports
 * how it ended. Start makes the pipes and events and spawns; Wait then polls both outputs, the
 * child's pidfd and a wake event in one loop, while a second thread writes the input, and reaps
 * the child last. Kill and Wait share killed_ and reaped_ under mu_, so that the group is
 * signalled only while its leader is unreaped. RunCommand joins Start and Wait; LookPath searches
 * PATH, which Start does not.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/gofmt.h"
#include "base/utf8.h"

extern char** environ;

namespace base {

namespace {

// Without a pidfd the loop looks at the child this often.
constexpr int kExitCheckMillis = 100;

std::string ErrnoText(int err) { return std::strerror(err); }

bool MakePipe(Fd& read_end, Fd& write_end) {
  // Close-on-exec is set in the same call, so a child spawned by another thread in between cannot
  // inherit an end and hold the pipe open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

void Wake(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
}

// True once the child has ended; it stays unreaped so that its pid, and with
// it the process group's id, cannot be given to another process meanwhile.
bool HasExited(pid_t pid) {
  // With WNOHANG and a child still running, waitid succeeds and si_pid stays 0, so the comparison
  // below says no. ECHILD means there is nothing left to wait for and counts as ended.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Exit code 0 is no failure; code 3 gives "exit status 3".
std::optional<Error> StatusFailure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = ToLowerASCII(name[0]);
    return Error("signal: " + name);
  }
  return Error(fmt::format("wait status {}", status));
}

// Milliseconds for poll, -1 being no limit: 250 ms left gives 250 with a pidfd and 100 without, 90
// s left gives 60000, a passed deadline 0.
int PollTimeout(const Context& ctx, bool have_pidfd) {
  int ms = -1;
  if (auto dl = ctx.Deadline()) {
    // Rounded up: 0.4 ms left as a timeout of 0 would make the loop spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }
  if (!have_pidfd) ms = ms < 0 ? kExitCheckMillis : std::min(ms, kExitCheckMillis);
  return ms;
}

// Writes input to fd (non-blocking) until all is written, the reader has
// gone or stop is requested, then closes fd so that the child sees its end.
// A reader that has gone raises SIGPIPE for this thread: it is blocked here
// and taken back, so that it never reaches the process.
void WriteInput(std::stop_token stop, Fd& fd, int stop_fd, std::string_view input) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Ends a poll that waits on a full pipe; if stop was requested already, the callback runs right
  // here.
  std::stop_callback on_stop(stop, [stop_fd] { Wake(stop_fd); });
  while (!input.empty()) {
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n >= 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd fds[2] = {{.fd = fd.get(), .events = POLLOUT, .revents = 0},
                       {.fd = stop_fd, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      continue;
    }
    if (errno == EPIPE) {
      const timespec now{};
      ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    break;
  }
  fd.Close();
}

// One output of the child: into its sink while the sink takes it, else into
// the result.
struct Output {
  // References only: read_piece closes the descriptor in Pipes itself, which is how the loop
  // learns that this output has ended.
  Fd& fd;
  const OutputSink& sink;
  std::string& into;
};

}  // namespace

struct Process::Pipes {
  Fd out, err;       // our read ends
  Fd in;             // our write end of its standard input; none for /dev/null
  // A copy held here, since the writer thread views it after Start has returned.
  std::string input;
  Fd pidfd;          // none where the system has no pidfds
  Fd wake;           // event: the context ended or Kill was called
  Fd input_stop;     // event: the writer of the input is to give up
};

Process::Process(pid_t pid, std::unique_ptr<Pipes> pipes) : pid_(pid), pipes_(std::move(pipes)) {}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  auto pipes = std::make_unique<Pipes>();
  // The child's ends are locals of Start: a write end kept open on our side would stop the outputs
  // from ever reaching their end.
  Fd out_w, err_w, in_r;
  if (!MakePipe(pipes->out, out_w) || !MakePipe(pipes->err, err_w) || (cmd.input && !MakePipe(in_r, pipes->in))) {
    return Errorf("creating pipes: {}", ErrnoText(errno));
  }
  pipes->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pipes->input_stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (pipes->wake.get() < 0 || pipes->input_stop.get() < 0) return Errorf("creating events: {}", ErrnoText(errno));
  if (cmd.input) {
    pipes->input = *cmd.input;
    // Only our end becomes non-blocking; the child's end is a separate open file and still blocks
    // as programs expect of standard input.
    if (::fcntl(pipes->in.get(), F_SETFL, O_NONBLOCK) != 0) return Errorf("creating pipes: {}", ErrnoText(errno));
  }

  // The child carries these out in the order added: the pipes must be on 0, 1 and 2 before
  // everything from 3 up is closed.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (cmd.input) {
    ::posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // This happens before the exec, so a relative cmd.program is found from cmd.dir.
  if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  // Group 0 means a new group whose id is the child's pid, which kill(-pid_) relies on. Signal
  // mask and handling are reset so that nothing blocked or ignored here carries over.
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
  // The error comes back as the result, not in errno.
  const int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("fork/exec {}: {}", cmd.program, ErrnoText(rc));
  // A failure leaves -1 here, and Wait then checks for the exit on a timer.
  pipes->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return std::unique_ptr<Process>(new Process(pid, std::move(pipes)));
}

// A Process dropped without a finished Wait takes its group down and reaps the child, leaving no
// zombie.
Process::~Process() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Holding mu_ across the check and the signal keeps Wait from reaping in between, after which the
// id could belong to others.
void Process::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  killed_ = true;
  Wake(pipes_->wake.get());
}

Finished Process::Wait(const Context& ctx, const OutputSink& out_sink, const OutputSink& err_sink) {
  Finished f;
  {
    std::lock_guard lock(mu_);
    if (reaped_) {
      f.failure = Error("exec: Wait was already called");
      return f;
    }
  }
  Pipes& p = *pipes_;
  std::jthread writer;
  // On its own thread, because a child that fills its output pipe before reading all its input
  // would otherwise deadlock with us.
  if (p.in.get() >= 0) writer = std::jthread(WriteInput, std::ref(p.in), p.input_stop.get(), std::string_view(p.input));

  std::optional<Error> sink_failure;
  Output outputs[] = {{p.out, out_sink, f.out}, {p.err, err_sink, f.err}};
  // The group is killed once a sink fails; what is still read is dropped.
  const auto read_piece = [&](Output& o) {
    char buf[65536];
    const ssize_t n = ReadSome(o.fd.get(), buf, sizeof buf);
    if (n <= 0) {
      o.fd.Close();
      return;
    }
    const std::string_view piece(buf, static_cast<std::size_t>(n));
    if (!o.sink) {
      o.into.append(piece);
    } else if (!sink_failure) {
      if (auto r = o.sink(piece); !r) {
        sink_failure = std::move(r.error());
        Kill();
      }
    }
  };
  const auto killed = [this] {
    std::lock_guard lock(mu_);
    return killed_;
  };

  {
    const int wake_fd = p.wake.get();
    std::stop_callback on_stop(ctx.StopToken(), [wake_fd] { Wake(wake_fd); });
    bool exited = false;
    for (;;) {
      const bool is_killed = killed();
      if (!is_killed && ctx.Done()) {
        Kill();
        continue;
      }
      // An ended child is not enough: descendants may still write to its outputs, so both must
      // reach their end too.
      if (exited && p.out.get() < 0 && p.err.get() < 0) break;
      pollfd fds[4];
      nfds_t n = 0;
      // poll skips negative descriptors, so a closed output keeps its slot and the indexes hold.
      const auto add = [&](int fd) {
        fds[n] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        return n++;
      };
      const nfds_t i_out = add(p.out.get());
      const nfds_t i_err = add(p.err.get());
      const nfds_t i_pid = add(exited ? -1 : p.pidfd.get());
      // The wake event is never read back and stays set; left in after a kill, it would make each
      // poll return at once.
      add(is_killed ? -1 : wake_fd);
      // Once killed and ended, only what is already in the pipes is read: a
      // process outside the group may hold them open.
      int timeout = PollTimeout(ctx, p.pidfd.get() >= 0);
      if (is_killed) timeout = exited ? 0 : (p.pidfd.get() >= 0 ? -1 : kExitCheckMillis);
      const int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Without the kill, the waitpid below could block on a child that is still running.
        Kill();
        break;
      }
      if (ready == 0 && is_killed && exited) break;
      if (fds[i_out].revents != 0) read_piece(outputs[0]);
      if (fds[i_err].revents != 0) read_piece(outputs[1]);
      if (!exited && (p.pidfd.get() < 0 || fds[i_pid].revents != 0)) exited = HasExited(pid_);
    }
  }
  // A descendant may hold the input pipe open without reading it; the stop request frees the
  // writer so that join returns.
  if (writer.joinable()) {
    writer.request_stop();
    writer.join();
  }
  p.out.Close();
  p.err.Close();

  int status = 0;
  {
    // Reaping and setting reaped_ form one step under the lock, so Kill never sees a reaped child
    // as live.
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    f.killed = killed_;
  }
  // The sink's error goes first, as the kill was its consequence. A kill outranks the status, even
  // if the child had just exited with 0.
  if (sink_failure) {
    f.failure = std::move(sink_failure);
  } else if (f.killed) {
    f.failure = Error("signal: killed");
  } else {
    f.failure = StatusFailure(status);
  }
  return f;
}

Finished RunCommand(const Context& ctx, const Command& cmd) {
  auto p = Process::Start(cmd);
  if (!p) {
    Finished f;
    f.failure = std::move(p.error());
    return f;
  }
  return (*p)->Wait(ctx);
}

Result<std::string> LookPath(std::string_view name) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string_view::npos) {
    if (executable(std::string(name))) return std::string(name);
    return Errorf("exec: {}: not an executable file", Quote(name));
  }
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "";
  for (std::size_t pos = 0;;) {
    const auto colon = dirs.find(':', pos);
    const std::string_view dir = dirs.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    // Empty and relative entries are skipped, so the working directory is not searched:
    // "/usr/bin::bin:/bin" tries only /usr/bin and /bin.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

}  // namespace base
