#pragma once
// For tests: what this process holds, to show that a component closes what
// it opens and joins what it starts.

namespace zelt::testkit {

// The descriptors this process has open (/proc/self/fd), or on Windows its
// open handles (GetProcessHandleCount); -1 when they cannot be counted.
int OpenHandleCount();

// The threads of this process (/proc/self/task, or a Toolhelp snapshot on
// Windows); -1 when they cannot be counted.
int ThreadCount();

}  // namespace zelt::testkit
