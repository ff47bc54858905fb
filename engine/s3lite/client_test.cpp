/*
 * Tests the client over HTTP on the loopback address. Most tests use FakeStore, a server in the
 * same process that plays scripted replies and records the requests, together with a manual clock,
 * so that retry pauses cost no real time but can still be measured. Many of them count the
 * recorded requests, because an extra or a lacking attempt shows only there. The S3rver fixture at
 * the end runs the main operations against a separate store process that keeps real objects.
 */
#include "engine/s3lite/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/manual_clock.h"
#include "engine/s3lite/sigv4.h"
#include "engine/s3lite/testing/s3rver.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::s3lite {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ClosedPort;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;

// No test may fall through to the real instance-metadata address.
const ScopedEnv kNoMetadata("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");

// A clock whose pauses pass at once, each moving the time by its length.
std::shared_ptr<base::ManualClock> QuickClock() {
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);
  return clock;
}

// The lambda owns a copy of the credentials, so the source stays valid after the argument is gone.
CredentialSource Fixed(Credentials c) {
  return [c](const base::Context&) -> base::Result<Credentials> { return c; };
}

const Credentials kCreds{.AccessKey = "AKTEST", .SecretKey = "test-secret-value"};

// Counts resets as well as keeping the data, so a test can tell a writer that was cleared from one
// that was never written to.
class StringSink : public BodyWriter {
 public:
  base::Result<void> Write(std::string_view bytes) override {
    data.append(bytes);
    return base::Ok();
  }
  base::Result<void> Reset() override {
    data.clear();
    ++resets;
    return base::Ok();
  }
  std::string data;
  int resets = 0;
};

TEST(ParseURI, Cases) {
  // A case with a non-empty err expects failure with exactly that text; its bucket and prefix are
  // then ignored.
  struct Case {
    std::string uri, bucket, prefix, err;
  } cases[] = {
      {"s3://bucket", "bucket", "", ""},
      {"s3://bucket/", "bucket", "", ""},
      {"s3://bucket//a/b/", "bucket", "a/b", ""},
      {"s3://b/x/y", "b", "x/y", ""},
      {"s3:///prefix", "", "", "no bucket in \"s3:///prefix\""},
      {"S3://bucket/p", "", "", "not an s3:// URI: \"S3://bucket/p\""},
      {"s3:/", "", "", "not an s3:// URI: \"s3:/\""},
      {"https://bucket/p", "", "", "not an s3:// URI: \"https://bucket/p\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = ParseURI(c.uri);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->bucket, c.bucket);
    EXPECT_EQ(got->prefix, c.prefix);
  }
}

TEST(Client, Addresses) {
  // Both variables are removed first, or a region set on the developer's machine would change the
  // cases that give none.
  ScopedEnv no_region("AWS_REGION", std::nullopt);
  ScopedEnv no_default_region("AWS_DEFAULT_REGION", std::nullopt);
  struct Case {
    std::string endpoint, region;
    bool path_style;
    std::string want_region, want_url;
  } cases[] = {
      {"", "eu-west-1", false, "eu-west-1", "https://bkt.s3.eu-west-1.amazonaws.com/dir/a%20b%2Bc/d"},
      {"", "eu-west-1", true, "eu-west-1", "https://s3.eu-west-1.amazonaws.com/bkt/dir/a%20b%2Bc/d"},
      {"", "", false, "us-east-1", "https://bkt.s3.us-east-1.amazonaws.com/dir/a%20b%2Bc/d"},
      {"http://127.0.0.1:9000//", "", false, "us-east-1", "http://127.0.0.1:9000/bkt/dir/a%20b%2Bc/d"},
  };
  // The key has a space and a plus sign, which must be escaped, and two slashes, which must not.
  // The last case also shows that a given endpoint forces path style although path_style is false,
  // and that both its trailing slashes go.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_url);
    auto client = Client::New("bkt", c.endpoint, c.region, c.path_style, Fixed(kCreds));
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ(client->Region(), c.want_region);
    EXPECT_EQ(client->ObjectURL("dir/a b+c/d"), c.want_url);
  }
  {
    // With only the default variable set it is used; once AWS_REGION is set as well, that one
    // wins. Both are restored at the end of the block.
    ScopedEnv default_region("AWS_DEFAULT_REGION", "ap-south-1");
    EXPECT_EQ(Client::New("bkt")->Region(), "ap-south-1");
    ScopedEnv region("AWS_REGION", "eu-north-1");
    EXPECT_EQ(Client::New("bkt")->Region(), "eu-north-1");
  }

  auto opened = Open("s3://bkt//tier/", "http://h:1");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->client.Bucket(), "bkt");
  EXPECT_EQ(opened->prefix, "tier");
}

