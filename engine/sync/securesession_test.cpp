/*
 * Tests secured sessions against a real server on loopback, then against scripted connections that
 * record deadlines. The fixture holds a key pair for each side and handlers that write down what
 * reached them, so a test can compare the session's reply with what the server saw. Handlers go in
 * before the server starts, and teardown stops it before the shared record is destroyed. Where a
 * session object would hide a step, a test speaks the wire protocol by hand.
 */
#include "engine/sync/securesession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "engine/secure/secure.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/lines.h"
#include "engine/sync/testing/still_conn.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Keys;

// A peer server with keys (no replica: channels need none), and a client's keys.
class SecureSessionTest : public ::testing::Test {
 protected:
  // Only fills in the options. Starting is a separate call, so a test can install handlers first
  // or leave them out.
  void SetUp() override {
    srv_.Options.Library = "corvale";
    srv_.Options.Identity = {.NodeID = server_.id, .NodeName = "hub", .Invite = "", .KeyHolder = false, .Version = ""};
    srv_.Options.PrivSeed = server_.seed;
    srv_.Options.Pub = server_.pub;
    srv_.Options.Log = lines_.Log();
  }
  // Listening happens on the test's thread, so the port is known and a client can connect even
  // before the new thread reaches Serve.
  void Start() {
    ASSERT_TRUE(srv_->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  void TearDown() override {
    // Also runs after a test that has already shut the server down, so a second Shutdown must
    // succeed too.
    EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    // Assigning an empty thread joins the old one. This has to happen here: mu_ and seen_ are
    // declared after serve_, so they are destroyed before its own destructor would join.
    serve_ = {};
  }
  // Handlers that echo what they were given.
  void InstallHandlers() {
    srv_.Hooks.OnChanPut = [this](const std::string& node, const std::string& channel, const std::string& msgs) {
      // Handlers run off the test's thread, so the record is locked here and in Seen().
      std::lock_guard lock(mu_);
      seen_.push_back(node + "|" + channel + "|" + msgs);
      // One channel name is set aside for refusals; any other gets the same acknowledgement.
      if (channel == "closed") return ChanAnswer{.Text = "", .Refusal = "channel closed is not open"};
      return ChanAnswer{.Text = "[\"m1\"]", .Refusal = ""};
    };
    srv_.Hooks.OnChanWait = [this](const std::string& node, const std::string& channel, std::int64_t after,
                             std::int64_t wait_ms) {
      std::lock_guard lock(mu_);
      seen_.push_back(node + "|" + channel + "|" + std::to_string(after));
      // Answers at once with the wait it was given, so a test reads the server's limit from the
      // reply without sitting through it.
      return ChanAnswer{.Text = std::to_string(wait_ms), .Refusal = ""};
    };
  }
  // expect is the node id the server must prove; another id makes the opening fail.
  SecCfg clientCfg(const std::string& expect) const { return {client_.seed, client_.pub, expect}; }
  Identity clientID() const {
    return {.NodeID = client_.id, .NodeName = "desk", .Invite = "", .KeyHolder = false, .Version = ""};
  }
  base::Result<std::unique_ptr<SecureSession>> Open() {
    return OpenSecureSession("127.0.0.1", srv_->Port(), "corvale", clientID(), clientCfg(server_.id), 10s);
  }
  // A connection secured as the client, with the BitTorrent handshake on infohash sent and read.
  std::unique_ptr<base::net::Conn> SecuredRaw(std::string_view infohash) {
    // Stops short of the extension handshake, so the caller can send it, leave it out or break the
    // order.
    auto raw = base::net::DialTCP("127.0.0.1", srv_->Port(), 5s);
    EXPECT_TRUE(raw);
    if (!raw) return nullptr;
    (*raw)->SetDeadline(Clock::now() + 20s);
    auto sess = secure::Client(*raw, client_.seed, client_.pub, server_.id);
    EXPECT_TRUE(sess) << sess.error().Text();
    if (!sess) return nullptr;
    wire::Conn w(*sess->conn);
    EXPECT_TRUE(w.Handshake(infohash, "-TEST00-abcdefghijkl"));
    // The wire object above only borrowed the connection, so ownership can move to the caller.
    return std::move(sess->conn);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  Keys server_ = testing::FreshKeys();
  Keys client_ = testing::FreshKeys();
  testing::Lines lines_;
  testing::ServerParts srv_;
  std::jthread serve_;
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

// Follows one session through successful calls, out-of-range waits, a refusal and the loss of the
// server.
TEST_F(SecureSessionTest, ChannelRequestsReachTheHandlersAsTheProvenNode) {
  InstallHandlers();
  Start();
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Text();
  auto acked = (*s)->ChanPut("inbox", "[{\"x\":1}]", 5s);
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(*acked, "[\"m1\"]");
  auto waited = (*s)->ChanWait("inbox", 7, 60000ms);
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(*waited, "60000");
  // Neither request names a node, so the id in front is the one the secure wire proved.
  EXPECT_EQ(Seen(), (std::vector<std::string>{client_.id + "|inbox|[{\"x\":1}]", client_.id + "|inbox|7"}));

  // What the handler is given for each "wait" sent.
  struct Case {
    // The largest wait passed through is 60000. One more, or a negative one, becomes 25000 instead
    // of being cut to the limit, and a missing one becomes 0.
    bencode::Value wait;
    std::string got;
  } cases[] = {{60000, "60000"}, {60001, "25000"}, {-1, "25000"}, {bencode::Value(), "0"}, {250, "250"}};
  for (const auto& c : cases) {
    bencode::Dict req{{"t", kMsgChanWait}, {"channel", "inbox"}, {"after", 0}};
    // The key has to be missing, not empty, which ChanWait cannot produce; hence the request built
    // by hand.
    if (!c.wait.IsAbsent()) req["wait"] = c.wait;
    auto reply = (*s)->Do(req, kMsgChanWaitResult, 5s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(TextKey(*reply, "msgs"), c.got);
  }

  auto refused = (*s)->ChanPut("closed", "[]", 5s);
  ASSERT_FALSE(refused);
  // The kind tells a refusal from a transport failure; the text is the handler's own, with nothing
  // added.
  EXPECT_TRUE(refused.error().Is(kErrChanRefused));
  EXPECT_EQ(refused.error().Text(), "channel closed is not open");
  // The session goes on after a refusal.
  EXPECT_TRUE((*s)->ChanPut("inbox", "[]", 5s));

  // A transport failure is told apart from a refusal.
  ASSERT_TRUE(srv_->Shutdown(Clock::now() + 10s));
  // The server is gone, so the write or the read fails, and either error must come through without
  // the refusal kind.
  auto gone = (*s)->ChanPut("inbox", "[]", 5s);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(kErrChanRefused));
  // No waiting is needed: the line belongs to the start of the session, long past by now.
  EXPECT_NE(lines_.Wait("secure connection from 127.0.0.1:", 0ms), "");
}

// A server without handlers still answers, so the client gets a refusal at once instead of running
// into its time-out.
TEST_F(SecureSessionTest, WithoutHandlersBothRequestsAreRefused) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Text();
  auto put = (*s)->ChanPut("inbox", "[]", 5s);
  auto wait = (*s)->ChanWait("inbox", 0, 10ms);
  for (const auto* r : {&put, &wait}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(kErrChanRefused));
    EXPECT_EQ(r->error().Text(), "this node does not serve channels");
  }
}

// A connection without the secure wire proves no node, so channel requests are refused by message.
// The connection itself stays in use for other requests.
TEST_F(SecureSessionTest, APlainSessionIsRefusedAndStaysOpen) {
  InstallHandlers();
  Start();
  auto c = base::net::DialTCP("127.0.0.1", srv_->Port(), 5s);
  ASSERT_TRUE(c);
  (*c)->SetDeadline(Clock::now() + 20s);
  wire::Conn w(**c);
  ASSERT_TRUE(w.Handshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
  ASSERT_TRUE(w.ExtHandshake({{"lirso_sync", 1}}));
  // Skips messages of other types. A failed read comes back as a message without "err", so the
  // comparison fails instead of the loop running on.
  auto next = [&](MsgType type) {
    for (;;) {
      auto e = w.ReadExt();
      if (!e) return bencode::Dict{{"t", "closed: " + e.error().Text()}};
      if (TypeOf(e->Dict) == type) return e->Dict;
    }
  };
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgChanPut}, {"channel", "inbox"}, {"msgs", "[]"}}));
  EXPECT_EQ(TextKey(next(kMsgChanPutResult), "err"), "channels need the secure wire: this connection proved no node id");
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgChanWait}, {"channel", "inbox"}, {"wait", 10}}));
  EXPECT_EQ(TextKey(next(kMsgChanWaitResult), "err"), "channels need the secure wire: this connection proved no node id");
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgShape}}));
  // An answered shape request shows that the two refusals did not end the connection.
  EXPECT_EQ(TypeOf(next(kMsgShape)), kMsgShape);
  // The refusal comes before the handlers: they are installed, yet saw nothing.
  EXPECT_TRUE(Seen().empty());
}

