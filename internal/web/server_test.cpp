#include "internal/web/server.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/client.h"
#include "base/os_file.h"
#include "internal/web/testing/fake_past_tests.h"
#include "internal/web/testing/support.h"
#include "internal/web/testing/ws_client.h"
#include "tests/support/temp_dir.h"

namespace zelt::web {
namespace {

using base::http::ClientRequest;
using base::http::ClientResponse;
using nlohmann::json;
using testing::Calls;
using testing::FakePastTests;
using testing::LogLines;
using testing::NextMessage;
using testing::NormalPath;
using zelt::testkit::TempDir;
using testing::WsClient;
using namespace std::literals;

std::string PNG(std::size_t size) {
  std::string data = "\x89PNG\r\n\x1a\n"s;
  data.resize(size, 'p');
  return data;
}

std::string Multipart(std::string_view field, std::string_view filename, std::string_view data) {
  std::string body = "--zeltboundary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
  body += "--zeltboundary\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"";
  if (!filename.empty()) body += "; filename=\"" + std::string(filename) + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  body += "\r\n--zeltboundary--\r\n";
  return body;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"tmp/uploads", "screens/watch-a", "screens/watch-b"}) ASSERT_TRUE(base::MkdirAll(dir.Join(d)));
  }

  // A started server over the test's folders; wire adds callbacks first.
  Server& Start(const std::function<void(Server&)>& wire = {}) {
    server = std::make_unique<Server>(0, dir.Join("tmp/uploads"), dir.Join("tmp"), dir.Join("screens"));
    server->SetLogger(log.logger());
    if (wire) wire(*server);
    auto started = server->Start();
    EXPECT_TRUE(started) << started.error().Text();
    return *server;
  }

  std::string Url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", server->Port(), target); }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", server->Port()); }

  ClientResponse Fetch(std::string target, std::string method = "GET", std::string body = "",
                       base::http::Headers headers = {}) {
    ClientRequest req;
    req.method = std::move(method);
    req.url = Url(target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = 30s;
    auto r = base::http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ClientResponse{};
  }

  ClientResponse Upload(std::string body, base::http::Headers extra = {}) {
    extra.emplace_back("Content-Type", "multipart/form-data; boundary=zeltboundary");
    return Fetch("/api/upload", "POST", std::move(body), std::move(extra));
  }

  // A page of the dashboard, as a browser opens it.
  std::unique_ptr<WsClient> Page() {
    auto ws = WsClient::Dial(server->Port(), "/ws", {{"Origin", Origin()}});
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return nullptr;
    EXPECT_EQ((*ws)->Status(), 101) << (*ws)->Answer();
    return std::move(*ws);
  }

  TempDir dir;
  LogLines log;
  Calls calls;  // outlives the server, whose tasks add to it
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, ANewPageGetsInitFirst) {
  Start();
  auto page = Page();
  ASSERT_TRUE(page);
  auto first = page->Receive();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first,
            R"({"type":"init","history":[],"running":false,"scan":{"phase":"","message":"","recording":false},)"
            R"("keep_recording":false,"browser":false,"walk":{"running":false}})");
  EXPECT_THAT(log.Lines(), ::testing::Contains(fmt::format("🌐 Web interface available at http://localhost:{}",
                                                           server->Port())));
}

TEST_F(ServerTest, InitCarriesWhatWasPushedBefore) {
  Start([](Server& s) { s.SetOnBrowser([](const std::string&, const auto&) { return std::string("ok"); }); });
  server->AddResult({base::Time{} + 1500ms, "Q?", "A", "", "", "raw"});
  ScanProgress progress;
  progress.Phase = "reading";
  progress.Message = "Reading frames";
  progress.Recording = true;
  progress.FramesTotal = 10;
  progress.FramesSelected = 4;
  progress.FramesDone = 2;
  server->SetScanProgress(progress);
  server->SetWalk({true, "walking"});
  server->SetKeepRecording(true);
  server->SetRunning(true);
  auto page = Page();
  ASSERT_TRUE(page);
  auto init = json::parse(page->Receive().value_or("null"));
  EXPECT_EQ(init["history"],
            json::parse(R"([{"timestamp":"1970-01-01T00:00:01.5Z","question":"Q?","answer":"A","image_path":"",)"
                        R"("raw_text":"raw"}])"));
  EXPECT_EQ(init["scan"], json::parse(R"({"phase":"reading","message":"Reading frames","recording":true,)"
                                      R"("frames_total":10,"frames_selected":4,"frames_done":2})"));
  EXPECT_EQ(init["walk"], json::parse(R"({"running":true,"message":"walking"})"));
  EXPECT_EQ(init["keep_recording"], true);
  EXPECT_EQ(init["running"], true);
  EXPECT_EQ(init["browser"], true);
}

