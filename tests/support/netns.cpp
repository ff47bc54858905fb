#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/process.h"

namespace zelt::testkit {

namespace {

base::Result<std::string> Ip(const std::vector<std::string>& args, const std::string& input = "") {
  base::Command cmd{.program = "/usr/sbin/ip", .args = args, .dir = "", .input = std::nullopt};
  if (!input.empty()) cmd.input = input;
  auto done = base::RunCommand({}, cmd);
  if (done.failure) return base::Wrapf(*done.failure, "ip {}: {}", args.empty() ? "" : args[0], done.err);
  return done.out;
}

}  // namespace

NetNamespaces::NetNamespaces(const std::string& prefix) : prefix_(prefix + std::to_string(::getpid()) + "-") {}

NetNamespaces::~NetNamespaces() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)Ip({"netns", "delete", *it});
}

base::Result<std::string> NetNamespaces::Add(const std::string& name) {
  const std::string full = Full(name);
  if (auto r = Ip({"netns", "add", full}); !r) return std::unexpected(r.error());
  made_.push_back(full);
  if (auto r = Ip({"-n", full, "link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return full;
}

base::Result<void> NetNamespaces::Link(const std::string& a, const std::string& a_if, const std::string& a_cidr,
                                       const std::string& b, const std::string& b_if, const std::string& b_cidr) {
  // Made in a, so that the pair's names never meet the host's interfaces.
  if (auto r = Ip({"-n", Full(a), "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", Full(b)}); !r)
    return std::unexpected(r.error());
  for (const auto& [ns, dev, cidr] : {std::tuple{a, a_if, a_cidr}, std::tuple{b, b_if, b_cidr}}) {
    if (auto r = Ip({"-n", Full(ns), "addr", "add", cidr, "dev", dev}); !r) return std::unexpected(r.error());
    if (auto r = Ip({"-n", Full(ns), "link", "set", dev, "up"}); !r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Result<std::string> NetNamespaces::Run(const std::string& name, const std::vector<std::string>& argv,
                                             const std::string& input) {
  std::vector<std::string> args{"netns", "exec", Full(name)};
  args.insert(args.end(), argv.begin(), argv.end());
  return Ip(args, input);
}

base::Result<void> NetNamespaces::Enter(const std::string& full) {
  const std::string path = "/run/netns/" + full;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("setns {}: {}", full, std::strerror(err));
  return base::Ok();
}

}  // namespace zelt::testkit
