#include "internal/web/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/http/local_caller.h"
#include "base/http/serve_content.h"
#include "base/http/server.h"
#include "base/http/sniff.h"
#include "base/os_file.h"
#include "base/utf8.h"
#include "internal/web/image_roots_internal.h"
#include "internal/web/json_internal.h"
#include "internal/web/multipart_internal.h"
#include "internal/web/save_new.h"
#include "internal/web/static_files_internal.h"
#include "internal/web/task_group_internal.h"

namespace zelt::web {
namespace {

using base::http::Exchange;
using base::http::LoopbackHost;
using base::http::Request;
using base::http::Response;
using base::http::SameOrigin;
using base::http::TextError;

// How long one write to a page may take before the page is dropped; also
// how long a connection may sit idle.
constexpr std::chrono::seconds kWriteDeadline{10};
// Messages that may wait for a page before it counts as stalled and is closed.
constexpr std::size_t kOutboxLimit = 256;
constexpr std::size_t kUploadLimit = std::size_t{32} << 20;
constexpr std::size_t kBodyLimit = std::size_t{1} << 20;

Response JsonReply(const Json& j) {
  auto text = base::GoJSON(j);
  if (!text) return TextError(500, text.error().Text());
  return Response::Json(200, *text + "\n");
}

// One open page and the messages on their way to it. A sender of its own
// writes them, so a page that stops reading holds up only itself: its write
// fails at the server's write deadline, and a page that falls too far behind
// is closed (it reconnects and starts again from "init").
class Page {
 public:
  Page(base::http::WebSocket& ws, base::Logger& log) : ws_(ws), log_(log), sender_([this] { Run(); }) {}
  ~Page() { Stop(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Queues text for the page without waiting; nothing once the page is done.
  void Send(std::string text) {
    bool overflowed = false;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      if (out_.size() >= kOutboxLimit) {
        done_ = true;
        overflowed_ = overflowed = true;
        out_.clear();
      } else {
        out_.push_back(std::move(text));
      }
    }
    wake_.notify_all();
    if (overflowed) log_.Print(fmt::format("Failed to send to client: more than {} messages waiting", kOutboxLimit));
  }

  // Ends the sender; the WebSocket must stay usable until this returns.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
  }

 private:
  void Run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return done_ || !out_.empty(); });
        if (done_) break;
        text = std::move(out_.front());
        out_.pop_front();
      }
      if (auto sent = ws_.SendText(text); !sent) {
        log_.Print("Failed to send to client: " + sent.error().Text());
        std::lock_guard lock(mu_);
        done_ = true;
        out_.clear();
        return;
      }
    }
    bool overflowed;
    {
      std::lock_guard lock(mu_);
      overflowed = overflowed_;
    }
    // The write under way when the page fell behind has ended, by now or by its deadline.
    if (overflowed) ws_.Close();
  }

  base::http::WebSocket& ws_;
  base::Logger& log_;
  std::mutex mu_;  // guards out_, done_, overflowed_
  std::condition_variable wake_;
  std::deque<std::string> out_;
  bool done_ = false;
  bool overflowed_ = false;
  std::thread sender_;  // last: it starts at construction
};

class StoreTests final : public PastTests {
 public:
  explicit StoreTests(store::Store s) : s_(std::move(s)) {}
  base::Result<std::vector<store::Record>> Questions(std::string_view scan_id) const override {
    return s_.Questions(scan_id);
  }
  base::Result<std::vector<store::Summary>> Summaries() const override { return s_.Summaries(); }
  base::Result<std::vector<store::Timing>> Timings(int limit) const override { return s_.Timings(limit); }

 private:
  store::Store s_;
};

}  // namespace

std::shared_ptr<PastTests> FromStore(store::Store s) { return std::make_shared<StoreTests>(std::move(s)); }

struct Server::Impl {
  Impl(int p, std::string uploads, std::string temp, std::string scan)
      : port(p),
        upload_dir(uploads.empty() ? "/tmp/corvale/uploads" : uploads),
        roots(std::move(uploads), std::move(temp), std::move(scan)),
        statics(EmbeddedFiles()) {}