TEST_F(ServerTest, AResultReachesEveryPage) {
  ASSERT_TRUE(base::WriteFile(dir.Join("screens/watch-b/frame_0001.jpg"), "\xFF\xD8\xFF b"));
  Start();
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(Page());
    ASSERT_TRUE(pages.back());
    ASSERT_FALSE(NextMessage(*pages.back(), "init").is_null());
  }
  // The caller's image address is replaced by the server's own.
  server->AddResult({base::Time{}, "Which?", "B", dir.Join("screens/watch-b/frame_0001.jpg"), "http://elsewhere/x.jpg", ""});
  server->AddResult({base::Time{}, "Gone?", "C", dir.Join("screens/watch-b/frame_0099.jpg"), "/api/image?name=x.jpg", ""});
  const json want1 = json::parse(fmt::format(
      R"({{"type":"result","result":{{"timestamp":"0001-01-01T00:00:00Z","question":"Which?","answer":"B",)"
      R"("image_path":{},"image_url":"/api/image?dir=watch-b&name=frame_0001.jpg"}}}})",
      json(dir.Join("screens/watch-b/frame_0001.jpg")).dump()));
  for (auto& page : pages) {
    EXPECT_EQ(NextMessage(*page, "result"), want1);
    auto second = NextMessage(*page, "result");
    EXPECT_EQ(second["result"]["question"], "Gone?");
    EXPECT_FALSE(second["result"].contains("image_url")) << second;
  }
  auto history = json::parse(Fetch("/api/history").body);
  ASSERT_EQ(history["history"].size(), 2u);
  EXPECT_EQ(history["history"][0], want1["result"]);
}

