#pragma once
// Tests only: a real S3-compatible store, s3rver from npm, started as a child
// process on a loopback port it picks itself. It checks that the access key
// is one it knows ("S3RVER"), not signatures.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "tests/support/child_process.h"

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
    static const std::regex kListening(R"(listening on (127\.0\.0\.1:\d+))");
    child_ = std::make_unique<zelt::testkit::ChildProcess>(
        FindNode(),
        std::vector<std::string>{Script(repo_root), "--directory", dir, "--address", "127.0.0.1", "--port", "0",
                                 "--silent"},
        std::map<std::string, std::string>{});
    std::string addr;
    child_->WaitUntil(
        [&](const std::string& out) {
          std::smatch m;
          if (!std::regex_search(out, m, kListening)) return false;
          addr = m[1];
          return true;
        },
        60s);
    if (addr.empty()) {
      return base::Errorf("s3rver did not say where it listens; it printed: {}", child_->Out() + child_->Err());
    }
    return "http://" + addr;
  }

  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(30));
    child_.reset();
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

  std::unique_ptr<zelt::testkit::ChildProcess> child_;
};

}  // namespace kestrune::s3lite::testing