  void Handle(Exchange& ex);
  void HandleWebSocket(Exchange& ex);
  Response HandleAPI();
  void HandleUpload(Exchange& ex);
  Response HandleImage(const Request& req);
  Response HandleTests(const Request& req);
  void HandlePreview(Exchange& ex);

  std::optional<std::string> InitMessage();
  void OnMessage(const std::shared_ptr<Page>& page, const std::string& text);
  void Browser(const std::shared_ptr<Page>& page, std::map<std::string, std::string> msg);
  void Broadcast(const Json& msg);
  void SetKeepRecording(bool on);
  std::string RecordImageURL(const store::Record& r) const;

  const int port;
  const std::string upload_dir;
  ImageRoots roots;  // its own lock stands for the scan lock over the roots
  const StaticFiles statics;
  base::Logger* log = &base::Log();

  Callback on_capture, on_start, on_stop, on_scan_start, on_scan_stop;
  std::function<void(const std::string&)> on_upload;
  std::function<void(bool)> on_keep_recording;
  BrowserFunc on_browser;
  std::shared_ptr<PastTests> past_tests;
  std::shared_ptr<PreviewFeed> preview;

  std::shared_mutex history_mu;  // guards history
  std::vector<Result> history;

  std::mutex clients_mu;  // guards clients
  std::set<std::shared_ptr<Page>> clients;

  std::shared_mutex scan_mu;  // guards walk, scan, keep_recording
  WalkState walk;
  ScanProgress scan;
  bool keep_recording = false;

  std::shared_mutex running_mu;  // guards running
  bool running = false;

  std::unique_ptr<base::http::Server> http;
  std::atomic<std::uint16_t> bound_port{0};
  TaskGroup tasks;
};

void Server::Impl::Handle(Exchange& ex) {
  const Request& req = ex.Req();
  auto host = req.Header("Host");
  if (!host || !LoopbackHost(*host, bound_port.load())) return ex.Reply(TextError(403, "invalid Host header"));
  if (req.method == "POST" && !SameOrigin(req)) return ex.Reply(TextError(403, "cross-origin request refused"));
  const std::string& path = req.path;
  if (path == "/ws") return HandleWebSocket(ex);
  if (path == "/api/history") return ex.Reply(HandleAPI());
  if (path == "/api/upload") return HandleUpload(ex);
  if (path == "/api/image") return ex.Reply(HandleImage(req));
  if (path == "/api/tests") return ex.Reply(HandleTests(req));
  if (path == "/api/preview") return HandlePreview(ex);
  ex.Reply(statics.Serve(req));
}

void Server::Impl::HandleWebSocket(Exchange& ex) {
  if (!SameOrigin(ex.Req())) {
    log->Print("WebSocket upgrade failed: request origin not allowed");
    return ex.Reply(TextError(403, "request origin not allowed"));
  }
  auto ws = ex.AcceptWebSocket();
  if (!ws) {
    log->Print("WebSocket upgrade failed: " + ws.error().Text());
    return ex.Reply(TextError(400, ws.error().Text()));
  }
  auto page = std::make_shared<Page>(**ws, *log);
  {
    std::lock_guard lock(clients_mu);
    clients.insert(page);
  }
  if (auto init = InitMessage()) page->Send(std::move(*init));
  for (;;) {
    auto msg = (*ws)->Receive();
    if (!msg) break;
    OnMessage(page, *msg);
  }
  {
    std::lock_guard lock(clients_mu);
    clients.erase(page);
  }
  page->Stop();
}

