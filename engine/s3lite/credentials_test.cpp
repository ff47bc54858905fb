/*
 * Tests the credential chain through DefaultChain() alone, against a local HTTP server that plays
 * the metadata service. The fixture points the environment, home folder and metadata endpoint at
 * its own temporary folder and server, so a test that sets nothing ends up with the instance role.
 * Tests then override single variables, write the credentials file or change the server's replies.
 * They check both the credentials returned and the requests the server recorded, since the number
 * of requests shows whether a kept value was used.
 */
#include "engine/s3lite/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/http/server.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::s3lite {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ClosedPort;
using zelt::testkit::ScopedEnv;

constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";

// Doubled braces are fmt's escape for literal ones, so only the code and the expiry are filled in.
// The access key ASIAROLE marks credentials that came from the role in the tests below.
std::string RoleReply(std::string_view code, base::Time expiry) {
  return fmt::format(R"({{"Code":"{}","AccessKeyId":"ASIAROLE","SecretAccessKey":"role-secret-value",)"
                     R"("Token":"role-session-value","Expiration":"{}"}})",
                     code, base::FormatRFC3339Nano(expiry));
}

// The instance-metadata service as the chain uses it: a session token, the
// role list and the role's credentials.
class FakeMetadata {
 public:
  // What one request carried; an absent header is nullopt, which differs from one sent with an
  // empty value.
  struct Seen {
    std::string method, target;
    std::optional<std::string> token, ttl;
  };

  FakeMetadata() {
    server_ = std::make_unique<base::http::Server>(base::http::Options{}, [this](base::http::Exchange& ex) {
      Serve(ex);
    });
    auto started = server_->Start();
    // ASSERT_TRUE returns from the function it is in and cannot be used in a constructor, so a
    // failed start is reported with EXPECT_TRUE.
    EXPECT_TRUE(started) << started.error().Text();
  }

  std::string Endpoint() const { return "http://" + server_->Addr(); }

  void SetToken(int status, std::string body) {
    std::lock_guard lock(mu_);
    token_status_ = status;
    token_ = std::move(body);
  }
  void SetRoles(int status, std::string body) {
    std::lock_guard lock(mu_);
    roles_status_ = status;
    roles_ = std::move(body);
  }
  void SetCredentials(std::string body) {
    std::lock_guard lock(mu_);
    creds_ = std::move(body);
  }
  // Holds each credentials reply until released, so that callers pile up behind it.
  void HoldCredentials(std::function<void()> wait) {
    std::lock_guard lock(mu_);
    hold_ = std::move(wait);
  }
  // Returns a copy taken under the lock, so a test can go through it while the server thread
  // records more.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int CredentialFetches() {
    int n = 0;
    // The longer-than-prefix check leaves out the role list itself, whose target equals kRoles;
    // only fetches of a named role count.
    for (const auto& s : Requests()) n += s.target.size() > kRoles.size() && s.target.starts_with(kRoles);
    return n;
  }

 private:
  void Serve(base::http::Exchange& ex) {
    const auto& req = ex.Req();
    std::unique_lock lock(mu_);
    // Recorded before any reply is chosen, so requests answered with 404 or 405 are counted too.
    seen_.push_back({req.method, req.target, req.Header("X-aws-ec2-metadata-token"),
                     req.Header("X-aws-ec2-metadata-token-ttl-seconds")});
    if (req.method == "PUT" && req.target == "/latest/api/token") {
      return ex.Reply(base::http::Response::Text(token_status_, token_));
    }
    if (req.method != "GET") return ex.Reply(base::http::Response::Text(405, ""));
    if (req.target == kRoles) return ex.Reply(base::http::Response::Text(roles_status_, roles_));
    if (req.target.starts_with(kRoles)) {
      // The hook and body are copied while locked because the hook may block for seconds. Waiting
      // with mu_ held would stall further requests and the test's own calls to Requests() or the
      // setters.
      auto hold = hold_;
      auto body = creds_;
      lock.unlock();
      if (hold) hold();
      return ex.Reply(base::http::Response::Json(200, body));
    }
    ex.Reply(base::http::Response::Text(404, "not found"));
  }

  std::mutex mu_;
  int token_status_ = 200;
  std::string token_ = "metadata-token-value";
  int roles_status_ = 200;
  std::string roles_ = "test-role\n";
  // An hour is well beyond the chain's five-minute margin, so by default a fetched role is kept.
  std::string creds_ = RoleReply("Success", std::chrono::system_clock::now() + 1h);
  std::function<void()> hold_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first: the handler uses the mutex and the reply fields above,
  // which must still exist while the server shuts down.
  std::unique_ptr<base::http::Server> server_;
};