TEST(Client, RefusesNamesThatWouldChangeTheAddress) {
  EXPECT_EQ(Client::New("").error().Text(), "s3lite: empty bucket");
  // Each name holds a character that would end or split the host part of a URL, or is not allowed
  // in one: '#', '/', '@', '?', a space and ':'.
  for (std::string bad : {"evil.com#", "a/b", "x@evil.com", "b?x=1", "a b", "b:80"}) {
    auto c = Client::New(bad, "", "us-east-1", false, Fixed(kCreds));
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Text(), "s3lite: invalid bucket name " + base::Quote(bad));
  }
  EXPECT_EQ(Client::New("b", "", "us-east-1/x").error().Text(), "s3lite: invalid region \"us-east-1/x\"");
  // Open takes its bucket from the URI, and the same check in New has to catch it there.
  EXPECT_EQ(Open("s3://evil.com#/p").error().Text(), "s3lite: invalid bucket name \"evil.com#\"");
}

// A scripted store: each request takes the next reply of the script, the last
// one repeating; every request is recorded.
class FakeStore {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    base::http::Headers headers{};
  };

  FakeStore() {
    server_ = std::make_unique<base::http::Server>(base::http::Options{}, [this](base::http::Exchange& ex) {
      // Requests arrive on the server's side while the test thread calls Script, Handle or Seen,
      // so the shared members are used under the lock.
      std::unique_lock lock(mu_);
      seen_.push_back(ex.Req());
      // A handler, once set, takes the place of the script for good. It runs with the lock held,
      // so it must not call back into Script, Handle or Seen.
      Reply r = handler_ ? handler_(ex.Req()) : script_.front();
      // The last reply is never removed, which makes it repeat and keeps front() valid. Script
      // therefore needs at least one reply.
      if (!handler_ && script_.size() > 1) script_.pop_front();
      lock.unlock();
      ex.Reply(base::http::Response{r.status, std::move(r.headers), std::move(r.body)});
    });
    auto started = server_->Start();
    EXPECT_TRUE(started) << started.error().Text();
  }

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    // Replaces what is left of an earlier script, so each part of a test starts from its own first
    // reply.
    script_.assign(replies.begin(), replies.end());
  }
  void Handle(std::function<Reply(const base::http::Request&)> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<base::http::Request> Seen() {
    std::lock_guard lock(mu_);
    // Returns a copy, which later requests don't change. The record is never cleared: counts run
    // on through the whole test.
    return seen_;
  }

  // A client of this store whose pauses between attempts pass on clock (null:
  // the store's, on which they pass at once).
  Client NewClient(Credentials creds = kCreds, std::shared_ptr<base::Clock> clock = nullptr) const {
    // The parameter hides the member of the same name, hence this->clock.
    return *Client::New("bkt", "http://" + server_->Addr(), "us-east-1", false, Fixed(creds),
                        clock ? std::move(clock) : this->clock);
  }

  const std::shared_ptr<base::ManualClock> clock = QuickClock();  // the clients' unless told otherwise

 private:
  std::mutex mu_;
  // Without a script each request is answered with an empty 200.
  std::deque<Reply> script_{Reply{}};
  std::function<Reply(const base::http::Request&)> handler_;
  std::vector<base::http::Request> seen_;
  // Declared last and so destroyed first, while the mutex and the containers that its handler uses
  // still exist.
  std::unique_ptr<base::http::Server> server_;
};