std::optional<std::string> Server::Impl::InitMessage() {
  Json j = {{"type", "init"}};
  {
    std::shared_lock lock(history_mu);
    Json list = Json::array();
    for (const auto& r : history) list.push_back(ToJSON(r));
    j["history"] = std::move(list);
  }
  {
    std::shared_lock lock(running_mu);
    j["running"] = running;
  }
  {
    std::shared_lock lock(scan_mu);
    j["scan"] = ToJSON(scan);
    j["keep_recording"] = keep_recording;
    j["browser"] = static_cast<bool>(on_browser);
    j["walk"] = ToJSON(walk);
  }
  if (preview) j["preview"] = ToJSON(preview->State());
  auto text = base::GoJSON(j);
  if (!text) {
    log->Print("Failed to marshal broadcast message: " + text.error().Text());
    return std::nullopt;
  }
  return *text;
}

void Server::Impl::OnMessage(const std::shared_ptr<Page>& page, const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  std::map<std::string, std::string> msg;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return;
    msg[key] = value.get<std::string>();
  }
  auto action = msg.find("action");
  if (action == msg.end()) return;
  const std::string& a = action->second;
  auto run = [&](const Callback& cb) {
    if (cb) tasks.Go(cb);
  };
  if (a == "start") return run(on_start);
  if (a == "stop") return run(on_stop);
  if (a == "capture") return run(on_capture);
  if (a == "scan_start") return run(on_scan_start);
  if (a == "scan_stop") return run(on_scan_stop);
  if (a == "keep_recording") {
    if (!on_keep_recording) return;
    auto v = msg.find("value");
    bool on = v != msg.end() && v->second == "true";
    on_keep_recording(on);
    return SetKeepRecording(on);
  }
  if (a == "browser" && on_browser) {
    tasks.Go([this, page, msg = std::move(msg)]() mutable { Browser(page, std::move(msg)); });
  }
}

void Server::Impl::Browser(const std::shared_ptr<Page>& page, std::map<std::string, std::string> msg) {
  std::string op;
  if (auto it = msg.find("op"); it != msg.end()) {
    op = std::move(it->second);
    msg.erase(it);
  }
  msg.erase("action");
  auto said = on_browser(op, msg);
  Json answer = {{"type", "browser"},
                 {"op", op},
                 {"ok", said.has_value()},
                 {"message", said ? *said : said.error().Text()}};
  auto text = base::GoJSON(answer);
  if (!text) return log->Print("Failed to marshal broadcast message: " + text.error().Text());
  page->Send(std::move(*text));
}

void Server::Impl::Broadcast(const Json& msg) {
  auto text = base::GoJSON(msg);
  if (!text) return log->Print("Failed to marshal broadcast message: " + text.error().Text());
  std::lock_guard lock(clients_mu);
  for (const auto& page : clients) page->Send(*text);
}

Response Server::Impl::HandleAPI() {
  Json list = Json::array();
  {
    std::shared_lock lock(history_mu);
    for (const auto& r : history) list.push_back(ToJSON(r));
  }
  return JsonReply({{"history", std::move(list)}});
}

void Server::Impl::HandleUpload(Exchange& ex) {
  const Request& req = ex.Req();
  if (req.method != "POST") return ex.Reply(TextError(405, "POST required"));
  constexpr std::string_view kMalformed = "upload too large or malformed";
  if (req.body_too_large) return ex.Reply(TextError(400, kMalformed));
  auto boundary = MultipartBoundary(req.Header("Content-Type").value_or(""));
  if (!boundary) return ex.Reply(TextError(400, kMalformed));
  auto parts = ParseMultipart(req.body, *boundary);
  if (!parts) return ex.Reply(TextError(400, kMalformed));
  const FormPart* image = nullptr;
  for (const auto& p : *parts) {
    if (p.name == "image" && !p.filename.empty()) {
      image = &p;
      break;
    }
  }
  if (image == nullptr) return ex.Reply(TextError(400, "missing 'image' field"));

  std::string type = base::http::DetectContentType(image->data);
  std::string ext;
  if (type == "image/jpeg") {
    ext = ".jpg";
  } else if (type == "image/png") {
    ext = ".png";
  } else {
    return ex.Reply(TextError(415, "only JPEG and PNG are supported (got " + type + ")"));
  }
  // Windows ignores the mode: a folder made here gets the owner-only access list instead.
  const bool made = base::KindOf(upload_dir) == base::PathKind::kMissing;
  if (!base::MkdirAll(upload_dir, 0700) || (made && base::RestrictToOwner(upload_dir) != 0))
    return ex.Reply(TextError(500, "could not create upload directory"));
  auto saved = SaveNew(upload_dir, UploadStem(std::chrono::system_clock::now()), ext, image->data);
  if (!saved) return ex.Reply(TextError(500, "could not save upload"));

  log->Print(fmt::format("📤 Received upload {} ({} bytes, {}) -> {}", base::Quote(base::TrimSpace(image->filename)),
                         image->data.size(), type, *saved));
  ex.Reply(JsonReply({{"ok", true}, {"path", *saved}, {"bytes", image->data.size()}}));
  if (on_upload) {
    tasks.Go([cb = on_upload, path = *saved] { cb(path); });
  }
}

