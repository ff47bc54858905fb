#pragma once
// For tests: a program started as a user would start it, its standard output
// and error read through pipes as it writes them, so it never blocks on a
// full pipe however long the test leaves it running.

#include <sys/types.h>

#include <csignal>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32) && !defined(SIGKILL)
// MinGW's <signal.h> has none; ChildProcess::Signal takes Linux's number.
#define SIGKILL 9
#endif

namespace zelt::testkit {

class ChildProcess {
 public:
  // Starts program with args and exactly the variables of env, plus the
  // sanitizers' settings and PATH of this process where env sets none.
  ChildProcess(std::string program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once seen holds for the standard output so far, within the deadline.
  bool WaitUntil(const std::function<bool(const std::string& out)>& seen, std::chrono::milliseconds deadline);
  // True once the standard output holds text, within the deadline.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds deadline);
  // SIGKILL ends it at once. On Windows any other signal asks it to stop as
  // `taskkill` does, with WM_CLOSE to its windows (base::StopRequests hears
  // that), and ends it when it has none.
  void Signal(int sig);
  // Waits for the program to end and for all it wrote: its exit status, or
  // -1 when it did not end by itself within the deadline (it is killed).
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  std::string Out() const;
  std::string Err() const;
  pid_t Pid() const { return pid_; }

 private:
#ifdef _WIN32
  // Reads one pipe until it ends (or the object goes), appending under the lock.
  void ReadPipe(void* pipe, std::string* into);
  void JoinReaders();
  void Kill();

  void* process_ = nullptr;  // HANDLEs, closed by the destructor
  void* job_ = nullptr;
  bool killed_ = false;      // Kill ended it
  bool not_started_ = false;  // CreateProcessW failed: Wait gives 127, as a failed exec does
  int open_pipes_ = 0;
  std::thread err_reader_;
#else
  void Read(int out, int err);
#endif

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;
  bool closed_ = false;  // both pipes have ended
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// What a program that ran to its end did.
struct RunResult {
  int status = -1;  // its exit status; -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

// The path of this test program, to start it again as a child in a role.
std::string ThisProgram();

// Runs argv (argv[0] a path, not a name to look up) with env as ChildProcess
// starts it, until it ends or the deadline passes.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds deadline = std::chrono::seconds(120));

// True once process pid has ended (a zombie counts) within the deadline, our
// child or not; a pid that no longer exists has ended.
bool WaitEnded(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The built zelt: a child process that tells where its dashboard listens.
class ZeltProcess : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  // The dashboard's port once its whole line is printed, or 0 when it is
  // not within the deadline.
  std::uint16_t DashboardPort(std::chrono::milliseconds deadline);
};

}  // namespace zelt::testkit
