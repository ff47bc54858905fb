#pragma once
// Tests only: a real S3-compatible store, s3rver from npm, started as a child
// process on a loopback port it picks itself. It checks that the access key
// is one it knows ("S3RVER"), not signatures.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/file.h"

extern char** environ;

namespace kestrune::s3lite::testing {

class S3rverProcess {
 public:
  S3rverProcess() = default;
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;
  ~S3rverProcess() { Stop(); }

  // Why s3rver cannot run here (no node, or set-up has not installed it under
  // repo_root); empty when it can.
  static std::string Unavailable(const std::string& repo_root) {
    if (FindNode().empty()) return "node is not installed";
    if (!base::FileExists(Script(repo_root))) return "s3rver is not installed (scripts/setup installs it)";
    return {};
  }

  // Starts s3rver keeping its buckets in dir; gives its endpoint
  // "http://127.0.0.1:<port>" once it listens.
  base::Result<std::string> Start(const std::string& repo_root, const std::string& dir) {
    using namespace std::chrono_literals;
    const std::string node = FindNode();
    int out[2];
    if (::pipe(out) != 0) return base::Errorf("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::vector<std::string> argv = {node,      Script(repo_root), "--directory", dir, "--address",
                                     "127.0.0.1", "--port",        "0",           "--silent"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, node.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return base::Errorf("cannot start {}", node);
    }
    const std::string addr = WaitForAddress(std::chrono::steady_clock::now() + 60s);
    if (addr.empty()) return base::Errorf("s3rver did not say where it listens; it printed: {}", printed_);
    return "http://" + addr;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  static std::string Script(const std::string& repo_root) {
    return repo_root + "/third_party/node/node_modules/s3rver/bin/s3rver.js";
  }

  static std::string FindNode() {
    const std::string path = base::Getenv("PATH").value_or("/usr/bin:/bin");
    std::string_view rest = path;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      const std::string candidate = std::string(rest.substr(0, colon)) + "/node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
  }

  std::string WaitForAddress(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    static const std::regex kListening(R"(listening on (127\.0\.0\.1:\d+))");
    for (;;) {
      std::smatch m;
      if (std::regex_search(printed_, m, kListening)) return m[1];
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      printed_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string printed_;
};

}  // namespace kestrune::s3lite::testing
