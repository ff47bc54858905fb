#pragma once
// Facts of the machine and of this program, read through the system's own
// interfaces on each system.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// The machine's host name; a failure when the system gives none.
Result<std::string> HostName();

// Bytes this user may still write on the file system that holds path; -1
// when it cannot be read (path missing, say).
std::int64_t FreeDiskBytes(const std::string& path);

// The machine's physical memory in bytes; 0 when it cannot be read.
std::int64_t PhysicalMemoryBytes();

// The full path of this program's executable file; a failure when the
// system cannot say.
Result<std::string> ExecutablePath();

}  // namespace base