TEST_F(ServerTest, AnUploadIsSavedAndAnswered) {
  Start([&](Server& s) {
    // The model's part, faked: the saved image is answered at once.
    s.SetOnUpload([&](const std::string& path) {
      calls.Add(path);
      server->AddResult({std::chrono::system_clock::now(), "What is 2 + 2?", "4", path, "", "Answer: 4"});
    });
  });
  auto page = Page();
  ASSERT_TRUE(page);
  ASSERT_FALSE(NextMessage(*page, "init").is_null());
  const std::string png = PNG(300);
  auto r = Upload(Multipart("image", " shot.png ", png), {{"Origin", Origin()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto answer = json::parse(r.body);
  ASSERT_TRUE(r.body.ends_with("}\n"));
  std::string path = answer.value("path", "");
  const auto saved = base::FsPath(path);
  EXPECT_EQ(NormalPath(base::Utf8Path(saved.parent_path())), NormalPath(dir.Join("tmp/uploads")));
  EXPECT_TRUE(std::regex_match(base::Utf8Path(saved.filename()), std::regex(R"(upload_\d{8}_\d{6}\.\d{3}\.png)"))) << path;
  EXPECT_EQ(answer, json({{"ok", true}, {"path", path}, {"bytes", 300}}));
  EXPECT_EQ(base::ReadFile(path).value_or(""), png);
  // The user's image is for this program alone.
#ifdef _WIN32
  EXPECT_TRUE(base::OwnerAlone(path));
#else
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_TRUE(log.WaitFor(fmt::format("📤 Received upload \"shot.png\" (300 bytes, image/png) -> {}", path)));

  auto result = NextMessage(*page, "result");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["result"]["answer"], "4");
  EXPECT_EQ(result["result"]["image_path"], path);
  std::string url = result["result"].value("image_url", "");
  EXPECT_EQ(url, "/api/image?dir=uploads&name=" + base::Utf8Path(saved.filename()));
  auto image = Fetch(url);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_EQ(image.Header("Cache-Control"), "public, max-age=86400, immutable");
  EXPECT_TRUE(image.Header("Last-Modified").has_value());
  ASSERT_TRUE(calls.WaitForCount(1));
  EXPECT_EQ(calls.All(), std::vector<std::string>{path});
}

TEST_F(ServerTest, UploadRefusalsTable) {
  Start([&](Server& s) { s.SetOnUpload([&](const std::string& p) { calls.Add(p); }); });
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  } cases[] = {
      {"a GIF", "POST", Multipart("image", "a.gif", "GIF89a\x01\x00\x01\x00"s), "", 415,
       "only JPEG and PNG are supported (got image/gif)\n"},
      {"text", "POST", Multipart("image", "a.png", "hello"), "", 415,
       "only JPEG and PNG are supported (got text/plain; charset=utf-8)\n"},
      {"not POST", "GET", "", "", 405, "POST required\n"},
      {"not multipart", "POST", "image=x", "application/x-www-form-urlencoded", 400,
       "upload too large or malformed\n"},
      {"a cut body", "POST", Multipart("image", "a.png", PNG(40)).substr(0, 150), "", 400,
       "upload too large or malformed\n"},
      {"another field", "POST", Multipart("file", "a.png", PNG(40)), "", 400, "missing 'image' field\n"},
      {"image as a plain field", "POST", Multipart("image", "", PNG(40)), "", 400, "missing 'image' field\n"},
      {"over 32 MiB", "POST", Multipart("image", "a.png", PNG((32u << 20) + 1)), "", 400,
       "upload too large or malformed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = c.content_type.empty() ? "multipart/form-data; boundary=zeltboundary" : c.content_type;
    auto r = Fetch("/api/upload", c.method, c.body, {{"Content-Type", type}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("tmp/uploads")));
  EXPECT_TRUE(calls.All().empty());
}

TEST_F(ServerTest, AnUploadFolderThatCannotBeMade) {
  ASSERT_TRUE(base::WriteFile(dir.Join("afile"), "not a folder"));
  server = std::make_unique<Server>(0, dir.Join("afile/uploads"), "", "");
  server->SetLogger(log.logger());
  ASSERT_TRUE(server->Start());
  auto r = Upload(Multipart("image", "a.png", PNG(40)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not create upload directory\n");
}

TEST_F(ServerTest, AnUploadFolderItMakesIsItsOwn) {
  server = std::make_unique<Server>(0, dir.Join("fresh/uploads"), "", "");
  server->SetLogger(log.logger());
  ASSERT_TRUE(server->Start());
  ASSERT_EQ(Upload(Multipart("image", "a.png", PNG(40))).status, 200);
#ifdef _WIN32
  // Mode bits mean nothing there: the folder's access list grants its user alone.
  EXPECT_TRUE(base::OwnerAlone(dir.Join("fresh/uploads")));
#else
  EXPECT_EQ(std::filesystem::status(dir.Join("fresh/uploads")).permissions(), std::filesystem::perms::owner_all);
#endif
}

TEST_F(ServerTest, AForeignOriginIsRefused) {
  Start([&](Server& s) { s.SetOnUpload([&](const std::string& p) { calls.Add(p); }); });
  auto foreign = WsClient::Dial(server->Port(), "/ws", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign) << foreign.error().Text();
  EXPECT_EQ((*foreign)->Status(), 403);
  EXPECT_THAT((*foreign)->Answer(), ::testing::EndsWith("\r\n\r\nrequest origin not allowed\n"));
  EXPECT_TRUE(log.WaitFor("WebSocket upgrade failed: request origin not allowed"));
  auto other_port = WsClient::Dial(server->Port(), "/ws", {{"Origin", "http://127.0.0.1:1"}});
  ASSERT_TRUE(other_port);
  EXPECT_EQ((*other_port)->Status(), 403);

  // A client that is not a browser sends no Origin.
  auto plain = WsClient::Dial(server->Port(), "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Status(), 101);
  EXPECT_FALSE(NextMessage(**plain, "init").is_null());

  auto post = Upload(Multipart("image", "a.png", PNG(40)), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, "cross-origin request refused\n");
  auto fetch_meta = Upload(Multipart("image", "a.png", PNG(40)), {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(fetch_meta.status, 403);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("tmp/uploads")));
  EXPECT_EQ(Upload(Multipart("image", "a.png", PNG(40)), {{"Origin", Origin()}}).status, 200);
}

TEST_F(ServerTest, AForeignHostIsRefusedOnEveryRoute) {
  Start();
  const std::uint16_t port = server->Port();
  const std::string bad_hosts[] = {
      "evil.example:" + std::to_string(port),
      fmt::format("localhost:{}", port + 1),
      "localhost",
      "",
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/"},           {"GET", "/samples/"},      {"GET", "/api/history"},   {"GET", "/api/tests"},
      {"GET", "/api/preview"}, {"GET", "/api/image?name=a.jpg"}, {"POST", "/api/upload"}, {"GET", "/ws"},
  };
  for (const auto& host : bad_hosts) {
    for (const auto& [method, target] : routes) {
      SCOPED_TRACE(host + " " + method + " " + target);
      auto r = Fetch(target, method, "", {{"Host", host}});
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "invalid Host header\n");
    }
    auto ws = WsClient::Dial(port, "/ws", {{"Host", host}});
    ASSERT_TRUE(ws);
    EXPECT_EQ((*ws)->Status(), 403) << host;
  }
  for (const auto& good : {fmt::format("localhost:{}", port), fmt::format("[::1]:{}", port)}) {
    EXPECT_EQ(Fetch("/api/history", "GET", "", {{"Host", good}}).status, 200) << good;
  }
}

TEST_F(ServerTest, PageCommandsReachTheirCallbacks) {
  Start([&](Server& s) {
    s.SetOnStart([&] { calls.Add("start"); });
    s.SetOnStop([&] { calls.Add("stop"); });
    s.SetOnCapture([&] { calls.Add("capture"); });
    s.SetOnScanStart([&] { calls.Add("scan_start"); });
    s.SetOnScanStop([&] { calls.Add("scan_stop"); });
    s.SetOnKeepRecording([&](bool on) { calls.Add(on ? "keep:true" : "keep:false"); });
  });
  auto page = Page();
  ASSERT_TRUE(page);
  ASSERT_FALSE(NextMessage(*page, "init").is_null());
  for (const char* action : {"start", "stop", "capture", "scan_start", "scan_stop"}) {
    ASSERT_TRUE(page->SendText(json({{"action", action}}).dump()));
  }
  ASSERT_TRUE(calls.WaitForCount(5));
  EXPECT_THAT(calls.All(), ::testing::UnorderedElementsAre("start", "stop", "capture", "scan_start", "scan_stop"));

  // Each of these is ignored whole.
  for (const std::string& ignored : {
           R"({"action":"capture","extra":1})"s,
           R"({"action":"keep_recording","value":true})"s,
           R"(["capture"])"s,
           R"("capture")"s,
           R"({"action":"capture")"s,
           R"({"action":"dance"})"s,
           R"({"value":"true"})"s,
       }) {
    ASSERT_TRUE(page->SendText(ignored));
  }
  ASSERT_TRUE(page->SendBinary(R"({"action":"capture"})"));
  // The keep-recording callback runs in the reader, so its answers come in order.
  for (const char* value : {"True", "1", "true"}) {
    ASSERT_TRUE(page->SendText(json({{"action", "keep_recording"}, {"value", value}}).dump()));
    auto msg = NextMessage(*page, "keep_recording");
    EXPECT_EQ(msg["keep_recording"], std::string_view(value) == "true") << value;
  }
  auto all = calls.All();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()),
            (std::vector<std::string>{"keep:false", "keep:false", "keep:true"}));
}

TEST_F(ServerTest, KeepRecordingWithoutItsCallbackChangesNothing) {
  Start();
  auto page = Page();
  ASSERT_TRUE(page);
  ASSERT_FALSE(NextMessage(*page, "init").is_null());
  ASSERT_TRUE(page->SendText(R"({"action":"keep_recording","value":"true"})"));
  ASSERT_TRUE(page->SendText(R"({"action":"browser","op":"find"})"));
  server->SetWalk({false, "after"});
  // The first message after the commands is the walk pushed after them.
  auto next = json::parse(page->Receive().value_or("null"));
  EXPECT_EQ(next["type"], "walk");
  auto again = Page();
  ASSERT_TRUE(again);
  EXPECT_EQ(NextMessage(*again, "init")["keep_recording"], false);
}

TEST_F(ServerTest, ABrowserActionIsAnsweredToTheAskingPageOnly) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> asked;
  Start([&](Server& s) {
    s.SetOnBrowser([&](const std::string& op, const std::map<std::string, std::string>& args) -> base::Result<std::string> {
      {
        std::lock_guard lock(mu);
        asked.emplace_back(op, args);
      }
      if (op == "find") return "found “" + args.at("text") + "”";
      return base::Errorf("unknown browser action {}", base::Quote(op));
    });
  });
  auto asking = Page();
  auto other = Page();
  ASSERT_TRUE(asking && other);
  ASSERT_TRUE(NextMessage(*asking, "init")["browser"].get<bool>());
  ASSERT_FALSE(NextMessage(*other, "init").is_null());

  ASSERT_TRUE(asking->SendText(R"({"action":"browser","op":"find","text":"Q1 ✓"})"));
  EXPECT_EQ(NextMessage(*asking, "browser"),
            json::parse(R"({"type":"browser","op":"find","ok":true,"message":"found “Q1 ✓”"})"));
  ASSERT_TRUE(asking->SendText(R"({"action":"browser","op":"zap"})"));
  EXPECT_EQ(NextMessage(*asking, "browser"),
            json::parse(R"({"type":"browser","op":"zap","ok":false,"message":"unknown browser action \"zap\""})"));
  ASSERT_TRUE(asking->SendText(R"({"action":"browser"})"));
  EXPECT_EQ(NextMessage(*asking, "browser")["op"], "");

  server->SetWalk({true, ""});
  EXPECT_EQ(json::parse(other->Receive().value_or("null"))["type"], "walk");
  server.reset();  // its tasks are done
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].second, (std::map<std::string, std::string>{{"text", "Q1 ✓"}}));
  EXPECT_TRUE(asked[1].second.empty());
}