Response Server::Impl::HandleImage(const Request& req) {
  std::string name = req.Param("name").value_or("");
  std::string dir = req.Param("dir").value_or("");
  auto path = roots.Resolve(dir, name);
  if (!path) return TextError(404, "404 page not found");
  auto data = base::ReadFile(*path);
  base::Time modified{};
  if (!data || base::ModTimeAt(*path, modified) != 0) return TextError(404, "404 page not found");
  Response r = base::http::ServeContent(req, name, *data, modified);
  r.headers.emplace_back("Cache-Control", "public, max-age=86400, immutable");
  return r;
}

std::string Server::Impl::RecordImageURL(const store::Record& r) const {
  if (r.ScanID.empty()) return roots.URL(r.Frame);
  return roots.URL(r.ScanID, base::Utf8Path(base::FsPath(r.Frame).filename()));
}

Response Server::Impl::HandleTests(const Request& req) {
  if (!past_tests) return JsonReply({{"enabled", false}, {"tests", Json::array()}});
  std::string scan_id = req.Param("scan").value_or("");
  if (!scan_id.empty()) {
    auto records = past_tests->Questions(scan_id);
    if (!records) return TextError(502, "could not read that test: " + records.error().Text());
    Json list = Json::array();
    for (const auto& r : *records) list.push_back(RecordJSON(r, RecordImageURL(r)));
    return JsonReply({{"enabled", true}, {"scan_id", scan_id}, {"questions", std::move(list)}});
  }
  auto summaries = past_tests->Summaries();
  if (!summaries) return TextError(502, "could not list past tests: " + summaries.error().Text());
  std::unordered_map<std::string, store::Timing> timings;
  if (auto all = past_tests->Timings(0)) {
    for (auto& t : *all) timings.insert_or_assign(t.ScanID, std::move(t));
  } else {
    log->Print("could not read scan timings: " + all.error().Text());
  }
  Json list = Json::array();
  for (const auto& s : *summaries) {
    auto t = timings.find(s.ScanID);
    list.push_back(TestJSON(s, t == timings.end() ? nullptr : &t->second));
  }
  return JsonReply({{"enabled", true}, {"tests", std::move(list)}});
}

void Server::Impl::HandlePreview(Exchange& ex) {
  if (!preview) return ex.Reply(TextError(404, "no camera"));
  Subscription sub = preview->Subscribe();
  auto& w = ex.Stream();
  if (w.WriteHead(200, {{"Content-Type", "multipart/x-mixed-replace; boundary=frame"}, {"Cache-Control", "no-store"}})) {
    while (auto frame = sub.frames->Pop(w.Ctx())) {
      std::string part = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", frame->size());
      part += *frame;
      part += "\r\n";
      if (!w.Write(part)) break;
    }
  }
  sub.cancel();
}

Server::Server(int port, std::string upload_dir, std::string temp_dir, std::string scan_dir)
    : impl_(std::make_unique<Impl>(port, std::move(upload_dir), std::move(temp_dir), std::move(scan_dir))) {}

Server::~Server() {
  Stop();
  if (impl_->preview) impl_->preview->OnState({});
  impl_->tasks.Wait();
}

