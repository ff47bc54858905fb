#pragma once
// For tests: network namespaces made with `ip netns` (as root), joined by
// veth pairs, deleted with the object. A socket keeps the namespace it was
// made in, so a thread that entered one can make sockets there for the rest
// of the test.

#include <string>
#include <vector>

#include "base/error.h"

namespace zelt::testkit {

class NetNamespaces {
 public:
  // Names are prefixed with prefix and this process's id, so runs never meet.
  explicit NetNamespaces(const std::string& prefix);
  // Deletes every namespace made, which also removes their veth pairs.
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Makes the namespace name with its loopback up; its full name.
  base::Result<std::string> Add(const std::string& name);
  // A veth pair from a (interface a_if, address a_cidr) to b, both up.
  base::Result<void> Link(const std::string& a, const std::string& a_if, const std::string& a_cidr,
                          const std::string& b, const std::string& b_if, const std::string& b_cidr);
  // Runs argv inside the namespace; its standard output, or a failure with its error output.
  base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& argv,
                                const std::string& input = "");
  // The full name of name.
  std::string Full(const std::string& name) const { return prefix_ + name; }

  // Moves the calling thread into the namespace with the full name.
  static base::Result<void> Enter(const std::string& full);

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace zelt::testkit