TEST_F(SecureSessionTest, OpeningFailures) {
  Start();
  auto none = OpenSecureSession("127.0.0.1", srv_->Port(), "corvale", clientID(), std::nullopt, 10s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the secure wire needs this node's keys (LIRSO_WIRE_TLS=0, or a library with none)");
  // Missing keys are found before the dial, so the server has no connection to log.
  EXPECT_FALSE(lines_.Has("secure connection"));

  // The id of a fresh key pair is one this server cannot prove. The "secure: " prefix shows at
  // which stage the opening stopped.
  auto other =
      OpenSecureSession("127.0.0.1", srv_->Port(), "corvale", clientID(), clientCfg(testing::FreshKeys().id), 10s);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().starts_with("secure: ")) << other.error().Text();
}

// Four connections on the infohash that carries only channels: a regular session, the server's
// opening read by hand, a request sent too early, and a connection without the secure wire.
TEST_F(SecureSessionTest, ChannelsOnlySessions) {
  InstallHandlers();
  Start();
  const std::string chans = ChannelsInfohash(server_.id);
  {  // A peer opens one with the short hello; the server's hello is skipped by Do.
    auto s = openSecure("127.0.0.1", srv_->Port(), chans, true, clientID(), clientCfg(server_.id), 10s);
    ASSERT_TRUE(s) << s.error().Text();
    auto acked = (*s)->ChanPut("inbox", "[]", 5s);
    ASSERT_TRUE(acked) << acked.error().Text();
    EXPECT_EQ(*acked, "[\"m1\"]");
    auto waited = (*s)->ChanWait("inbox", 3, 60001ms);
    ASSERT_TRUE(waited) << waited.error().Text();
    // The client sends 60001 as it is; the server replaces it, as on a library session.
    EXPECT_EQ(*waited, "25000");
    // Waits for a reply that is not due. A time-out, not an end of stream, shows that the hello
    // was neither answered nor taken as a reason to close.
    auto hello = (*s)->Do({{"t", kMsgHello}, {"node", client_.id}}, kMsgChanPutResult, 300ms);
    ASSERT_FALSE(hello);
    EXPECT_TRUE(hello.error().Is(base::net::kTimeout)) << "a hello is not answered: " << hello.error().Text();
  }
  {  // The server's side of the opening.
    auto c = SecuredRaw(chans);
    ASSERT_TRUE(c);
    wire::Conn w(*c);
    auto ext = w.ReadExt();
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->ID, 0);
    // The client picks 4 as its id for the sync extension, so the server's hello must arrive under
    // 4.
    ASSERT_TRUE(w.ExtHandshake({{"lirso_sync", 4}}));
    auto hello = w.ReadExt();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ID, 4);
    EXPECT_EQ(TextKey(hello->Dict, "node"), server_.id);
    EXPECT_EQ(TextKey(hello->Dict, "name"), "hub");
    // Marks the hello of a channels-only connection.
    EXPECT_EQ(IntKey(hello->Dict, "chan"), 1);
    // Any other request ends it.
    ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgShape}}));
    // A shape request, answered on a library connection, ends this one without a reply.
    auto after = w.ReadExt();
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(base::net::kEOF)) << after.error().Text();
    // The log names the peer by the first ten characters of its id.
    EXPECT_NE(lines_.Wait(client_.id.substr(0, 10) + "… asked a channels-only connection for \"shape\": closed"), "");
  }
  {  // A request before the extension handshake is closed unanswered.
    auto c = SecuredRaw(chans);
    ASSERT_TRUE(c);
    wire::Conn w(*c);
    // Takes the server's handshake off the stream first, so the next read can only find a reply or
    // the end.
    ASSERT_TRUE(w.ReadExt());
    // The client has not named its extension id yet, so the server has no id to answer under.
    ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgChanPut}, {"channel", "inbox"}, {"msgs", "[]"}}));
    auto after = w.ReadExt();
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(base::net::kEOF)) << after.error().Text();
  }
  {  // Without the secure wire it is refused before any answer.
    auto c = base::net::DialTCP("127.0.0.1", srv_->Port(), 5s);
    ASSERT_TRUE(c);
    (*c)->SetDeadline(Clock::now() + 20s);
    wire::Conn w(**c);
    // Writing and reading are split because the write must succeed while the read has to fail.
    ASSERT_TRUE(w.WriteHandshake(chans, "-TEST00-abcdefghijkl"));
    auto hs = w.ReadHandshake();
    ASSERT_FALSE(hs);
    EXPECT_NE(lines_.Wait("channels-only connection from 127.0.0.1:"), "");
    EXPECT_NE(lines_.Wait("without the secure wire: refused"), "");
  }
  // The put and the wait of the first block. The requests of the later blocks must not have
  // reached a handler.
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(SecureSessionTest, CloseOnASilentPeerIsBounded) {
  // A peer that opens the session and then reads nothing more.
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln);
  // Declared before the thread that waits on it, so it outlives that thread.
  std::promise<void> done;
  std::atomic<bool> peerLeft{false};
  std::jthread peer([&, done_f = done.get_future()] {
    auto c = (*ln)->Accept();
    if (!c) return;
    (*c)->SetDeadline(Clock::now() + 20s);
    // The first byte is taken off the stream before secure::Server is called, which expects to
    // start after it.
    std::string first(1, '\0');
    if (!base::net::ReadFull(**c, first)) return;
    auto sess = secure::Server(*c, server_.seed, server_.pub);
    if (!sess) return;
    wire::Conn w(*sess->conn);
    if (!w.ReadHandshake() || !w.WriteHandshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl")) return;
    // Reading the client's hello completes the opening; from here the peer reads nothing.
    if (!w.ExtHandshake({{"lirso_sync", 2}}) || !w.ReadExt()) return;
    // Stays silent for up to 60 s. A Close that waited for the peer would return only after the
    // flag below is set.
    done_f.wait_for(60s);
    peerLeft = true;
  });
  auto s = OpenSecureSession("127.0.0.1", (*ln)->Port(), "corvale", clientID(), clientCfg(server_.id), 10s);
  ASSERT_TRUE(s) << s.error().Text();
  // Leaves the socket with a deadline that has run out, so Close is tested in the state where it
  // needs a new one.
  auto none = (*s)->Do({{"t", kMsgChanPut}, {"channel", "x"}, {"msgs", "[]"}}, kMsgChanPutResult, 200ms);
  EXPECT_FALSE(none);
  // The peer stays silent until told to go: Close must not wait for it.
  (*s)->Close();
  EXPECT_FALSE(peerLeft) << "Close waited for the silent peer";
  // Lets the thread finish now; its join at the end of the test would otherwise last out the 60 s.
  done.set_value();
}

