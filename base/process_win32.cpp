// Child processes on Windows: CreateProcessW with only the child's ends of
// three pipes inherited, in a job object that stands for the POSIX process
// group (killing the job kills everything the child started). Anonymous
// pipes cannot be polled, so each output has a reader task that hands its
// pieces to Wait, which calls the sinks on its own task as on Linux.
#include "base/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/command_line.h"
#include "base/gofmt.h"
#include "base/os_file.h"
#include "base/utf8.h"
#include "base/wide.h"

namespace base {

namespace {

// How often Wait looks at the child when nothing else wakes it.
constexpr auto kExitCheck = std::chrono::milliseconds(100);

// The words strerror gives on Linux for the same failures, so that messages
// read the same on both systems.
std::string SystemText(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::strerror(EACCES);
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return std::strerror(ENOEXEC);
    case ERROR_DIRECTORY:
      return std::strerror(ENOTDIR);
    default:
      break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : fmt::format("error {}", err);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void Reset(HANDLE h) {
    Close();
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  void Close() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose child end alone can be inherited.
bool MakePipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 1 << 16)) return false;
  read_end.Reset(r);
  write_end.Reset(w);
  return SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// A task blocked in ReadFile or WriteFile on a pipe, which another task can
// stop: CancelSynchronousIo, tried until the task has seen it.
class IoTask {
 public:
  template <typename F>
  void Start(F body) {
    task_ = std::thread([this, body = std::move(body)]() mutable {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      thread_.Reset(self);
      started_.store(true);
      body(stopping_);
      done_.store(true);
    });
  }
  void Stop() {
    if (!task_.joinable()) return;
    stopping_.store(true);
    while (!done_.load()) {
      if (started_.load()) CancelSynchronousIo(thread_.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    task_.join();
  }
  ~IoTask() { Stop(); }

 private:
  std::thread task_;
  Handle thread_;
  std::atomic<bool> started_{false}, done_{false}, stopping_{false};
};

}  // namespace

struct Process::Pipes {
  Handle process, job;
  Handle out, err;  // our read ends
  Handle in;        // our write end of its standard input; none for NUL
  std::string input;
  HANDLE wake = nullptr;  // event: the context ended or Kill was called
  ~Pipes() {
    if (wake != nullptr) CloseHandle(wake);
  }
};

namespace {

// The job and, should the job not take (wine does not always), the child
// itself.
void KillAll(HANDLE job, HANDLE process) {
  TerminateJobObject(job, 1);
  TerminateProcess(process, 1);
}

}  // namespace

Process::Process(pid_t pid, std::unique_ptr<Pipes> pipes) : pid_(pid), pipes_(std::move(pipes)) {}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  const auto lower = ToLowerASCII(cmd.program);
  // cmd.exe reads a batch file's arguments by rules of its own, which no
  // quoting of ours can make safe for text from outside.
  if (lower.ends_with(".bat") || lower.ends_with(".cmd")) {
    return Errorf("fork/exec {}: batch files are not started as programs", cmd.program);
  }
  auto pipes = std::make_unique<Pipes>();
  Handle out_w, err_w, in_r;
  if (!MakePipe(pipes->out, out_w, false) || !MakePipe(pipes->err, err_w, false) ||
      (cmd.input && !MakePipe(in_r, pipes->in, true))) {
    return Errorf("creating pipes: {}", SystemText(GetLastError()));
  }
  if (!cmd.input) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    in_r.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (in_r.get() == nullptr) return Errorf("opening NUL: {}", SystemText(GetLastError()));
  } else {
    pipes->input = *cmd.input;
  }
  pipes->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pipes->job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (pipes->wake == nullptr || pipes->job.get() == nullptr) {
    return Errorf("creating events: {}", SystemText(GetLastError()));
  }
  // Whatever the child starts goes with it when the last handle to the job closes.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(pipes->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three handles of the child are inherited, whatever else this
  // process has made inheritable.
  HANDLE inherit[3] = {in_r.get(), out_w.get(), err_w.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return Errorf("fork/exec {}: {}", cmd.program, SystemText(GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  std::string line = QuoteArg(cmd.program);
  for (const auto& a : cmd.args) line += " " + QuoteArg(a);
  std::wstring wline = Wide(line);
  // No console: one would bring a console host along that holds the pipes
  // open past the child's end.
  const std::wstring program = Wide(cmd.program);
  const std::wstring dir = Wide(cmd.dir);
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), wline.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, cmd.dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Errorf("fork/exec {}: {}", cmd.program, SystemText(err));
  pipes->process.Reset(pi.hProcess);
  Handle thread(pi.hThread);
  if (!AssignProcessToJobObject(pipes->job.get(), pi.hProcess)) {
    const DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    return Errorf("fork/exec {}: {}", cmd.program, SystemText(e));
  }
  ResumeThread(pi.hThread);
  return std::unique_ptr<Process>(new Process(static_cast<pid_t>(pi.dwProcessId), std::move(pipes)));
}

Process::~Process() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  KillAll(pipes_->job.get(), pipes_->process.get());
  WaitForSingleObject(pipes_->process.get(), INFINITE);
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  KillAll(pipes_->job.get(), pipes_->process.get());
  killed_ = true;
  SetEvent(pipes_->wake);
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

  // What the readers hand over: pieces of either output, in order, and
  // which outputs have ended.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> pieces;
  bool ended[2] = {false, false};
  const auto notify = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };

