#pragma once
// Tests only: the join's fixed UDP port is one per machine, so the tests that
// take it, or look at who holds it, hold this lock while they run; test
// programs run side by side.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrune::invite::testing {

class JoinPortLock {
 public:
  JoinPortLock() : fd_(::open("/tmp/zelt-join-udp-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~JoinPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  JoinPortLock(const JoinPortLock&) = delete;
  JoinPortLock& operator=(const JoinPortLock&) = delete;

 private:
  int fd_;
};

}  // namespace kestrune::invite::testing
