// What the child runner does the same on both systems.
#include "tests/support/child_process.h"

#include <regex>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <unistd.h>
#endif

namespace zelt::testkit {

std::string ThisProgram() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  return base::Narrow(std::wstring_view(buf, n));
#else
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
#endif
}

bool ChildProcess::WaitUntil(const std::function<bool(const std::string& out)>& seen,
                             std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return seen(out_text_) || closed_; }) && seen(out_text_);
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
  return WaitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, deadline);
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_text_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds deadline) {
  if (argv.empty()) return {};
  ChildProcess child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), env);
  RunResult r;
  r.status = child.Wait(deadline);
  r.out = child.Out();
  r.err = child.Err();
  return r;
}

std::uint16_t ZeltProcess::DashboardPort(std::chrono::milliseconds deadline) {
  // A Windows program's text output ends its lines with CR LF.
  static const std::regex line("🌐 Dashboard: http://localhost:([0-9]+)\r?\n");
  std::uint16_t port = 0;
  WaitUntil(
      [&](const std::string& out) {
        std::smatch m;
        if (!std::regex_search(out, m, line)) return false;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return true;
      },
      deadline);
  return port;
}

}  // namespace zelt::testkit
