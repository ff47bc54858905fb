#include "client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "base/http/client.h"
#include "client/testing/test_node.h"
#include "tests/fakes/node/fake_node.h"

namespace kestrune::client {
namespace {

using fake::FakeNode;
using fake::NodeOptions;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(NodeOptions opts) {
    node_ = std::make_unique<FakeNode>(std::move(opts));
    ASSERT_TRUE(node_->Start());
  }

  std::unique_ptr<FakeNode> node_;
};

// The cases that hold for the fake and a real node alike.
class ClientOnBothTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  void SetUp() override {
    std::string why;
    node_ = testing::StartNode(GetParam(), &why);
    ASSERT_TRUE(node_) << why;
  }

  std::unique_ptr<testing::TestNode> node_;
};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

template <typename T>
base::Result<void> Outcome(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

bool IsNewID(const std::string& id) {
  return id.size() == 24 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

TEST(ClientAddressTest, DefaultsAndTrailingSlashes) {
  EXPECT_EQ(Client().BaseURL(), "http://127.0.0.1:7480");
  EXPECT_EQ(Client("").BaseURL(), "http://127.0.0.1:7480");
  EXPECT_EQ(Client("http://10.0.0.2:9000//").BaseURL(), "http://10.0.0.2:9000");
  EXPECT_EQ(Client("http://10.0.0.2:9000").BaseURL(), "http://10.0.0.2:9000");
}

TEST_F(ClientTest, KeyGoesAfterTheRoutesOwnQuery) {
  const std::string key = "s3 cr&t";
  NodeOptions opts;
  opts.key = key;
  Start(opts);
  Client c(node_->URL(), {WithKey(key)});
  ASSERT_TRUE(c.ChannelOpen("corvale", {"agent"}, {"agent"})) << "the node takes the escaped key";
  ASSERT_TRUE(c.Status());
  ASSERT_TRUE(c.ChannelWait("corvale", -1, std::chrono::seconds(0)));

  auto reqs = node_->Requests();
  auto find = [&](std::string_view prefix) {
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](const std::string& r) { return r.starts_with(prefix); });
    return it == reqs.end() ? std::string() : *it;
  };
  EXPECT_TRUE(find("GET /api/status").starts_with("GET /api/status?key=s3")) << find("GET /api/status");
  std::string wait = find("GET /api/channel/wait");
  EXPECT_TRUE(Contains(wait, "?channel=corvale&after=-1&timeout=0&key=s3")) << wait;
  EXPECT_FALSE(Contains(wait, "s3 cr&t")) << "the key is escaped";

  auto refused = Client(node_->URL()).Status();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("HTTP 403: ")) << refused.error().Text();
}

TEST_P(ClientOnBothTest, NodeThatIsNotListening) {
  std::string url = node_->URL();
  node_->Stop();
  Client c(url, {WithKey("hunter2-secret")});
  auto got = c.Status();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("cannot reach " + url + ": ")) << got.error().Text();
  EXPECT_FALSE(Contains(got.error().Text(), "hunter2")) << got.error().Text();
  EXPECT_TRUE(got.error().Is(kErrorKind));

  auto put = c.Collection("x").Put({{"a", 1}});
  ASSERT_FALSE(put);
  EXPECT_FALSE(Contains(put.error().Text(), "hunter2")) << put.error().Text();
}

TEST_F(ClientTest, RequestDeadline) {
  ASSERT_TRUE(Client(node_->URL()).ChannelOpen("slow", {"any"}, {}));
  Client c(node_->URL(), {WithTimeout(std::chrono::milliseconds(200))});
  auto got = c.ChannelWait("slow", 0, std::chrono::seconds(20));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("cannot reach ")) << got.error().Text();
}

TEST_F(ClientTest, ErrorReplies) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    std::function<base::Result<void>(const Client&)> call;  // the call's failure, if any
    const char* want;
  } cases[] = {
      {"POST", "/api/doc/put", 200, R"({"error": "x"})",
       [](const Client& c) {
         return Outcome(c.Collection("a").Put({{"k", 1}}));
       },
       "x"},
      {"POST", "/api/doc/count", 200, R"({"error": "no DuckDB"})",
       [](const Client& c) { return Outcome(c.Collection("a").Count()); }, "no DuckDB"},
      {"GET", "/api/status", 404, R"({"error": "no such endpoint"})",
       [](const Client& c) { return Outcome(c.Status()); }, R"(HTTP 404: {"error": "no such endpoint"})"},
      {"GET", "/api/channel/wait", 200, R"({"error": "channel \"q\" is not open on this node"})",
       [](const Client& c) { return Outcome(c.ChannelWait("q", 0, std::chrono::seconds(1))); },
       R"(channel "q" is not open on this node)"},
      {"POST", "/api/doc/find", 200, "not json",
       [](const Client& c) { return Outcome(c.Collection("a").Find(nullptr)); }, "decode: the reply is not JSON"},
  };
  for (const auto& tc : cases) {
    node_->SetReply(tc.method, tc.path, tc.status, tc.body);
    auto got = tc.call(Client(node_->URL()));
    ASSERT_FALSE(got) << tc.path;
    EXPECT_EQ(got.error().Text(), tc.want);
    EXPECT_TRUE(got.error().Is(kErrorKind)) << tc.path;
  }
}

