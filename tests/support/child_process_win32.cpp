// The child runner on Windows: CreateProcessW with only the child's ends of
// its pipes inherited, in a job object that is killed as a whole, and one
// reader task for each output (anonymous pipes cannot be polled).
#include "tests/support/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>

#include "base/command_line.h"
#include "base/wide.h"

namespace zelt::testkit {

namespace {

HANDLE H(void* h) { return static_cast<HANDLE>(h); }

void CloseIf(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Variable names on Windows are the same whatever their case.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  }
};

// The variables of env, and of this process those a Windows program needs to
// start at all (Winsock reads SystemRoot) where env sets none: a block sorted
// by name, as CreateProcessW wants it.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  for (const auto& [k, v] : env) vars[base::Wide(k)] = base::Wide(v);
  for (const wchar_t* keep : {L"PATH", L"SystemRoot", L"SystemDrive", L"windir", L"TEMP", L"TMP"}) {
    if (vars.contains(keep)) continue;
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(keep, buf, sizeof buf / sizeof buf[0]);
    if (n > 0 && n < sizeof buf / sizeof buf[0]) vars[keep] = std::wstring(buf, n);
  }
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';
  return block;
}

bool ChildPipe(HANDLE& ours, HANDLE& theirs) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&ours, &theirs, &sa, 1 << 16)) return false;
  return SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

ChildProcess::ChildProcess(std::string program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  auto give_up = [&] {
    for (HANDLE h : {out_r, out_w, err_r, err_w, in, job}) CloseIf(h);
    closed_ = true;
  };
  if (in == INVALID_HANDLE_VALUE || job == nullptr || !ChildPipe(out_r, out_w) || !ChildPipe(err_r, err_w)) {
    give_up();
    return;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  HANDLE inherit[3] = {in, out_w, err_w};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    give_up();
    return;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = attrs;
  std::string line = base::QuoteArg(program);
  for (const auto& a : args) line += " " + base::QuoteArg(a);
  std::wstring wline = base::Wide(line);
  std::wstring block = EnvironmentBlock(env);
  const std::wstring wprogram = base::Wide(program);
  PROCESS_INFORMATION pi{};
  // No console, whose host would hold the pipes open past the child's end.
  const BOOL ok = CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                                     EXTENDED_STARTUPINFO_PRESENT,
                                 block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  CloseIf(in);
  CloseIf(out_w);
  CloseIf(err_w);
  if (!ok) {
    CloseIf(out_r);
    CloseIf(err_r);
    CloseHandle(job);
    closed_ = true;
    not_started_ = true;
    return;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) TerminateProcess(pi.hProcess, 1);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  job_ = job;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  open_pipes_ = 2;
  reader_ = std::thread([this, out_r] { ReadPipe(out_r, &out_text_); });
  err_reader_ = std::thread([this, err_r] { ReadPipe(err_r, &err_text_); });
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) Kill();
  stop_ = true;
  JoinReaders();
  CloseIf(H(process_));
  CloseIf(H(job_));
}

// Once stop_ is set: a reader blocked on a pipe that something outside the
// job still holds open is cancelled out of its read.
void ChildProcess::JoinReaders() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    for (std::thread* t : {&reader_, &err_reader_})
      if (t->joinable()) CancelSynchronousIo(pthread_gethandle(t->native_handle()));
    Sleep(5);
  }
  for (std::thread* t : {&reader_, &err_reader_})
    if (t->joinable()) t->join();
}

void ChildProcess::ReadPipe(void* pipe, std::string* into) {
  char buf[4096];
  DWORD n = 0;
  while (!stop_ && ReadFile(H(pipe), buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(mu_);
    into->append(buf, n);
    changed_.notify_all();
  }
  CloseHandle(H(pipe));
  std::lock_guard lock(mu_);
  if (--open_pipes_ == 0) closed_ = true;
  changed_.notify_all();
}

void ChildProcess::Kill() {
  TerminateJobObject(H(job_), 1);
  // Should the job not take (wine does not always), the child itself.
  TerminateProcess(H(process_), 1);
  killed_ = true;
}

namespace {

struct WindowsOf {
  DWORD pid;
  int found = 0;
};

BOOL CALLBACK CloseWindowOf(HWND window, LPARAM arg) {
  auto* of = reinterpret_cast<WindowsOf*>(arg);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == of->pid && PostMessageW(window, WM_CLOSE, 0, 0)) ++of->found;
  return TRUE;
}

}  // namespace

void ChildProcess::Signal(int sig) {
  if (process_ == nullptr || pid_ <= 0) return;
  if (sig != SIGKILL) {
    WindowsOf of{static_cast<DWORD>(pid_)};
    EnumWindows(CloseWindowOf, reinterpret_cast<LPARAM>(&of));
    if (of.found > 0) return;
  }
  Kill();
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (not_started_) {
    // As a failed exec on Linux.
    not_started_ = false;
    return 127;
  }
  if (process_ == nullptr) return -1;
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = changed_.wait_for(lock, deadline, [&] { return closed_; });
  }
  if (!ended) {
    Kill();
    stop_ = true;  // what it left running may hold the pipes open
  }
  JoinReaders();
  WaitForSingleObject(H(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(H(process_), &code);
  CloseHandle(H(process_));
  process_ = nullptr;
  pid_ = -1;
  return ended && !killed_ ? static_cast<int>(code) : -1;
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds deadline) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(h, static_cast<DWORD>(deadline.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace zelt::testkit
