#pragma once
// For tests: a uevent sent to the kernel's group as the kernel would send it,
// so that listeners in this network namespace hear it.

#include <string_view>

namespace zelt::testkit {

// False when this process may not send one (it needs CAP_NET_ADMIN).
bool AnnounceUevent(std::string_view message);

}  // namespace zelt::testkit
