#include "engine/sync/branch_internal.h"

namespace kestrune::sync {

namespace detail {

std::string hostOf(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  return hp ? hp->Host : addr;
}

bool dialable(const std::string& host, std::int64_t port, std::chrono::nanoseconds budget) {
  if (port <= 0 || port > 65535) return false;
  auto c = base::net::DialTCP(host, static_cast<int>(port), budget);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

}  // namespace detail

}  // namespace kestrune::sync