TEST_F(ServerTest, PushesReachEveryPage) {
  Start();
  auto a = Page();
  auto b = Page();
  ASSERT_TRUE(a && b);
  // A page takes part in pushes from its "init" on.
  ASSERT_FALSE(NextMessage(*a, "init").is_null());
  ASSERT_FALSE(NextMessage(*b, "init").is_null());
  ScanProgress progress;
  progress.Phase = "done";
  progress.Message = "Finished";
  progress.Error = "no questions";
  progress.QuestionsFound = 3;
  progress.QuestionsComplete = 2;
  progress.QuestionsPartial = 1;
  server->SetScanProgress(progress);
  server->SetWalk({false, "Walk stopped"});
  server->SetKeepRecording(true);
  server->SetRunning(true);
  for (auto* page : {a.get(), b.get()}) {
    EXPECT_EQ(NextMessage(*page, "scan")["scan"],
              json::parse(R"({"phase":"done","message":"Finished","error":"no questions","recording":false,)"
                          R"("questions_found":3,"questions_complete":2,"questions_partial":1})"));
    EXPECT_EQ(NextMessage(*page, "walk")["walk"], json::parse(R"({"running":false,"message":"Walk stopped"})"));
    EXPECT_EQ(NextMessage(*page, "keep_recording")["keep_recording"], true);
    EXPECT_EQ(NextMessage(*page, "status")["running"], true);
  }
}