class ChainTest : public ::testing::Test {
 protected:
  // Clears the variables that would let an earlier source answer, then redirects the rest. The
  // credentials file is named but not written, so the file lookup finds nothing until a test
  // creates it.
  void SetUp() override {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"}) {
      env_.emplace_back(name, std::nullopt);
    }
    env_.emplace_back("HOME", dir_);
    env_.emplace_back("AWS_SHARED_CREDENTIALS_FILE", File());
    env_.emplace_back("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_.Endpoint());
  }

  std::string File() const { return dir_ + "/credentials"; }

  zelt::testkit::TempDir tmp_{"s3lite_creds"};
  // Must come after tmp_, because members are initialized in declaration order and this one reads
  // its path.
  const std::string dir_ = tmp_.Path();
  FakeMetadata imds_;
  // A list builds each guard in place and never moves it. Being the last member, it puts the
  // variables back before the server and the folder they point at go away.
  std::list<ScopedEnv> env_;  // what every test starts from, put back after it
};

TEST_F(ChainTest, EnvironmentComesFirstAndIsReadOnce) {
  ScopedEnv key("AWS_ACCESS_KEY_ID", "AKENV");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env-secret");
  ScopedEnv token("AWS_SESSION_TOKEN", "env-token");
  // The file holds a complete pair as well, so getting AKENV proves the order and not just that
  // one source works.
  ASSERT_TRUE(base::WriteFile(File(), "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n"));
  auto chain = DefaultChain();
  auto c = chain({});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKey, "AKENV");
  EXPECT_EQ(c->SecretKey, "env-secret");
  EXPECT_EQ(c->SessionToken, "env-token");
  EXPECT_EQ(c->Expiry, base::Time{});

  ScopedEnv changed("AWS_ACCESS_KEY_ID", "AKCHANGED");
  // The same chain still answers with its kept value, which has no expiry, while a new chain on
  // the next line reads the changed variable.
  EXPECT_EQ(chain({})->AccessKey, "AKENV");
  EXPECT_EQ(DefaultChain()({})->AccessKey, "AKCHANGED");
  EXPECT_TRUE(imds_.Requests().empty());
}

TEST_F(ChainTest, SharedCredentialsFile) {
  // A want_key of ASIAROLE means the file gave no complete pair and the lookup went on to the
  // metadata service.
  struct Case {
    std::string name, file, profile, want_key, want_token;
  } cases[] = {
      {"default profile, spaces kept out", "  [default]  \n  aws_access_key_id =  AKDEF \naws_secret_access_key= sd\n",
       "", "AKDEF", ""},
      {"named profile", "[default]\naws_access_key_id=AKDEF\naws_secret_access_key=sd\n[work]\n"
       "aws_access_key_id=AKWORK\naws_secret_access_key=sw\naws_session_token=tw\n",
       "work", "AKWORK", "tw"},
      {"other lines passed over", "# comment\n[default]\nnot a setting\nregion=eu-west-1\n"
       "aws_access_key_id=AK=WITH=EQUALS\n;x\naws_secret_access_key=sd\n",
       "", "AK=WITH=EQUALS", ""},
      {"config-file section names do not match", "[profile work]\naws_access_key_id=AKX\naws_secret_access_key=s\n",
       "work", "ASIAROLE", "role-session-value"},
      {"a key without a secret falls through", "[default]\naws_access_key_id=AKDEF\n", "", "ASIAROLE",
       "role-session-value"},
      {"the profile's section ends at the next one", "[default]\naws_access_key_id=AKDEF\n[other]\n"
       "aws_secret_access_key=so\n",
       "", "ASIAROLE", "role-session-value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(File(), c.file));
    ScopedEnv profile("AWS_PROFILE", c.profile.empty() ? std::nullopt : std::optional(c.profile));
    // A new chain for each case, as a kept file result would otherwise answer for the cases after
    // it.
    auto got = DefaultChain()({});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->AccessKey, c.want_key);
    EXPECT_EQ(got->SessionToken, c.want_token);
  }
}

