#include "engine/qtransport/endpoint.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/qtransport/endpoint_internal.h"

namespace kestrune::qtransport {
namespace {

using namespace std::chrono_literals;

std::string Addr(const Endpoint& e) { return "127.0.0.1:" + std::to_string(e.Port()); }

// An endpoint whose served streams echo everything back until the peer's FIN.
struct EchoServer {
  std::shared_ptr<Endpoint> ep;
  std::jthread serving;

  explicit EchoServer(detail::Settings s = {}) {
    auto e = detail::ListenWith(0, std::move(s));
    if (!e) throw std::runtime_error(e.error().Text());
    ep = *e;
    serving = std::jthread([ep = ep] {
      (void)ep->Serve({}, [](std::unique_ptr<base::net::Conn> c) {
        std::vector<char> buf(65536);
        for (;;) {
          auto n = c->Read(buf);
          if (!n || !c->Write({buf.data(), *n})) break;
        }
        (void)c->Close();
      });
    });
  }
  ~EchoServer() { (void)ep->Close(); }
};

TEST(Endpoint, DialEchoes) {
  EchoServer srv;
  auto cli = Endpoint::Listen(0);
  ASSERT_TRUE(cli) << cli.error().Text();
  EXPECT_NE((*cli)->Port(), 0);
  EXPECT_NE(srv.ep->Port(), 0);
  auto [ctx, cancel] = base::Context::WithTimeout({}, 10s);
  auto c = (*cli)->Dial(ctx, Addr(*srv.ep));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("hello"));
  char buf[5];
  ASSERT_TRUE(base::net::ReadFull(**c, buf));
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace kestrune::qtransport