// A page that stops reading must not hold up the others.
TEST_F(ServerTest, AStalledPageIsDroppedWithoutHoldingUpTheOthers) {
  Start();
  auto stalled = WsClient::Dial(server->Port(), "/ws", {{"Origin", Origin()}}, 4096);
  ASSERT_TRUE(stalled && (*stalled)->Status() == 101);
  // It reads its "init", so it is in the set, and then nothing more.
  ASSERT_FALSE(NextMessage(**stalled, "init").is_null());
  auto healthy = Page();
  ASSERT_TRUE(healthy);
  ASSERT_FALSE(NextMessage(*healthy, "init").is_null());
  const std::string raw(8 << 10, 'r');
  // Far more than the socket buffers and the outbox hold; the healthy page
  // keeps up, staying at most kWindow behind.
  constexpr int kResults = 1200;
  constexpr int kWindow = 64;
  int received = 0;
  auto take = [&] {
    auto msg = NextMessage(*healthy, "result");
    EXPECT_EQ(msg["result"]["question"], std::to_string(received));
    ++received;
  };
  for (int i = 0; i < kResults; ++i) {
    server->AddResult({base::Time{}, std::to_string(i), "A", "", "", raw});
    if (i >= kWindow) take();
  }
  while (received < kResults) take();
  EXPECT_TRUE(log.WaitFor("Failed to send to client: more than 256 messages waiting"));
  EXPECT_TRUE((*stalled)->WaitClosed(30s));
}

