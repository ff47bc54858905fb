/*
 * Exercises the descriptor loops under real signals and on a small file. The Interrupting tests
 * block a second thread in a read or write on a pipe, signal it until the handler has counted
 * enough arrivals, then let it finish and compare the bytes. The last test needs no threads and
 * follows offsets, ends of input and error codes.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

struct Pipe {
  // When pipe2 fails both ends stay -1, which the tests check through r before using either.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r.Reset(fds[0]);
      w.Reset(fds[1]);
    }
  }
  Fd r, w;
};

std::atomic<int> interrupts{0};
void Count(int) { ++interrupts; }

// A signal whose handler is installed without SA_RESTART, so that a blocked
// read or write returns EINTR when it arrives.
class Interrupting : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = Count;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }
  // Signals the thread until it has taken at least n of them.
  static void Interrupt(std::thread& t, int n) {
    // The counter runs on from one test to the next, so progress is measured from its present
    // value.
    const int before = interrupts.load();
    // Signals of one kind sent close together can merge into one, so arrivals are counted, not
    // sends.
    while (interrupts.load() < before + n) {
      ::pthread_kill(t.native_handle(), SIGUSR1);
      std::this_thread::yield();
    }
  }
  struct sigaction old_ {};
};

TEST_F(Interrupting, AReadGoesOnAfterASignal) {
  Pipe p;
  ASSERT_GE(p.r.get(), 0);
  char buf[16];
  // ReadSome gives -1 or a count, so a leftover -2 would mean that it never returned.
  ssize_t got = -2;
  int err = 0;
  std::thread reader([&] {
    got = ReadSome(p.r.get(), buf, sizeof buf);
    // errno belongs to the thread, so it is copied out before the main thread looks.
    err = errno;
  });
  // The pipe is still empty, so the signals arrive before there is anything to read.
  Interrupt(reader, 5);
  ASSERT_TRUE(WriteAll(p.w.get(), "after"));
  reader.join();
  ASSERT_EQ(got, 5) << std::strerror(err);
  EXPECT_EQ(std::string(buf, 5), "after");
}

// More than a pipe holds, written while the reader is slow and the writer
// is interrupted: every byte arrives, in order.
TEST_F(Interrupting, AWriteGoesOnAfterShortAndInterruptedWrites) {
  Pipe p;
  ASSERT_GE(p.r.get(), 0);
  std::string data(1 << 20, '\0');
  // Neighbouring bytes differ by 7, so a lost or repeated byte shifts the pattern and shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  bool wrote = false;
  std::thread writer([&] {
    wrote = WriteAll(p.w.get(), data);
    // got has room for one byte more than was sent; without this close ReadFull would wait for it
    // for ever.
    p.w.Close();
  });
  Interrupt(writer, 3);
  std::string got(data.size() + 1, '\0');
  const ssize_t n = ReadFull(p.r.get(), got.data(), got.size());
  writer.join();
  EXPECT_TRUE(wrote);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(got == data);
}

TEST(FdLoops, OffsetsEndsAndFailures) {
  zelt::testkit::TempDir tmp("fd");
  Fd f(::open(tmp.Join("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(f.get(), 0);
  ASSERT_TRUE(WriteAll(f.get(), "0123456789"));
  ASSERT_TRUE(PwriteAll(f.get(), "abc", 4));
  char buf[16];
  // The file now holds 0123abc789, so 8 of its 10 bytes lie from offset 2 on.
  ASSERT_EQ(PreadSome(f.get(), buf, sizeof buf, 2), 8);
  EXPECT_EQ(std::string(buf, 8), "23abc789");
  EXPECT_EQ(PreadSome(f.get(), buf, sizeof buf, 10), 0) << "the end of the file";
  // The position was left away from the start by the calls above, and ReadFull reads from it.
  ASSERT_EQ(::lseek(f.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(ReadFull(f.get(), buf, 4), 4);
  EXPECT_EQ(ReadFull(f.get(), buf, sizeof buf), 6) << "to the end";

  Fd ro(::open(tmp.Join("f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(WriteAll(ro.get(), "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(PwriteAll(ro.get(), "x", 0));
  EXPECT_EQ(ReadSome(-1, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  // The loop never runs for empty data, so even a read-only descriptor gives success.
  EXPECT_TRUE(WriteAll(ro.get(), "")) << "nothing to write is no failure";
}

}  // namespace
}  // namespace base