// The smallest error document a code can be read from. The tests expect that code, not the
// message, in the error text.
std::string XmlError(std::string_view code) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>m</Message></Error>",
                     code);
}

TEST(Client, PutSendsASignedRequestWithTheKeyEscaped) {
  FakeStore store;
  // A session token is given so that its header is sent and signed too.
  auto client = store.NewClient({.AccessKey = "AKTEST", .SecretKey = "s", .SessionToken = "session-value"});
  ASSERT_TRUE(client.Put({}, "dir/a b+c", "hello", "text/plain"));
  const auto seen = store.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/bkt/dir/a%20b%2Bc");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  // Put hashes the bytes it sends, so the header must equal a hash computed here from the same
  // text.
  EXPECT_EQ(r.Header("X-Amz-Content-Sha256"), Sha256Hex("hello"));
  EXPECT_EQ(r.Header("X-Amz-Security-Token"), "session-value");
  const std::string auth = r.Header("Authorization").value_or("");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKTEST/")) << auth;
  // The signed headers are listed in alphabetical order and include Content-Type and the token
  // only because this request has them.
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request, SignedHeaders=content-length;content-type;host;"
                      "x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
            std::string::npos)
      << auth;
}

TEST(Client, KeysThatWouldAddressAnotherObjectAreRefused) {
  FakeStore store;
  auto client = store.NewClient();
  StringSink sink;
  // Two dots in the middle, one dot in front, nothing but dots, and one dot at the end: every
  // place a dot segment can take.
  for (std::string key : {"a/../b", "./x", "..", "a/."}) {
    SCOPED_TRACE(key);
    auto put = client.Put({}, key, "x");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), "s3lite: key " + base::Quote(key) + " has a . or .. segment");
    EXPECT_FALSE(client.Get({}, key, sink));
    EXPECT_FALSE(client.Delete({}, key));
  }
  EXPECT_EQ(client.Head({}, "").error().Text(), "s3lite: empty key");
  // The refusal has to come before anything is sent, not from the store.
  EXPECT_TRUE(store.Seen().empty());
}

