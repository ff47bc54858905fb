/*
 * Exercises the channel HTTP routes of a live node and the parsing of a wait's timeout text. The
 * fixture registers two peers, builds a channel hub over the node's repo and serves the API with
 * it, so a test can change state through the hub and read it over HTTP, or the reverse. One test
 * wraps the same route handler in a second server that counts running requests, to see a wait end
 * when its client disconnects. The last test serves no hub at all and expects the same refusal on
 * each path it tries.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "engine/channel/channel.h"
#include "engine/keys/keys.h"
#include "engine/repo/peers.h"
#include "engine/ui/testing/live_api.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "tests/support/raw_conn.h"

namespace kestrune::ui {
namespace detail {
// Declared by hand so the table test below can call it directly. The parameter list must stay in
// step with the definition, or the test no longer links.
std::chrono::milliseconds channelWaitTimeout(const std::string& text);
}
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each id is 8 + 56 = 64 characters. The two agree in their first seven and differ in the eighth,
// so a prefix has to be that long to tell them apart.
const std::string kBee = "abcdef01" + std::string(56, '1');
const std::string kWasp = "abcdef02" + std::string(56, '2');

class ChannelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers go in before any request, because the tests address them by name and expect full
    // ids back. Spelling out the first pair fixes the element type for the bare braces after it.
    for (auto [id, name] : {std::pair{kBee, "bee"}, {kWasp, "wasp"}}) {
      ASSERT_TRUE(api.Repo().Peers().RememberPeer(repo::PeerInfo{.NodeID = id, .Host = "127.0.0.1", .Port = 9, .Name = name}));
    }
    hub = channel::Hub::New(api.Repo());
    // The server shares ownership of the hub, so what a test does through `hub` is visible to the
    // routes.
    api.Serve({.Channels = hub});
  }
  json Post(const std::string& path, const json& body) { return testing::LiveApi::JSON(api.Post(path, body.dump())); }
  json Get(const std::string& path) { return testing::LiveApi::JSON(api.Get(path)); }

  testing::LiveApi api;
  std::shared_ptr<channel::Hub> hub;
};

TEST_F(ChannelRoutes, OpenListAndClose) {
  // "from" is given as one comma-separated string with a blank entry in the middle, "collect_from"
  // as a list with padded text. Both come back as lists of full ids, trimmed, with the blank entry
  // gone.
  json opened = Post("/api/channel/open", {{"channel", "ask"}, {"from", "bee, ,wasp"}, {"collect_from", {" bee "}}});
  EXPECT_EQ(opened, (json{{"ok", true}, {"channel", "ask"}, {"opened", {{"from", {kBee, kWasp}}, {"collect_from", {kBee}}}}}));
  // An empty list of senders is refused; it does not mean "any", which has to be said outright.
  EXPECT_EQ(Post("/api/channel/open", {{"channel", "ask"}, {"from", json::array()}})["error"],
            "say who may send here: node ids or names, or 'any'");
  EXPECT_EQ(Post("/api/channel/open", {{"channel", "two"}, {"from", "any"}})["opened"], (json{{"from", {"any"}}}));

  // Queues one message for bee, so the listing must count 1 under bee's id and leave out wasp,
  // which has nothing waiting.
  ASSERT_TRUE(hub->Send("ask", "bee", json(1), "", "", "", {}));
  json listed = Get("/api/channels");
  const std::string me = api.Repo().Config().NodeID;
  EXPECT_EQ(listed["node"], me);
  EXPECT_EQ(listed["name"], "box");
  EXPECT_EQ(listed["channels"]["ask"]["queued"], (json{{kBee, 1}}));
  // Inbox and outbox names carry only the first 12 characters of the node id.
  EXPECT_EQ(listed["channels"]["ask"]["inbox"], "channel.ask.in_" + me.substr(0, 12));
  EXPECT_EQ(listed["channels"]["ask"]["outbox"], "channel.ask.out_" + me.substr(0, 12));
  EXPECT_TRUE(listed["channels"]["two"]["collect_from"].is_null());
  EXPECT_EQ(listed["channels"]["two"]["queued"], json::object());

  EXPECT_EQ(Post("/api/channel/close", {{"channel", "two"}}), (json{{"ok", true}}));
  // Closing a channel that was not opened succeeds too, so a client can repeat a close.
  EXPECT_EQ(Post("/api/channel/close", {{"channel", "never"}}), (json{{"ok", true}}));
  EXPECT_FALSE(Get("/api/channels")["channels"].contains("two"));
}

TEST_F(ChannelRoutes, SendAndFetchTheFile) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  // A page with a script in it, so that the headers checked below matter: shown inline by a
  // browser, it would run.
  const std::string bytes = "<html><script>alert(1)</script></html>";
  json sent = Post("/api/channel/send",
                   {{"channel", "ask"}, {"to", "bee"}, {"body", {{"q", 1}}},
                    {"attachments", {{{"name", "page.html"}, {"data", util::Base64Encode(bytes)}}}}});
  ASSERT_TRUE(sent.contains("id")) << sent.dump();
  EXPECT_EQ(sent["seq"], 1);
  EXPECT_EQ(sent["status"], "queued");
  EXPECT_EQ(sent["to"], kBee);
  const std::string sum = util::ToHex(keys::Sha256({bytes}));
  // The request named no type, yet the reply says text/html. Size and sha256 are those of the
  // decoded bytes, not of the base64 text.
  EXPECT_EQ(sent["attachments"], (json::array({{{"name", "page.html"}, {"type", "text/html"}, {"size", bytes.size()},
                                                 {"sha256", sum}}})));

  // Sending again with the id already given returns the first sequence number, 1, although the
  // body now differs, so a client may retry without queueing a second message.
  json again = Post("/api/channel/send", {{"channel", "ask"}, {"to", "bee"}, {"id", sent["id"]}, {"body", 2}});
  EXPECT_EQ(again["seq"], 1);
  EXPECT_EQ(again["status"], "queued");
  // Indexing a missing key yields null, so this accepts a reply with no "attachments" as well as
  // one where it is null.
  EXPECT_EQ(Post("/api/channel/send", {{"channel", "ask"}, {"to", "bee"}})["attachments"], json());

  // These braces build the object {"name": "x"}, not a list holding it, and that is what gets
  // refused.
  std::string err = Post("/api/channel/send", {{"channel", "ask"}, {"to", "bee"}, {"attachments", {{"name", "x"}}}})["error"];
  EXPECT_TRUE(err.starts_with("attachments: a list of {name, type, data}, data in base64: ")) << err;
  err = testing::LiveApi::JSON(api.Post("/api/channel/send", "{nope"))["error"];
  EXPECT_TRUE(err.starts_with("the message is not JSON, or is larger than a message may be: invalid JSON body")) << err;

  // Stored without an extension of its own, served as a download only.
  auto file = api.Get("/api/channel/file?sha256=" + sum);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, bytes);
  EXPECT_EQ(file.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment");
  // One hash a character short, one of the right length (3 + 61 = 64) that climbs out of a
  // directory, and one well formed but not stored. All three get the same answer.
  for (const std::string& bad : {sum.substr(0, 63), std::string("../") + sum.substr(3), std::string(64, 'd')}) {
    auto r = api.Get("/api/channel/file?sha256=" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(testing::LiveApi::JSON(r)["error"], "this node holds no attachment with that sha256");
  }
}

TEST_F(ChannelRoutes, WaitAndUnknownCalls) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  channel::Message m{.ID = "m1", .Channel = "ask", .From = kBee, .To = api.Repo().Config().NodeID, .Seq = 1};
  // Stores the message as if it had arrived from bee, which gives the waits below something to
  // return at once.
  ASSERT_TRUE(hub->Accept(kBee, "ask", {m}));
  // A negative "after" asks for the present end: the cursor is 1 but the stored message is not
  // returned. A timeout of 0 keeps the request from blocking.
  EXPECT_EQ(Get("/api/channel/wait?channel=ask&after=-1&timeout=0"), (json{{"cursor", 1}, {"messages", json::array()}}));
  json got = Get("/api/channel/wait?channel=ask&after=0&timeout=0");
  EXPECT_EQ(got["cursor"], 1);
  EXPECT_EQ(got["messages"][0]["_id"], "m1");
  EXPECT_EQ(got["messages"][0]["rseq"], 1);
  EXPECT_EQ(Get("/api/channel/wait?channel=ask&after=abc&timeout=0")["cursor"], 1);  // after 0
  // Twenty digits do not fit in 64 bits, so the cursor is held at the largest value instead of
  // wrapping or falling back to 0.
  EXPECT_EQ(Get("/api/channel/wait?channel=ask&after=99999999999999999999&timeout=0")["cursor"],
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Get("/api/channel/wait?channel=nope&after=3&timeout=0")["error"], "channel \"nope\" is not open on this node");

  // Real paths with the wrong method and paths that do not exist are answered alike, with 404 and
  // one message.
  struct {
    const char* method;
    const char* path;
  } unknown[] = {{"GET", "/api/channel"}, {"GET", "/api/channel/open"}, {"POST", "/api/channels"},
                 {"POST", "/api/channel/wait"}, {"GET", "/api/channel/other"}};
  for (const auto& u : unknown) {
    auto r = api.Send(u.method, u.path, u.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 404) << u.path;
    EXPECT_EQ(testing::LiveApi::JSON(r), (json{{"error", "no such channel call"}})) << u.path;
  }
}

TEST_F(ChannelRoutes, AClientThatGoesAwayEndsItsWait) {
  ASSERT_TRUE(hub->Open("ask", {"any"}, {}));
  // The routes behind a server that counts the requests still being answered.
  std::mutex mu;
  std::condition_variable cv;
  int answering = 0;
  const auto count = [&](int by) {
    std::lock_guard lock(mu);
    answering += by;
    cv.notify_all();
  };
  // Waits for an exact count. The predicate is checked under the lock, so a change made before the
  // wait began is not missed.
  const auto reaches = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return answering == n; });
  };
  // Port 0 lets the system pick a free port, read back through Port(). The handler refers to the
  // counter, mutex and condition variable, which are declared earlier and so outlive the server.
  base::http::Server counted(api.UI().ListenOptions("127.0.0.1", 0),
                             [&, routes = api.UI().Handler()](base::http::Exchange& ex) {
                               count(1);
                               routes(ex);
                               count(-1);
                             });
  ASSERT_TRUE(counted.Start());
  {
    // The client lives only in this block; leaving it closes the connection. The count must reach
    // 1 first, or the disconnect could come before the wait has begun.
    zelt::testkit::RawConn client(counted.Port());
    ASSERT_TRUE(client.Send(fmt::format("GET /api/channel/wait?channel=ask&after=0&timeout=5m HTTP/1.1\r\n"
                                        "Host: 127.0.0.1:{}\r\n\r\n",
                                        counted.Port())));
    ASSERT_TRUE(reaches(1));
  }
  // The helper gives up after 60 seconds, well short of the five minutes asked for, so success
  // means the wait was cut short and did not simply run out.
  EXPECT_TRUE(reaches(0)) << "the five-minute wait ended when its client went away";
  counted.Stop();
}

// A bare whole number counts seconds, and a number with units is read as a duration. Text that is
// empty, negative, fractional without a unit or unreadable gives the 25-second default. So does
// "600": a value that is too long is replaced by the default, not cut down to the 300 that is
// still accepted.
TEST(ChannelWaitTimeout, Parse) {
  struct {
    const char* text;
    std::chrono::milliseconds want;
  } cases[] = {{"", 25s}, {"600", 25s}, {"2m", 120s}, {"1.5", 25s}, {"-1", 25s}, {"300", 300s},
               {"0", 0ms}, {"1500ms", 1500ms}, {"1m30s", 90s}, {"-2s", 25s}, {"soon", 25s}};
  for (const auto& c : cases) EXPECT_EQ(detail::channelWaitTimeout(c.text), c.want) << c.text;
}

// No hub is served here. Even GET /api/channel and a PUT, which match no route, get the
// explanation with status 200, so the missing hub is noticed before the method and path are
// judged.
TEST(ChannelRoutesOff, EveryPathNamesTheMissingWire) {
  testing::LiveApi api;
  for (auto [method, path] : {std::pair{"GET", "/api/channels"}, {"POST", "/api/channel/send"},
                              {"GET", "/api/channel"}, {"PUT", "/api/channel/wait"}}) {
    auto r = api.Send(method, path, "");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(testing::LiveApi::JSON(r)["error"],
              "this node has no channels: they need the secure wire, and this library has no keys (or "
              "LIRSO_WIRE_TLS=0)")
        << path;
  }
}

}  // namespace
}  // namespace kestrune::ui
