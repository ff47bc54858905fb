#pragma once
// For tests: a program started as a user would start it, its standard output
// and error read through pipes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

  // Reads both pipes until the standard output holds text, for at most the
  // deadline; false when it never did.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds deadline);
  void Signal(int sig);
  // Reads all the program writes and waits for it to end: its exit status,
  // or -1 when it did not end by itself within the deadline (it is killed).
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

}  // namespace zelt::testkit