TEST_F(ServerTest, PastTestsTable) {
  auto past = std::make_shared<FakePastTests>();
  ASSERT_TRUE(base::WriteFile(dir.Join("screens/watch-a/frame_0001.jpg"), "a"));
  ASSERT_TRUE(base::WriteFile(dir.Join("screens/watch-b/frame_0001.jpg"), "b"));
  ASSERT_TRUE(base::WriteFile(dir.Join("tmp/screen_1.jpg"), "c"));
  store::Record ra;
  ra.ID = "watch-a-q1";
  ra.ScanID = "watch-a";
  ra.Number = "1";
  ra.Question = "Q a";
  ra.Choices = {"x", "y"};
  ra.Answer = "x";
  ra.Raw = "raw";
  ra.Frame = "frame_0001.jpg";
  ra.Sightings = 2;
  ra.Source = "screen";
  ra.At = base::Time{} + 2s;
  ra.ReadMS = 10;
  ra.AnswerMS = 20;
  store::Record rb = ra;
  rb.ID = "watch-b-q1";
  rb.ScanID = "watch-b";
  rb.Choices.clear();
  store::Record cap;
  cap.ID = "img-screen_1.jpg";
  cap.Question = "Q c";
  cap.Frame = "screen_1.jpg";
  store::Record lost = rb;
  lost.Frame = "frame_0404.jpg";
  past->questions["watch-a"] = {ra};
  past->questions["watch-b"] = {rb, lost};
  past->questions["captures"] = {cap};
  store::Summary sb;
  sb.ScanID = "watch-b";
  sb.Questions = 2;
  sb.First = base::Time{} + 1s;
  sb.Last = base::Time{} + 3s;
  sb.Sources = {"screen"};
  sb.Preview = "Q a";
  store::Summary sc;
  sc.ScanID = "captures";
  sc.Captures = true;
  sc.Questions = 1;
  sc.Preview = "Q c";
  past->summaries = {sb, sc};
  // Two timings of one session: the later in the list wins.
  store::Timing early;
  early.ScanID = "watch-b";
  early.TotalMS = 5;
  store::Timing later;
  later.ScanID = "watch-b";
  later.StartedAt = base::Time{} + 1s;
  later.FirstAnswerAt = base::Time{} + 2500ms;
  later.RecordedMS = 900;
  later.SelectionMS = 1;
  later.AnalysisMS = 400;
  later.TotalMS = 7;
  later.ReadWorkMS = 500;
  later.AnswerWorkMS = 500;
  later.FramesInRecording = 9;
  later.FramesSampled = 8;
  later.FramesKept = 3;
  later.Streamed = true;
  past->timings = {early, later};

  Start([&](Server& s) { s.SetPastTests(past); });
  auto list = Fetch("/api/tests?scan=");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"({"enabled":true,"tests":[{"scan_id":"watch-b","captures":false,"questions":2,)"
            R"("first":"1970-01-01T00:00:01Z","last":"1970-01-01T00:00:03Z","sources":["screen"],"preview":"Q a",)"
            R"("timing":{"total_ms":7,"selection_ms":1,"analysis_ms":400,"read_work_ms":500,"answer_work_ms":500,)"
            R"("frames_in_recording":9,"frames_sampled":8,"frames_kept":3,"concurrency":2.5,"streamed":true,)"
            R"("recorded_ms":900,"first_answer_ms":1500}},)"
            R"({"scan_id":"captures","captures":true,"questions":1,"first":"0001-01-01T00:00:00Z",)"
            R"("last":"0001-01-01T00:00:00Z","sources":[],"preview":"Q c"}]})"
            "\n");
  EXPECT_EQ(past->TimingLimits(), std::vector<int>{0});

  // Every session's first frame is "frame_0001.jpg": each question names its own.
  auto b = json::parse(Fetch("/api/tests?scan=watch-b&scan=watch-a").body);
  EXPECT_EQ(b["scan_id"], "watch-b");
  ASSERT_EQ(b["questions"].size(), 2u);
  EXPECT_EQ(b["questions"][0],
            json::parse(R"({"id":"watch-b-q1","number":"1","question":"Q a","choices":null,"answer":"x","raw":"raw",)"
                        R"("frame":"frame_0001.jpg","sightings":2,"source":"screen","at":"1970-01-01T00:00:02Z",)"
                        R"("read_ms":10,"answer_ms":20,"image_url":"/api/image?dir=watch-b&name=frame_0001.jpg"})"));
  EXPECT_EQ(b["questions"][1]["image_url"], "");
  EXPECT_EQ(Fetch(b["questions"][0]["image_url"].get<std::string>()).body, "b");
  auto a = json::parse(Fetch("/api/tests?scan=watch-a").body);
  EXPECT_EQ(a["questions"][0]["choices"], json::parse(R"(["x","y"])"));
  EXPECT_EQ(Fetch(a["questions"][0]["image_url"].get<std::string>()).body, "a");
  auto c = json::parse(Fetch("/api/tests?scan=captures").body);
  EXPECT_EQ(c["questions"][0]["image_url"], "/api/image?name=screen_1.jpg");
}