TEST(Client, RetriesThrottlingAndServerErrors) {
  FakeStore store;
  auto client = store.NewClient();
  // Three replies that are retried and then a success, which is the most that four attempts can
  // get through.
  store.Script({{503, XmlError("SlowDown")}, {500, ""}, {429, ""}, {200, ""}});
  const base::Time start = store.clock->Now();
  ASSERT_TRUE(client.Put({}, "k", "v"));
  auto seen = store.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // Each attempt is signed afresh and carries the whole body.
  for (const auto& r : seen) EXPECT_EQ(r.body, "v");
  // The pauses grow: half a second, two seconds, four and a half.
  EXPECT_EQ(store.clock->Now() - start, 7s);

  // A single 503 repeats for all four attempts, so the call fails with the last refusal.
  store.Script({{503, XmlError("SlowDown")}});
  auto put = client.Put({}, "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "s3 PUT k: HTTP 503 SlowDown");
  EXPECT_EQ(RefusalStatus(put.error()), 503);
  // Four requests from the first Put and four from this one. The clock likewise shows two times 7
  // s.
  EXPECT_EQ(store.Seen().size(), 8u);
  EXPECT_EQ(store.clock->Now() - start, 14s);
}

TEST(Client, RefusalsBelow500AreNotRetried) {
  FakeStore store;
  auto client = store.NewClient();
  StringSink sink;
  // Longer than the 200 bytes of body that an error text shows, but short enough to be held back
  // from the writer.
  const std::string long_body(300, 'x');
  // The cases cover where the detail comes from: the code if there is one, else the trimmed body,
  // else its first 200 bytes. With an empty body the text ends in the space after the status.
  struct Case {
    FakeStore::Reply reply;
    std::string want;
  } cases[] = {
      {{403, XmlError("AccessDenied")}, "s3 GET k: HTTP 403 AccessDenied"},
      {{403, "  plain words\n"}, "s3 GET k: HTTP 403 plain words"},
      {{400, long_body}, "s3 GET k: HTTP 400 " + long_body.substr(0, 200)},
      {{404, ""}, "s3 GET k: HTTP 404 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto before = store.Seen().size();
    // The second reply would turn a wrong retry into a success, so the failure and the count below
    // both prove that there was none.
    store.Script({c.reply, {200, "never"}});
    auto got = client.Get({}, "k", sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(RefusalStatus(got.error()), c.reply.status);
    EXPECT_EQ(store.Seen().size(), before + 1);
    EXPECT_EQ(sink.data, "");
  }
}

TEST(Client, RefusalTextsHideTheSecrets) {
  FakeStore store;
  auto client = store.NewClient({.AccessKey = "AKTEST", .SecretKey = "test-secret-value", .SessionToken = "tok-value-123"});
  // Holds both secrets whole, and at its end the first seven characters of the token, as if the
  // body had been cut off there. Seven is above the minimum of six, so that piece is masked too.
  store.Script({{400, "we got test-secret-value and tok-value-123 from you; also tok-val"}});
  StringSink sink;
  auto got = client.Get({}, "k", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "s3 GET k: HTTP 400 we got [redacted] and [redacted] from you; also [redacted]");
}

TEST(Client, ContextEndingDuringAPauseEndsTheRequest) {
  FakeStore store;
  auto clock = std::make_shared<base::ManualClock>();  // a pause lasts until the test moves it
  auto client = store.NewClient(kCreds, clock);
  store.Script({{503, ""}});
  auto [ctx, cancel] = base::Context::WithCancel({});
  // Cancel during the pause after the first attempt: the pause must end at
  // once, and no second attempt may follow.
  base::Result<void> put = base::Ok();
  // The thread has its own copy of ctx but writes put by reference, so put may be read only after
  // the join.
  std::jthread putter([&, ctx = ctx] { put = client.Put(ctx, "k", "v"); });
  const bool paused = clock->WaitForSleepers(1, 30s);
  cancel();
  putter.join();
  // Checked only after cancel and join. Returning earlier could leave the jthread's destructor
  // waiting for a Put whose pause nobody ends.
  ASSERT_TRUE(paused);
  ASSERT_FALSE(put);
  // Which of the two texts appears depends on whether ctx supplied an error or Send used its own.
  EXPECT_TRUE(put.error().Is("canceled") || put.error().Text() == "context canceled") << put.error().Text();
  // A single request shows that the cancelled pause was not followed by another attempt.
  EXPECT_EQ(store.Seen().size(), 1u);
}

TEST(Client, CredentialFailureEndsTheRequestAtOnce) {
  FakeStore store;
  // Send asks for credentials before it connects, so the address is not reached and the source's
  // failure is what comes back, with a prefix. It isn't a refusal, hence no status.
  auto client = *Client::New("bkt", "http://127.0.0.1:9", "us-east-1", false,
                             [](const base::Context&) -> base::Result<Credentials> { return base::Errorf("none here"); });
  auto put = client.Put({}, "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "s3 credentials: none here");
  EXPECT_EQ(RefusalStatus(put.error()), std::nullopt);
}

TEST(Client, NoReplyIsRetriedAndTheLastFailureReturned) {
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", ClosedPort());
  auto clock = QuickClock();
  const base::Time start = clock->Now();
  auto client = *Client::New("bkt", endpoint, "us-east-1", false, Fixed(kCreds), clock);
  auto head = client.Head({}, "k");
  ASSERT_FALSE(head);
  // The text is the HTTP client's own, with method and URL, and not the "s3 HEAD k" form that is
  // kept for refusals.
  EXPECT_TRUE(head.error().Text().starts_with("HEAD " + endpoint + "/bkt/k: ")) << head.error().Text();
  EXPECT_EQ(RefusalStatus(head.error()), std::nullopt);
  EXPECT_EQ(clock->Now() - start, 7s);  // all four attempts were made
}

TEST(Client, HeadAndDeleteTreatAMissingObjectAsAnAnswer) {
  FakeStore store;
  auto client = store.NewClient();
  // The reply to HEAD states the length of the body it leaves out.
  store.Script({{200, std::string(42, 'b')}});
  auto head = client.Head({}, "k");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->size, 42);
  EXPECT_TRUE(head->exists);

  store.Script({{404, ""}});
  head = client.Head({}, "k");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->size, 0);
  EXPECT_FALSE(head->exists);
  // The 404 of the script above still repeats, so this deletes an object that isn't there.
  EXPECT_TRUE(client.Delete({}, "k"));

  store.Script({{204, ""}});
  EXPECT_TRUE(client.Delete({}, "k"));
  store.Script({{403, XmlError("AccessDenied")}});
  // Only 404 counts as success for Delete; other refusals come through.
  EXPECT_EQ(client.Delete({}, "k").error().Text(), "s3 DELETE k: HTTP 403 AccessDenied");
  // A reply to HEAD has no body to take a code from.
  EXPECT_EQ(client.Head({}, "k").error().Text(), "s3 HEAD k: HTTP 403 ");
  const auto seen = store.Seen();
  EXPECT_EQ(seen.front().method, "HEAD");
  EXPECT_EQ(seen.back().method, "HEAD");
  // Counted from the end: the last request is the refused HEAD, and the one before it the refused
  // DELETE.
  EXPECT_EQ(seen[seen.size() - 2].method, "DELETE");
  EXPECT_EQ(seen.back().Header("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
}

TEST(Client, GetStreamsOnlyTheAcceptedBody) {
  FakeStore store;
  auto client = store.NewClient();
  // A fixed seed gives the same bytes on each run. Random bytes, zeros included, would show up a
  // body cut at a zero or joined in the wrong order.
  std::mt19937 gen(7);
  std::string object(200000, '\0');
  for (char& c : object) c = static_cast<char>(gen());
  // More than the 4096 bytes that are held back, so this refusal starts to stream before it is
  // known to be one.
  const std::string page(10000, 'e');

  // A long refusal first reaches the writer, which is reset before the retry.
  store.Script({{503, page}, {200, object}});
  StringSink sink;
  auto got = client.Get({}, "k", sink);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, static_cast<std::int64_t>(object.size()));
  EXPECT_EQ(sink.data, object);
  // Exactly one reset: for the 503 page, and none for the accepted object.
  EXPECT_EQ(sink.resets, 1);

  // A short body is held back until the status is known.
  store.Script({{500, XmlError("InternalError")}, {200, "tiny"}});
  StringSink small;
  ASSERT_TRUE(client.Get({}, "k", small));
  EXPECT_EQ(small.data, "tiny");
  // The short refusal never reached the writer, so there was nothing to clear.
  EXPECT_EQ(small.resets, 0);

  // The same long page with a status that isn't retried: the writer must be cleared on the way out
  // as well.
  store.Script({{403, page}});
  StringSink refused;
  ASSERT_FALSE(client.Get({}, "k", refused));
  EXPECT_EQ(refused.data, "");
}

TEST(Client, GetWithARange) {
  FakeStore store;
  auto client = store.NewClient();
  store.Script({{206, "world"}});
  StringSink sink;
  auto got = client.Get({}, "k", sink, ByteRange{.first = 6, .last = 10});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(sink.data, "world");
  StringSink tail;
  // The 206 reply repeats. Only the Range header that was sent matters here, not the body.
  ASSERT_TRUE(client.Get({}, "k", tail, ByteRange{.first = 6}));
  const auto seen = store.Seen();
  EXPECT_EQ(seen[0].Header("Range"), "bytes=6-10");
  // The range is among the signed headers, so it has to be set before the request is signed.
  EXPECT_NE(seen[0].Header("Authorization")->find("SignedHeaders=host;range;"), std::string::npos);
  EXPECT_EQ(seen[1].Header("Range"), "bytes=6-");

  // A store that ignores the range sends the whole object: not what was asked for.
  store.Script({{200, "hello world"}});
  StringSink whole;
  auto ignored = client.Get({}, "k", whole, ByteRange{.first = 6, .last = 10});
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().Text(), "s3 GET k: the store sent the whole object instead of the asked range");
  // The 11 bytes were accepted and passed on before Get noticed the status, so the writer is empty
  // only because Get resets it.
  EXPECT_EQ(whole.data, "");
  // The last byte lies before the first, which is refused without a request.
  EXPECT_EQ(client.Get({}, "k", whole, ByteRange{.first = 5, .last = 4}).error().Text(),
            "s3 GET k: invalid byte range");
}

TEST(Client, PutFile) {
  FakeStore store;
  auto client = store.NewClient();
  TempDir dir;
  const std::string path = dir.Path() + "/blob";
  const std::string data(100000, 'd');
  ASSERT_TRUE(base::WriteFile(path, data));

  // The file is read again for the repeated attempt.
  store.Script({{503, ""}, {200, ""}});
  ASSERT_TRUE(client.PutFile({}, "blobs/x", path, "", "application/octet-stream"));
  auto seen = store.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.Header("Content-Length"), "100000");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("X-Amz-Content-Sha256"), Sha256Hex(data));
  }

  // A given hash is sent unchanged, even one that can't belong to the file, which shows that the
  // file isn't hashed again.
  ASSERT_TRUE(client.PutFile({}, "blobs/y", path, "00ff"));
  EXPECT_EQ(store.Seen().back().Header("X-Amz-Content-Sha256"), "00ff");
  EXPECT_FALSE(store.Seen().back().Header("Content-Type"));

  const std::string missing = dir.Path() + "/missing";
  // Without a hash the file is first opened to compute one; with a hash the first to fail is the
  // stat. The two texts tell which step ran.
  EXPECT_EQ(client.PutFile({}, "k", missing).error().Text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(client.PutFile({}, "k", missing, "00ff").error().Text(),
            "stat " + missing + ": No such file or directory");
  // Two requests for the first upload and one for the second; the missing file caused none.
  EXPECT_EQ(store.Seen().size(), 3u);
}