TEST_P(ClientOnBothTest, Documents) {
  auto answers = Client(node_->URL()).Collection("corvale.answers");
  EXPECT_EQ(answers.Name(), "corvale.answers");

  auto count = answers.Count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0) << "a collection never written holds nothing";

  auto one = answers.Put({{"_id", "q-1"}, {"scan_id", "s1"}, {"answer", "B"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"q-1"});
  auto many = answers.PutAll({{{"scan_id", "s1"}, {"answer", "C"}}, {{"scan_id", "s2"}, {"answer", "D"}}});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  for (const auto& id : *many) EXPECT_TRUE(IsNewID(id)) << id;

  auto s1 = answers.Find({{"scan_id", "s1"}});
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 2u);
  auto limited = answers.Find(nullptr, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  auto got = answers.Get("q-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["answer"], "B");
  auto missing = answers.Get("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(answers.Put({{"_id", "q-1"}, {"scan_id", "s3"}, {"answer", "E"}}));
  auto all = answers.Count();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3) << "a second put of an id replaces the document";
  auto s2 = answers.Count({{"scan_id", "s2"}});
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, 1);
}

TEST_F(ClientTest, MistypedRepliesReadAsEmpty) {
  Client c(node_->URL());
  node_->SetReply("POST", "/api/doc/put", 200, R"({"ids": [1, "a", null]})");
  node_->SetReply("POST", "/api/doc/find", 200, R"({"documents": [1, {"_id": "a"}, "x"]})");
  node_->SetReply("POST", "/api/doc/count", 200, R"({"count": "7"})");
  node_->SetReply("POST", "/api/sql", 200, R"({"rows": [{"n": 1}, 2]})");
  node_->SetReply("POST", "/api/channel/send", 200, R"({"seq": 1})");
  auto coll = c.Collection("a");
  EXPECT_EQ(coll.Put({{"k", 1}}).value(), std::vector<std::string>{"a"});
  EXPECT_EQ(coll.Find(nullptr).value().size(), 1u);
  EXPECT_EQ(coll.Count().value(), 0);
  EXPECT_EQ(c.SQL("select 1").value().size(), 1u);
  EXPECT_EQ(c.ChannelSend("c", "agent", "hi", "", "").value(), "");
}

TEST_F(ClientTest, AHashThatIsNotOneNeverReachesAPath) {
  node_->AddFile({{"name", "evil.txt"}, {"hash", "../status"}}, "x");
  Client c(node_->URL());
  auto evil = c.Cat("evil.txt");
  ASSERT_FALSE(evil);
  EXPECT_TRUE(Contains(evil.error().Text(), "not 64 lower-case hex digits")) << evil.error().Text();
  for (const auto& r : node_->Requests()) EXPECT_FALSE(Contains(r, "/api/blob/..")) << r;
}

// Files added to a real node through its API, as a user adds them.
class ClientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = testing::StartNode(testing::Backend::kReal, &why);
    ASSERT_TRUE(node_) << why;
  }
  std::string Add(const std::string& query, const std::string& bytes) {
    auto r = base::http::Do({.method = "POST",
                             .url = node_->URL() + "/api/add?" + query,
                             .headers = {{"Content-Type", "application/octet-stream"}},
                             .body = bytes});
    EXPECT_TRUE(r && r->status == 200) << query;
    return r ? nlohmann::json::parse(r->body, nullptr, false).value("hash", "") : "";
  }
  std::unique_ptr<testing::TestNode> node_;
};

TEST_F(ClientFilesTest, ListSearchCatAndFetch) {
  const std::string h1 = Add("name=notes.txt", "first");
  const std::string h2 = Add("name=docs/notes-v2.txt&update=notes.txt", "second");
  Add("name=corvale.answers.collection", "m");
  Client c(node_->URL());

  auto names = [](const base::Result<std::vector<Json>>& files) {
    std::vector<std::string> out;
    for (const auto& f : files.value()) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(c.Ls(false, false)), (std::vector<std::string>{"notes-v2.txt"}));
  EXPECT_EQ(names(c.Ls(true, false)), (std::vector<std::string>{"notes-v2.txt", "notes.txt"}));
  EXPECT_EQ(c.Ls(true, true).value().size(), 3u);
  EXPECT_EQ(names(c.Search("notes")), (std::vector<std::string>{"notes-v2.txt"})) << "heads only";

  struct Case {
    std::string ref;
    std::string want;
  } found[] = {{h1, "first"}, {"notes.txt", "first"}, {h2.substr(0, 6), "second"}, {"notes-v2.txt", "second"}};
  for (const auto& f : found) {
    auto got = c.Cat(f.ref);
    ASSERT_TRUE(got) << f.ref << ": " << got.error().Text();
    EXPECT_EQ(*got, f.want);
  }
  for (std::string ref : {"nothing.txt", ""}) {
    auto got = c.Cat(ref);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "no file matching " + ref);
  }

  auto fetch = c.Fetch("notes.txt");
  ASSERT_TRUE(fetch) << fetch.error().Text();
  EXPECT_EQ((*fetch)["status"], "done") << "the blob is already here";
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientOnBothTest, ::testing::Values(testing::Backend::kFake, testing::Backend::kReal),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace kestrune::client
