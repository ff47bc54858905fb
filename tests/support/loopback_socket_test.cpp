#include "tests/support/loopback_socket.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zelt::testkit {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackSocket, DialsFromAndListensOnOneLoopbackAddress) {
  std::uint16_t port = 0;
  const int ln = ListenOn("127.0.0.1", 0, port);
  ASSERT_GE(ln, 0);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(AcceptNow(ln)) << "nothing has dialled yet";
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    const int c = DialLoopbackFrom(from, port);
    EXPECT_GE(c, 0) << from;
    EXPECT_TRUE(Readable(ln, 10s)) << from;
    EXPECT_TRUE(AcceptNow(ln)) << from;
    if (c >= 0) CloseSocket(c);
  }
  EXPECT_EQ(DialLoopbackFrom("not an address", port), -1);
  CloseSocket(ln);

  // Bound to 127.0.0.2 alone: 127.0.0.1 at that port refuses.
  std::uint16_t other = 0;
  const int ln2 = ListenOn("127.0.0.2", 0, other);
  ASSERT_GE(ln2, 0);
  EXPECT_EQ(DialLoopback(other), -1);
  const int c = DialLoopbackFrom("127.0.0.1", other);
  EXPECT_EQ(c, -1);
  CloseSocket(ln2);
}

}  // namespace
}  // namespace zelt::testkit