// Lists the objects from up to but not including to, each with its number as its size. It counts
// as truncated while to is below total, whatever next says.
std::string ListPage(int from, int to, int total, std::string_view next) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>";
  for (int i = from; i < to; ++i) xml += fmt::format("<Contents><Key>p/{:05}</Key><Size>{}</Size></Contents>", i, i);
  xml += fmt::format("<IsTruncated>{}</IsTruncated>", to < total ? "true" : "false");
  if (!next.empty()) xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", next);
  return xml + "</ListBucketResult>";
}

TEST(Client, ListFollowsContinuationTokens) {
  FakeStore store;
  auto client = store.NewClient();
  // Tokens with characters that need escaping; the last page still names one.
  store.Handle([](const base::http::Request& r) -> FakeStore::Reply {
    const std::string token = r.Param("continuation-token").value_or("");
    // Takes the number after '=' in the token: "t/0 =+1000" leaves "+1000", which stoi reads as
    // 1000. A token damaged by escaping would give a wrong page or none.
    const int from = token.empty() ? 0 : std::stoi(token.substr(token.find('=') + 1));
    // Pages of 1000 out of 2500: 0 to 999, 1000 to 1999, and 2000 to 2499, which is not truncated.
    const int to = std::min(from + 1000, 2500);
    return {200, ListPage(from, to, 2500, fmt::format("t/{} =+{}", from, to))};
  });
  std::vector<std::pair<std::string, std::int64_t>> got;
  auto listed = client.List({}, "p/ a", [&](std::string_view key, std::int64_t size) {
    got.emplace_back(key, size);
    return base::Ok();
  });
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(got.size(), 2500u);
  EXPECT_EQ(got[0], std::make_pair(std::string("p/00000"), std::int64_t{0}));
  EXPECT_EQ(got[2499], std::make_pair(std::string("p/02499"), std::int64_t{2499}));
  const auto seen = store.Seen();
  // The third page still names a token, so a fourth request would mean that IsTruncated was
  // ignored.
  ASSERT_EQ(seen.size(), 3u);
  // In a query the slash is escaped too, unlike in an object's path.
  EXPECT_EQ(seen[0].target, "/bkt/?list-type=2&prefix=p%2F%20a");
  EXPECT_EQ(seen[1].target, "/bkt/?list-type=2&prefix=p%2F%20a&continuation-token=t%2F0%20%3D%2B1000");
  EXPECT_EQ(seen[2].Param("continuation-token"), "t/1000 =+2000");

  int calls = 0;
  auto stopped = client.List({}, "p/", [&](std::string_view, std::int64_t) -> base::Result<void> {
    ++calls;
    return base::Errorf("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "enough");
  EXPECT_EQ(calls, 1);
  // Three requests from the full listing and one from this: a failing callback stops it within the
  // first page, after one object.
  EXPECT_EQ(store.Seen().size(), 4u);
}

TEST(Client, ListRefusesAReplyThatIsNotAListing) {
  FakeStore store;
  auto client = store.NewClient();
  // A success status with XML that breaks off. It must fail instead of passing for an empty
  // listing.
  store.Script({{200, "<ListBucketResult><Contents>"}});
  auto listed = client.List({}, "p/", [](std::string_view, std::int64_t) { return base::Ok(); });
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Text().starts_with("s3 LIST p/: ")) << listed.error().Text();

  // Well-formed this time, but a size with trailing letters must not be read as 12.
  store.Script({{200, "<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>"}});
  listed = client.List({}, "p/", [](std::string_view, std::int64_t) { return base::Ok(); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "s3 LIST p/: object size \"12x\" is not a number");
}

// A real S3-compatible store: s3rver from npm, started on a loopback port it
// picks itself. It checks that the access key is one it knows, not signatures.
class S3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(testing::S3rverProcess::Needed(S3LITE_REPO_ROOT));
    auto endpoint = server_.Start(S3LITE_REPO_ROOT, dir_.Path());
    ASSERT_TRUE(endpoint) << endpoint.error().Text();
    endpoint_ = *endpoint;
    // No clock is given, so a retry here would pause in real time.
    client_ = *Client::New("test-bucket", endpoint_, "us-east-1", false, Fixed(kS3rverCreds));
    auto made = client_->PutBucketForTest({});
    ASSERT_TRUE(made) << made.error().Text();
  }

  std::string Get(std::string_view key, std::optional<ByteRange> range = std::nullopt) {
    StringSink sink;
    auto got = client_->Get({}, key, sink, range);
    EXPECT_TRUE(got) << got.error().Text();
    return sink.data;
  }

  std::vector<std::pair<std::string, std::int64_t>> List(std::string_view prefix) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto listed = client_->List({}, prefix, [&](std::string_view key, std::int64_t size) {
      out.emplace_back(key, size);
      return base::Ok();
    });
    EXPECT_TRUE(listed) << listed.error().Text();
    return out;
  }

  const Credentials kS3rverCreds{.AccessKey = "S3RVER", .SecretKey = "S3RVER"};
  TempDir dir_;
  testing::S3rverProcess server_;
  std::string endpoint_;
  // Optional because a Client can't be default-constructed outside its class; SetUp fills it once
  // the store's address is known.
  std::optional<Client> client_;
};