TEST(SecureSessionDeadlines, AChanWaitGivesTheReplyItsWaitAndThirtySeconds) {
  // The peer's answer is there at once; what is read off the session is the
  // deadline the reply was given.
  std::string reply;
  {
    auto seen = std::make_shared<testing::StillConn::Seen>();
    testing::StillConn out("", seen);
    // The reply's bytes are made by the wire code itself. Id 7 differs from the session's 3, which
    // does not matter, as replies are matched by "t".
    ASSERT_TRUE(wire::Conn(out).WriteExt(7, {{"t", kMsgChanWaitResult}, {"msgs", "[1]"}}));
    reply = seen->written;
  }
  auto seen = std::make_shared<testing::StillConn::Seen>();
  SecureSession s(std::make_unique<testing::StillConn>(reply, seen), 3);
  const auto before = Clock::now();
  auto got = s.ChanWait("ask", 4, 5000ms);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "[1]");
  // The session reads on past the reply only once it fails: its deadline shows.
  auto more = s.ChanWait("ask", 5, 1500ms);
  // The prepared bytes are used up, so this call fails to read, and its deadline is the one left
  // on record.
  EXPECT_FALSE(more);
  std::lock_guard lock(seen->mu);
  // The deadline must be at least 31.5 s after a moment before the call.
  EXPECT_GE(seen->readDeadline, before + 1500ms + 30s);
  // It was set before the read failed, so it can lie at most 31.5 s after that moment. The two
  // bounds allow for a slow machine without a fixed tolerance.
  EXPECT_LE(seen->readDeadline, seen->readFailedAt + 1500ms + 30s);
  // The request names the wait in milliseconds.
  testing::StillConn sent(seen->written, std::make_shared<testing::StillConn::Seen>());
  wire::Conn w(sent);
  auto first = w.ReadExt();
  ASSERT_TRUE(first);
  // Requests go out under the id the session was built with.
  EXPECT_EQ(first->ID, 3);
  EXPECT_EQ(first->Dict, (bencode::Dict{{"t", kMsgChanWait}, {"channel", "ask"}, {"after", 4}, {"wait", 5000}}));
}

TEST(SecureSessionDeadlines, CloseGivesAPeerThatStopsReadingTwoSeconds) {
  auto seen = std::make_shared<testing::StillConn::Seen>();
  const auto before = Clock::now();
  {
    // The third argument makes the connection one whose peer has stopped reading, so the bye
    // cannot get through.
    SecureSession s(std::make_unique<testing::StillConn>("", seen, true), 3);
    s.Close();
  }
  std::lock_guard lock(seen->mu);
  // A time that was never set would mean that no write was tried, and the bounds below would prove
  // nothing.
  ASSERT_NE(seen->writeFailedAt, base::net::TimePoint{}) << "no bye was written";
  EXPECT_GE(seen->writeDeadline, before + 2s);
  // The deadline was set before the write failed, so two seconds after that moment is the latest
  // it can be.
  EXPECT_LE(seen->writeDeadline, seen->writeFailedAt + 2s);
  EXPECT_TRUE(seen->closed) << "the connection is closed once the bye fails";
}

}  // namespace
}  // namespace kestrune::sync