TEST_F(ChainTest, SharedFileDefaultsToTheHomeFolder) {
  // Without this variable the path is built from HOME, which SetUp has pointed at the temporary
  // folder.
  ScopedEnv no_file("AWS_SHARED_CREDENTIALS_FILE", std::nullopt);
  ASSERT_TRUE(base::MkdirAll(dir_ + "/.aws"));
  ASSERT_TRUE(base::WriteFile(dir_ + "/.aws/credentials", "[default]\naws_access_key_id=AKHOME\naws_secret_access_key=s\n"));
  EXPECT_EQ(DefaultChain()({})->AccessKey, "AKHOME");
}

TEST_F(ChainTest, InstanceRoleThroughASessionToken) {
  auto c = DefaultChain()({});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKey, "ASIAROLE");
  EXPECT_EQ(c->SecretKey, "role-secret-value");
  EXPECT_EQ(c->SessionToken, "role-session-value");
  // The fake's expiry was set an hour ahead when the fixture was built; the spare minute covers
  // the time that has passed since.
  EXPECT_GT(c->Expiry, std::chrono::system_clock::now() + 59min);

  const auto seen = imds_.Requests();
  // One lookup is exactly three requests: the token, the role list and the role's credentials. The
  // list reply "test-role\n" must reach the third path without its newline.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].ttl, "300");
  EXPECT_EQ(seen[1].target, kRoles);
  EXPECT_EQ(seen[2].target, std::string(kRoles) + "test-role");
  EXPECT_EQ(seen[1].token, "metadata-token-value");
  EXPECT_EQ(seen[2].token, "metadata-token-value");
}

TEST_F(ChainTest, RoleCredentialsAreFetchedAgainNearTheirExpiry) {
  auto chain = DefaultChain();
  // Four minutes is inside the five-minute margin, so the result is returned but not reused, and
  // two calls make two fetches.
  imds_.SetCredentials(RoleReply("Success", std::chrono::system_clock::now() + 4min));
  ASSERT_TRUE(chain({}));
  ASSERT_TRUE(chain({}));
  EXPECT_EQ(imds_.CredentialFetches(), 2);

  imds_.SetCredentials(RoleReply("Success", std::chrono::system_clock::now() + 1h));
  ASSERT_TRUE(chain({}));
  ASSERT_TRUE(chain({}));
  // The first call after the change fetches for the third time; that reply lasts an hour, so the
  // second call is answered from the kept value.
  EXPECT_EQ(imds_.CredentialFetches(), 3);
}

TEST_F(ChainTest, MetadataTokenOnlyFromACleanOkReply) {
  // sent is the header expected on both GETs; nullopt means that it is left out and the lookup
  // still succeeds.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> sent;
  } cases[] = {
      {200, "  tok-123==\n", "tok-123=="},
      {404, "tok-123", std::nullopt},
      {403, "tok-123", std::nullopt},
      {200, "two words", std::nullopt},
      {200, "tok\x01", std::nullopt},
      {200, "tok\xc3\xa9", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    imds_.SetToken(c.status, c.body);
    // The fake keeps its record across cases, so each case is measured from here: before is the
    // PUT, before + 1 the role list and before + 2 the credentials.
    const auto before = imds_.Requests().size();
    ASSERT_TRUE(DefaultChain()({}));
    const auto seen = imds_.Requests();
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_EQ(seen[before + 1].token, c.sent);
    EXPECT_EQ(seen[before + 2].token, c.sent);
  }
}

