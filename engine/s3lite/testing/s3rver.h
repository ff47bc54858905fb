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

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"

namespace kestrune::s3lite::testing {

class S3rverProcess {
 public:
  S3rverProcess() = default;
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;
  ~S3rverProcess() { Stop(); }

  // node, and s3rver as scripts/setup installs it under repo_root.
  static zelt::testkit::Need Needed(const std::string& repo_root) {
    return zelt::testkit::NodeModule(repo_root + "/third_party/node/node_modules", "s3rver");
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
    auto found = base::LookPath("node");
    return found ? *found : std::string();
  }

  std::unique_ptr<zelt::testkit::ChildProcess> child_;
};

}  // namespace kestrune::s3lite::testing