void Server::SetOnCapture(Callback f) { impl_->on_capture = std::move(f); }
void Server::SetOnUpload(std::function<void(const std::string&)> f) { impl_->on_upload = std::move(f); }
void Server::SetOnStart(Callback f) { impl_->on_start = std::move(f); }
void Server::SetOnStop(Callback f) { impl_->on_stop = std::move(f); }
void Server::SetOnScanStart(Callback f) { impl_->on_scan_start = std::move(f); }
void Server::SetOnScanStop(Callback f) { impl_->on_scan_stop = std::move(f); }
void Server::SetOnKeepRecording(std::function<void(bool)> f) { impl_->on_keep_recording = std::move(f); }
void Server::SetOnBrowser(BrowserFunc f) { impl_->on_browser = std::move(f); }
void Server::SetPastTests(std::shared_ptr<PastTests> p) { impl_->past_tests = std::move(p); }
void Server::SetLogger(base::Logger& log) { impl_->log = &log; }

void Server::SetPreview(std::shared_ptr<PreviewFeed> feed) {
  impl_->preview = std::move(feed);
  if (!impl_->preview) return;
  impl_->preview->OnState([impl = impl_.get()](const std::string& state, const std::string& message) {
    impl->Broadcast({{"type", "preview"}, {"preview", ToJSON(PreviewState{state, message})}});
  });
}

void Server::AddResult(Result r) {
  r.ImageURL = impl_->roots.URL(r.ImagePath);
  Json msg = {{"type", "result"}, {"result", ToJSON(r)}};
  {
    std::unique_lock lock(impl_->history_mu);
    impl_->history.push_back(std::move(r));
  }
  impl_->Broadcast(msg);
}

void Server::SetScanProgress(ScanProgress p) {
  impl_->roots.Refresh();
  Json msg = {{"type", "scan"}, {"scan", ToJSON(p)}};
  {
    std::unique_lock lock(impl_->scan_mu);
    impl_->scan = std::move(p);
  }
  impl_->Broadcast(msg);
}

void Server::SetWalk(WalkState w) {
  Json msg = {{"type", "walk"}, {"walk", ToJSON(w)}};
  {
    std::unique_lock lock(impl_->scan_mu);
    impl_->walk = std::move(w);
  }
  impl_->Broadcast(msg);
}

void Server::Impl::SetKeepRecording(bool on) {
  {
    std::unique_lock lock(scan_mu);
    keep_recording = on;
  }
  Broadcast({{"type", "keep_recording"}, {"keep_recording", on}});
}

void Server::SetKeepRecording(bool on) { impl_->SetKeepRecording(on); }

void Server::SetRunning(bool running) {
  {
    std::unique_lock lock(impl_->running_mu);
    impl_->running = running;
  }
  bool now;
  {
    std::shared_lock lock(impl_->running_mu);
    now = impl_->running;
  }
  impl_->Broadcast({{"type", "status"}, {"running", now}});
}

base::Result<void> Server::Start() {
  Impl& im = *impl_;
  if (im.port < 0 || im.port > 65535) return base::Errorf("invalid dashboard port {}", im.port);
  base::http::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(im.port);
  o.write_timeout = kWriteDeadline;
  o.keep_alive_timeout = kWriteDeadline;
  o.body_limit = [](const Request& head) { return head.path == "/api/upload" ? kUploadLimit : kBodyLimit; };
  im.http = std::make_unique<base::http::Server>(std::move(o), [&im](Exchange& ex) { im.Handle(ex); });
  if (auto started = im.http->Start(); !started) return started;
  im.bound_port = im.http->Port();
  im.log->Print("🌐 Web interface available at " + URL());
  return base::Ok();
}

std::uint16_t Server::Port() const { return impl_->bound_port.load(); }

std::string Server::URL() const { return fmt::format("http://localhost:{}", Port()); }

void Server::Stop() {
  if (impl_->http) impl_->http->Stop();
}

}  // namespace zelt::web
