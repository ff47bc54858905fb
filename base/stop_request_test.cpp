// Stop requests reach a program on both systems as a user or the system
// sends them; the program is this test program itself, started as a child.
#include "base/stop_request.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Its mere presence in the environment, whatever the value, makes this program play the child.
constexpr const char* kStopRole = "ZELT_STOP_TEST_ROLE";

// Stops in order at the first request: says so on the notifier's task, then
// finishes once the wait in the main task returns.
[[noreturn]] void PlayStopRole() {
#ifdef _WIN32
  // Text mode would write \r\n for each newline and break the exact comparison of the child's
  // output.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  {
    StopRequests stop([] {
      std::fputs("stopping\n", stdout);
      std::fflush(stdout);
    });
    // Written once the constructor has put the listener in place, so a parent that waits for this
    // line cannot signal too early.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    stop.Wait();
  }
  // Leaving the scope above joined the notifier, so "stopping" comes before this line even if Wait
  // returned first.
  std::fputs("stopped\n", stdout);
  std::fflush(stdout);
  // Skips static destructors and the flushing of streams, which is why each line is flushed by
  // hand.
  std::_Exit(0);
}

// The initializer runs before main, so a child never gets as far as running tests; without the
// variable it just yields false.
[[maybe_unused]] const bool kStopChild = [] {
  if (std::getenv(kStopRole) != nullptr) PlayStopRole();
  return false;
}();

TEST(StopRequestsTest, InterruptAndTerminationStopTheProgramInOrder) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    zelt::testkit::ChildProcess child(zelt::testkit::ThisProgram(), {}, {{kStopRole, "1"}});
    ASSERT_TRUE(child.WaitForOutput("ready\n", 60s)) << child.Err();
    child.Signal(sig);
    EXPECT_EQ(child.Wait(60s), 0) << child.Err();
    EXPECT_EQ(child.Out(), "ready\nstopping\nstopped\n");
  }
}

// The destructor sets closed but not requested, so the notifier wakes and returns without calling
// on_stop.
TEST(StopRequestsTest, AnOwnerMayEndWithoutARequest) {
  std::atomic<int> calls{0};
  { StopRequests quiet([&] { ++calls; }); }
  EXPECT_EQ(calls.load(), 0);
}

#ifdef _WIN32
HWND OwnStopWindow() {
  struct Found {
    HWND window = nullptr;
  } found;
  EnumWindows(
      [](HWND w, LPARAM arg) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        // Another running copy of this program could have a window of the same class, so the
        // process id must match too. TRUE goes on to the next window.
        if (pid != GetCurrentProcessId() || std::wstring_view(name) != L"ZeltStopRequests") return TRUE;
        reinterpret_cast<Found*>(arg)->window = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

TEST(StopRequestsTest, TheSessionsEndWaitsForTheOwnersStop) {
  std::atomic<bool> asked{false}, ended{false};
  auto stop = std::make_unique<StopRequests>([&] { asked = true; });
  const HWND window = OwnStopWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "the session may end";
  EXPECT_FALSE(asked.load()) << "asking is not ending";
  // SendMessageW returns only when the window procedure does, and that waits for the owner's stop.
  // Sent from this thread, it would hold up the reset below that releases it.
  std::thread session([&] {
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    ended = true;
  });
  ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return asked.load(); }, 30s));
  EXPECT_FALSE(ended.load()) << "the session ended before the program's stop";
  stop.reset();
  session.join();
  EXPECT_TRUE(ended.load());
}
#endif

}  // namespace
}  // namespace base
