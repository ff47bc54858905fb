#include "tests/support/process_counts.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zelt::testkit {
namespace {

using namespace std::chrono_literals;

// Each count goes up by one for what is taken and back down once it is
// given back (a joined thread may linger a moment in the system's list).
TEST(ProcessCounts, FollowWhatIsTakenAndGivenBack) {
  TempDir dir{"counts"};
  const struct {
    const char* what;
    int (*count)();
    std::function<std::function<void()>()> take;  // gives what gives it back
  } cases[] = {
      {"an open file", OpenHandleCount,
       [&] {
         const int fd = base::OpenFd(dir.Join("held"), O_WRONLY | O_CREAT);
         EXPECT_GE(fd, 0);
         return std::function<void()>([fd] { ::close(fd); });
       }},
      {"a running thread", ThreadCount,
       [] {
         auto go = std::make_shared<std::latch>(1);
         auto started = std::make_shared<std::latch>(1);
         auto t = std::make_shared<std::jthread>([go, started] {
           started->count_down();
           go->wait();
         });
         started->wait();
         return std::function<void()>([go, t] {
           go->count_down();
           t->join();
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.count();
    ASSERT_GT(before, 0);
    auto give_back = c.take();
    EXPECT_EQ(c.count(), before + 1);
    give_back();
    EXPECT_TRUE(WaitUntil([&] { return c.count() == before; }, 10s)) << c.count() << " vs " << before;
  }
}

}  // namespace
}  // namespace zelt::testkit