  IoTask readers[2];
  HANDLE outs[2] = {p.out.get(), p.err.get()};
  for (int i = 0; i < 2; ++i) {
    readers[i].Start([&, i](const std::atomic<bool>& stopping) {
      char buf[65536];
      DWORD n = 0;
      while (!stopping.load() && ReadFile(outs[i], buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard lock(mu);
        pieces.emplace_back(i, std::string(buf, n));
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      ended[i] = true;
      cv.notify_all();
    });
  }
  IoTask writer;
  if (p.in.get() != nullptr) {
    writer.Start([&](const std::atomic<bool>& stopping) {
      std::string_view rest = p.input;
      while (!rest.empty() && !stopping.load()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
        if (!WriteFile(p.in.get(), rest.data(), want, &n, nullptr)) break;
        rest.remove_prefix(n);
      }
      p.in.Close();
    });
  }

  std::optional<Error> sink_failure;
  const OutputSink* sinks[2] = {&out_sink, &err_sink};
  std::string* into[2] = {&f.out, &f.err};
  const auto killed = [this] {
    std::lock_guard lock(mu_);
    return killed_;
  };
  {
    std::stop_callback on_stop(ctx.StopToken(), notify);
    bool exited = false;
    for (;;) {
      if (!killed() && ctx.Done()) Kill();
      std::unique_lock lock(mu);
      while (!pieces.empty()) {
        auto [i, piece] = std::move(pieces.front());
        pieces.pop_front();
        lock.unlock();
        if (!*sinks[i]) {
          into[i]->append(piece);
        } else if (!sink_failure) {
          if (auto r = (*sinks[i])(piece); !r) {
            sink_failure = std::move(r.error());
            Kill();
          }
        }
        lock.lock();
      }
      if (ended[0] && ended[1]) break;
      // Once killed and ended, only what is already in the pipes is read: a
      // process outside the job may hold them open.
      if (exited && killed()) break;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kExitCheck);
      if (auto dl = ctx.Deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      // Not ctx.Done(): at the deadline it ends the context, whose callback
      // takes mu, held here.
      cv.wait_for(lock, wait, [&] {
        return !pieces.empty() || (ended[0] && ended[1]) || ctx.StopToken().stop_requested();
      });
      lock.unlock();
      if (!exited) exited = WaitForSingleObject(p.process.get(), 0) == WAIT_OBJECT_0;
    }
  }
  writer.Stop();
  readers[0].Stop();
  readers[1].Stop();
  p.out.Close();
  p.err.Close();

  DWORD code = 0;
  {
    std::lock_guard lock(mu_);
    WaitForSingleObject(p.process.get(), INFINITE);
    GetExitCodeProcess(p.process.get(), &code);
    reaped_ = true;
    f.killed = killed_;
  }
  if (sink_failure) {
    f.failure = std::move(sink_failure);
  } else if (f.killed) {
    f.failure = Error("signal: killed");
  } else if (code != 0) {
    f.failure = Error(fmt::format("exit status {}", code));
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

namespace {

bool IsAbsolute(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  // PATHEXT's kinds that CreateProcess starts itself.
  const std::string_view exts[] = {"", ".exe", ".com"};
  const auto executable = [&](const std::string& path) -> std::optional<std::string> {
    for (auto ext : exts) {
      std::string candidate = path + std::string(ext);
      const std::string lower = ToLowerASCII(candidate);
      if ((lower.ends_with(".exe") || lower.ends_with(".com")) && KindOf(candidate) == PathKind::kFile) {
        return candidate;
      }
    }
    return std::nullopt;
  };
  if (name.find_first_of("/\\") != std::string_view::npos) {
    if (auto found = executable(std::string(name))) return *found;
    return Errorf("exec: {}: not an executable file", Quote(name));
  }
  const wchar_t* path = _wgetenv(L"PATH");
  const std::string dirs = path ? Narrow(path) : "";
  for (std::size_t pos = 0;;) {
    const auto semi = dirs.find(';', pos);
    const std::string_view dir =
        std::string_view(dirs).substr(pos, semi == std::string::npos ? semi : semi - pos);
    if (IsAbsolute(dir)) {
      if (auto found = executable(std::string(dir) + "\\" + std::string(name))) return *found;
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return Errorf("exec: {}: executable file not found in %PATH%", Quote(name));
}

}  // namespace base