TEST_F(ChainTest, RoleNameIsEscapedIntoItsPath) {
  // Only the first line counts, trimmed at both ends. Its slashes become %2F, so the ".." inside
  // stays part of one path segment and cannot climb out of the roles folder.
  imds_.SetRoles(200, " my role/../x+y \nsecond-role\n");
  ASSERT_TRUE(DefaultChain()({}));
  EXPECT_EQ(imds_.Requests().back().target, std::string(kRoles) + "my%20role%2F..%2Fx%2By");
}

TEST_F(ChainTest, Failures) {
  const std::string prefix = "no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role (";
  // creds matters only from the fourth case on, as the first three fail before any credentials are
  // requested.
  struct Case {
    int roles_status;
    std::string roles, creds, want;
  } cases[] = {
      {404, "", "", prefix + "IMDS /latest/meta-data/iam/security-credentials/: HTTP 404)"},
      {200, "\n", "", prefix + "no role attached)"},
      {200, "..\n", "", prefix + "role name \"..\" cannot be looked up)"},
      {200, "r\n", R"({"Code":"AssumeRoleUnauthorizedAccess"})", prefix + "role r: AssumeRoleUnauthorizedAccess)"},
      {200, "r\n", R"({"Code":"Success","SecretAccessKey":"role-secret-value",)",
       prefix + "role r: the credentials reply is not a JSON object of texts)"},
      {200, "r\n", R"({"Code":"Success","SecretAccessKey":"role-secret-value","Token":7})",
       prefix + "role r: the credentials reply is not a JSON object of texts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    imds_.SetRoles(c.roles_status, c.roles);
    imds_.SetCredentials(c.creds);
    auto got = DefaultChain()({});
    ASSERT_FALSE(got);
    // Comparing the whole text also shows that nothing else got in: the last two replies contain a
    // secret, and the message must not repeat it.
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(ChainTest, NoServiceAnswering) {
  // The trailing slash is deliberate: the message expected below has a single slash before
  // "latest", so the chain must have dropped this one.
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/", ClosedPort());
  ScopedEnv endpoint_env("AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint);
  auto chain = DefaultChain();
  auto got = chain({});
  ASSERT_FALSE(got);
  // Only the start is compared, because what follows is the connection error's own wording. PUT in
  // the text shows that the lookup ended at the token request.
  EXPECT_TRUE(got.error().Text().starts_with(
      "no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role (PUT " + endpoint +
      "latest/api/token: "))
      << got.error().Text();

  // Nothing was kept: credentials that appear later are found.
  ScopedEnv later("AWS_ACCESS_KEY_ID", "AKLATER");
  EXPECT_EQ(chain({})->AccessKey, "AKLATER");
}

TEST_F(ChainTest, ConcurrentCallersShareOneLookup) {
  constexpr int kCallers = 6;
  std::mutex mu;
  std::condition_variable cv;
  int calling = 0;
  // The first fetch is answered only once every caller has asked.
  imds_.HoldCredentials([&] {
    std::unique_lock lock(mu);
    // The time limit keeps a missing caller from hanging the test for good. The lambda refers to
    // this test's locals, so they have to outlive every held reply.
    cv.wait_for(lock, 10s, [&] { return calling == kCallers; });
  });
  auto chain = DefaultChain();
  std::vector<std::jthread> callers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      {
        std::lock_guard lock(mu);
        // Counted before calling the chain, since the call cannot return while the reply is held
        // back and a later count would never reach six.
        ++calling;
      }
      cv.notify_all();
      if (auto c = chain({}); c && c->AccessKey == "ASIAROLE") ++ok;
    });
  }
  // Destroying the jthreads joins them, so every caller has finished before the two totals are
  // read.
  callers.clear();
  EXPECT_EQ(ok, kCallers);
  // The callers that waited on the mutex find the first one's result kept, with an hour left, and
  // make no request of their own.
  EXPECT_EQ(imds_.CredentialFetches(), 1);
}

}  // namespace
}  // namespace kestrune::s3lite