TEST_F(ServerTest, PastTestsFailures) {
  auto past = std::make_shared<FakePastTests>();
  store::Summary summary;
  summary.ScanID = "watch-a";
  summary.Questions = 1;
  past->summaries = {summary};
  store::Timing timing;
  timing.ScanID = "watch-a";
  past->timings = {timing};
  Start([&](Server& s) { s.SetPastTests(past); });

  past->timings_error = base::Error("node unreachable");
  auto no_timings = json::parse(Fetch("/api/tests").body);
  EXPECT_FALSE(no_timings["tests"][0].contains("timing"));
  EXPECT_TRUE(log.WaitFor("could not read scan timings: node unreachable"));

  past->questions_error = base::Error("boom");
  auto q = Fetch("/api/tests?scan=watch-a");
  EXPECT_EQ(q.status, 502);
  EXPECT_EQ(q.body, "could not read that test: boom\n");
  past->summaries_error = base::Error("bang");
  auto s = Fetch("/api/tests");
  EXPECT_EQ(s.status, 502);
  EXPECT_EQ(s.body, "could not list past tests: bang\n");
}

TEST_F(ServerTest, WithoutAStoreTestsAreNotKept) {
  Start();
  auto r = Fetch("/api/tests");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":false,\"tests\":[]}\n");
}

TEST_F(ServerTest, StoredFramesAreServed) {
  ASSERT_TRUE(base::WriteFile(dir.Join("screens/watch-b/frame_0001.jpg"), "0123456789"));
  Start();
  auto whole = Fetch("/api/image?dir=watch-b&name=frame_0001.jpg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.Header("Content-Type"), "image/jpeg");
  auto part = Fetch("/api/image?dir=watch-b&name=frame_0001.jpg", "GET", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  auto again = Fetch("/api/image?dir=watch-b&name=frame_0001.jpg", "GET", "",
                     {{"If-Modified-Since", whole.Header("Last-Modified").value_or("")}});
  EXPECT_EQ(again.status, 304);
  for (const char* bad : {"/api/image", "/api/image?name=..", "/api/image?name=a.gif",
                          "/api/image?dir=..&name=frame_0001.jpg", "/api/image?name=watch-b%2Fframe_0001.jpg"}) {
    auto r = Fetch(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }

  // A session that began after the dashboard is served from its first progress report.
  ASSERT_TRUE(base::MkdirAll(dir.Join("screens/watch-c")));
  ASSERT_TRUE(base::WriteFile(dir.Join("screens/watch-c/frame_0001.jpg"), "c"));
  EXPECT_EQ(Fetch("/api/image?dir=watch-c&name=frame_0001.jpg").status, 404);
  ScanProgress recording;
  recording.Phase = "recording";
  recording.Recording = true;
  server->SetScanProgress(recording);
  EXPECT_EQ(Fetch("/api/image?dir=watch-c&name=frame_0001.jpg").body, "c");
}

TEST_F(ServerTest, TheEmbeddedPageIsServed) {
  Start();
  auto page = Fetch("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, base::ReadFile("static/index.html").value_or("<unreadable>"));
  EXPECT_EQ(Fetch("/samples/").body, base::ReadFile("static/samples/index.html").value_or("<unreadable>"));
  EXPECT_EQ(Fetch("/nothing-here").status, 404);
  auto ws_without_upgrade = Fetch("/ws");
  EXPECT_EQ(ws_without_upgrade.status, 400);
}

TEST_F(ServerTest, StartReportsAPortInUse) {
  Start();
  Server second(server->Port(), "", "", "");
  second.SetLogger(log.logger());
  auto r = second.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: address already in use", server->Port()));
}

}  // namespace
}  // namespace zelt::web