TEST_F(S3rver, PutListGetRangeDelete) {
  using Listing = std::vector<std::pair<std::string, std::int64_t>>;
  // Creating the bucket again is not a failure.
  ASSERT_TRUE(client_->PutBucketForTest({}));

  ASSERT_TRUE(client_->Put({}, "docs/a.txt", "hello world", "text/plain"));
  std::mt19937 gen(3);
  // Large enough to be streamed, while "hello world" below stays within the held-back part, so
  // both ways through Get are taken.
  std::string blob(300000, '\0');
  for (char& c : blob) c = static_cast<char>(gen());
  const std::string path = dir_.Path() + "/blob.bin";
  ASSERT_TRUE(base::WriteFile(path, blob));
  // No hash is given, so PutFile computes it. The key's space and plus sign must come back
  // unchanged in the listing and find the object again.
  auto put = client_->PutFile({}, "docs/sub/b c+d.bin", path);
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_TRUE(client_->Put({}, "other/c", "x"));

  EXPECT_EQ(List("docs/"), (Listing{{"docs/a.txt", 11}, {"docs/sub/b c+d.bin", 300000}}));
  EXPECT_EQ(Get("docs/a.txt"), "hello world");
  EXPECT_EQ(Get("docs/sub/b c+d.bin"), blob);
  // Both ends count: bytes 6 to 10 of "hello world" are the five letters of "world".
  EXPECT_EQ(Get("docs/a.txt", ByteRange{.first = 6, .last = 10}), "world");
  // An open end gives the last 10 of 300000 bytes.
  EXPECT_EQ(Get("docs/sub/b c+d.bin", ByteRange{.first = 299990}), blob.substr(299990));
  // From 1000 to 69999 inclusive is 69000 bytes.
  EXPECT_EQ(Get("docs/sub/b c+d.bin", ByteRange{.first = 1000, .last = 69999}), blob.substr(1000, 69000));

  auto head = client_->Head({}, "docs/sub/b c+d.bin");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_TRUE(head->exists);
  EXPECT_EQ(head->size, 300000);
  head = client_->Head({}, "docs/none");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_FALSE(head->exists);

  ASSERT_TRUE(client_->Delete({}, "docs/a.txt"));
  // Repeated on purpose: the object is gone by now, and deleting it still succeeds.
  ASSERT_TRUE(client_->Delete({}, "docs/a.txt"));
  EXPECT_EQ(List("docs/"), (Listing{{"docs/sub/b c+d.bin", 300000}}));
  StringSink gone;
  auto got = client_->Get({}, "docs/a.txt", gone);
  ASSERT_FALSE(got);
  EXPECT_EQ(RefusalStatus(got.error()), 404);
  // The code comes from the store's own error document, which checks the parsing on a reply not
  // written for these tests.
  EXPECT_EQ(got.error().Text(), "s3 GET docs/a.txt: HTTP 404 NoSuchKey");
  EXPECT_EQ(gone.data, "");
}

TEST_F(S3rver, UnknownAccessKeyIsRefusedWithTheStoresCode) {
  auto stranger = *Client::New("test-bucket", endpoint_, "us-east-1", false,
                               Fixed({.AccessKey = "NOBODY", .SecretKey = "x"}));
  auto put = stranger.Put({}, "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "s3 PUT k: HTTP 403 InvalidAccessKeyId");
  // Asked through the known client, to show that the refused upload stored nothing.
  EXPECT_TRUE(client_->Head({}, "k").value().exists == false);
}

}  // namespace
}  // namespace kestrune::s3lite
