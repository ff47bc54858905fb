#include "windows/cmd/zelt/startup.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/os_file.h"
#include "base/stop_request.h"
#include "base/timefmt.h"
#include "internal/output/handler.h"
#include "internal/question/cache.h"
#include "internal/store/store.h"
#include "internal/web/preview.h"
#include "internal/web/save_new.h"
#include "internal/web/server.h"
#include "windows/cmd/zelt/about.h"
#include "windows/cmd/zelt/reporter.h"
#include "windows/cmd/zelt/startup_internal.h"
#include "windows/cmd/zelt/tray.h"
#include "windows/internal/browser/commands.h"
#include "windows/internal/node/node.h"
#include "windows/internal/screen/screen.h"
#include "windows/internal/watch/watch.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;

// Captures wider than this arrive shrunk at the model.
constexpr int kWideCapture = 2560;
constexpr int kModelReadsWidth = 1568;

void Say(std::FILE* out, std::string_view line) {
  fmt::print(out, "{}\n", line);
  std::fflush(out);
}

std::string FirstOf(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!v.empty()) return std::string(v);
  return "";
}

// Everything start-up builds, for the hooks, the tray and the shut-down.
struct App {
  config::Config cfg;
  std::shared_ptr<ai::Client> ai;
  store::Store store;
  std::shared_ptr<output::Handler> out;
  std::shared_ptr<web::Server> server;
  std::shared_ptr<screen::Grabber> grabber;
  std::unique_ptr<watch::Watcher> watcher;
  std::string temp_dir;
  std::unique_ptr<InProcessNode> node;
  std::string dashboard;
  std::shared_ptr<AppReporter> reporter;
  std::shared_ptr<platform::Clock> clock;

  [[noreturn]] void Fatal(std::string_view what, const base::Error& err) {
    if (node) node->Stop();
    base::Log().Fatal(base::Error(fmt::format("{}: {}", what, err.Text())));
  }

  void AnalyseImage(const std::string& path, const std::string& source) {
    auto r = ai->AnswerQuestionWithImage(path);
    if (!r) return reporter->Log("analysis failed: " + r.error().Text());
    (void)out->Output({r->Question, r->Answer, path, r->Raw});
    if (store.Enabled()) {
      store::Record rec;
      rec.Question = r->Question;
      rec.Answer = r->Answer;
      rec.Raw = r->Raw;
      rec.Frame = base::Utf8Path(base::FsPath(path).filename());
      rec.Source = source;
      rec.Model = cfg.AI.AnswerModel;
      rec.At = clock->Now();
      if (auto saved = store.Save({rec}); !saved)
        reporter->Log("could not persist the answer: " + saved.error().Text());
    }
    server->AddResult({clock->Now(), r->Question, r->Answer, path, "", r->Raw});
  }

  void CaptureOnce() {
    auto shot = grabber->Grab();
    if (!shot) return reporter->Log("could not capture: " + shot.error().Text());
    auto jpeg = shot->JPEG(92, 0);
    if (!jpeg) return reporter->Log(jpeg.error().Text());
    if (auto made = base::MkdirAll(temp_dir, 0700); !made)
      return reporter->Log("could not write the capture: " + made.error().Text());
    auto tm = base::LocalTm(clock->Now());
    auto stem = fmt::format("screen_{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A fresh name for each capture: one still being read is never overwritten.
    auto path = web::SaveNew(temp_dir, stem, ".jpg", *jpeg);
    if (!path) return reporter->Log("could not write the capture: " + path.error().Text());
    AnalyseImage(*path, "screen");
  }

  void StartWatching() {
    if (auto r = watcher->Start(); !r) reporter->Log(r.error().Text());
  }

  void WireUp(const platform::Platform& platform, const screen::Target& target) {
    server->SetOnScanStart([this] { StartWatching(); });
    server->SetOnScanStop([this] { watcher->Stop(); });
    server->SetOnStart([this] { StartWatching(); });
    server->SetOnStop([this] { watcher->Stop(); });
    server->SetOnCapture([this] { CaptureOnce(); });
    server->SetOnUpload([this](const std::string& path) { AnalyseImage(path, "upload"); });
    if (store.Enabled()) server->SetPastTests(web::FromStore(store));
    if (auto live = screen::Open(platform, target); live) {
      server->SetPreview(std::make_shared<web::ScreenPreview>(screen::CaptureJPEG(std::move(*live))));
    } else {
      reporter->Log("no live view: " + live.error().Text());
    }
  }
};

}  // namespace

void WarnIfWide(screen::Grabber& grabber, std::FILE* out) {
  auto shot = grabber.Grab();
  if (!shot || shot->Width <= kWideCapture) return;
  Say(out, fmt::format("{}This capture is {} pixels wide, and the model reads about {}.", base::marker::kInfo,
                       shot->Width, kModelReadsWidth));
  Say(out, "   Small text will arrive shrunk. Watching just the window the test is in");
  Say(out, "   (-window \"...\") or a part of the screen (-region x,y,w,h) reads it at full size.");
}

namespace {

class EngineNode final : public InProcessNode {
 public:
  explicit EngineNode(std::unique_ptr<node::Node> n) : n_(std::move(n)) {}
  std::string Addr() override { return n_->Endpoint(); }
  std::string NodeID() override { return n_->NodeID(); }
  std::string Storage() override { return node::Storage(); }
  void Stop() override { n_->Stop(); }

 private:
  std::unique_ptr<node::Node> n_;
};

}  // namespace

base::Result<std::unique_ptr<InProcessNode>> StartNode(const std::string& dir, base::Logger& log) {
  auto n = node::Node::Start(dir, "", "", [&log](std::string_view line) { log.Print("node: " + std::string(line)); });
  if (!n) return std::unexpected(n.error());
  return std::make_unique<EngineNode>(std::move(*n));
}

base::Result<std::unique_ptr<ai::Client>> NewAIClient(const config::Config& cfg, const std::string& backend,
                                                      const std::string& agent, const std::string& node_url,
                                                      const std::string& node_key, const std::string& channel,
                                                      std::FILE* out) {
  ai::Config c;
  c.MaxTokens = cfg.AI.MaxTokens;
  c.MaxConcurrent = cfg.AI.MaxConcurrent;
  c.ExtractModel = cfg.AI.ExtractModel;
  c.AnswerModel = cfg.AI.AnswerModel;
  c.UseVision = true;
  c.APIKey = config::LoadAPIKey();
  c.Channel.NodeURL = FirstOf({node_url, cfg.AI.Channel.URL, cfg.Store.URL});
  c.Channel.NodeKey = FirstOf({node_key, cfg.AI.Channel.Key, cfg.Store.Key});
  c.Channel.Name = FirstOf({channel, cfg.AI.Channel.Name});
  c.Channel.Agent = FirstOf({agent, cfg.AI.Channel.Agent});
  if (auto named = FirstOf({backend, cfg.AI.Backend}); !named.empty()) {
    c.Backend = named;
    return ai::New(c);
  }
  std::optional<base::Error> first;
  for (const char* name : {"channel", "cli", "api"}) {
    c.Backend = name;
    auto client = ai::New(c);
    if (client) return client;
    Say(out, fmt::format("{}Not using the {} backend ({})", base::marker::kInfo, name, client.error().Text()));
    if (!first) first = client.error();
  }
  return std::unexpected(*first);
}

bool NotPaired(const base::Error& err) {
  const std::string& text = err.Text();
  return text.find("is not paired with an agent") != std::string::npos ||
         text.find("no peer called ") != std::string::npos;
}

namespace detail {

LastingTray::LastingTray(std::shared_ptr<platform::Tray> tray) : tray_(std::move(tray)) {}

LastingTray::~LastingTray() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = started_ && !done_;
  }
  if (running) tray_->QuitTray();
}

void LastingTray::EndSession() {
  std::lock_guard lock(mu_);
  session_over_ = true;
  on_event_ = nullptr;
  cv_.notify_all();
}

base::Result<void> LastingTray::OpenTray(std::function<void(platform::TrayEvent)> on_event) {
  std::unique_lock lock(mu_);
  on_event_ = std::move(on_event);
  if (started_) return base::Ok();
  started_ = true;
  std::optional<base::Result<void>> opened;
  // The platform tray belongs to the task that opens it and runs its loop.
  loop_ = std::jthread([this, &opened] {
    auto r = tray_->OpenTray([this](platform::TrayEvent e) { deliver(e); });
    {
      std::lock_guard lock(mu_);
      opened = r;
      cv_.notify_all();
    }
    if (r) {
      tray_->RunTray();
      tray_->CloseTray();
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return opened.has_value(); });
  return *opened;
}

void LastingTray::deliver(platform::TrayEvent e) {
  std::function<void(platform::TrayEvent)> handler;
  {
    std::lock_guard lock(mu_);
    if (!on_event_) return;
    handler = on_event_;
    ++handling_;
  }
  handler(e);
  std::lock_guard lock(mu_);
  --handling_;
  cv_.notify_all();
}

base::Result<void> LastingTray::SetTrayIcon(const platform::Image& icon, std::string_view tooltip) {
  return tray_->SetTrayIcon(icon, tooltip);
}

int LastingTray::ShowTrayMenu(std::span<const platform::MenuItem> items) { return tray_->ShowTrayMenu(items); }

void LastingTray::RunTray() {
  std::unique_lock lock(mu_);
  // The session's tray icon may go once its last event is handled.
  cv_.wait(lock, [&] { return done_ || (session_over_ && handling_ == 0); });
  session_over_ = false;
  on_event_ = nullptr;
}

void LastingTray::QuitTray() { tray_->QuitTray(); }

void LastingTray::CloseTray() {
  std::lock_guard lock(mu_);
  on_event_ = nullptr;
}

platform::Size LastingTray::SmallIconSize() { return tray_->SmallIconSize(); }

}  // namespace detail

namespace {

constexpr auto kPairRetry = std::chrono::seconds(2);

// The port of an address that ends in ":<port>"; 0 when it does not.
int PortOf(const std::string& addr) {
  const auto colon = addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos) return 0;
  const char* end = addr.data() + addr.size();
  auto [at, ec] = std::from_chars(addr.data() + colon + 1, end, port);
  return ec == std::errc() && at == end ? port : 0;
}

// Until the user joins the agent's library, the channel backend is built
// again every 2 s, while platform's tray, which is tray, shows the program's
// icon and menu with nothing behind them yet; nullopt when the user quit
// first (Ctrl-C or the tray's Quit). The tray stays up for the program's own.
std::optional<base::Result<std::unique_ptr<ai::Client>>> WaitUntilPaired(
    const platform::Platform& platform, const std::shared_ptr<detail::LastingTray>& tray, InProcessNode& node,
    const std::string& agent, const std::string& channel,
    const std::function<base::Result<std::unique_ptr<ai::Client>>()>& build) {
  const std::string api = node.Addr();
  Say(stdout, fmt::format("{}Not paired with an agent yet: this node (id {}) at {} does not know {}. Paste the "
                          "agent's invitation link into {}/#peers, or POST {{\"link\": \"…\"}} to {}/api/join; the "
                          "agent must let this node's id send on channel {}.",
                          base::marker::kWarn, node.NodeID().substr(0, 12), api, agent.empty() ? "an agent" : agent,
                          api, api, channel));
  const std::string not_yet =
      fmt::format("Not paired with an agent yet: paste the agent's invitation link into {}/#peers first", api);
  auto warn = [](std::string_view line) { base::Log().Printf("{}{}", base::marker::kWarn, line); };
  std::atomic<bool> quit{false};
  AboutFacts facts;  // nothing but the node is there yet
  facts.node = AboutNode{api, node.Storage()};
  // Until the dashboard runs, the node's own page, where the link goes, is
  // the one to open.
  TrayIcon waiting(platform, PortOf(api),
                   {.capturing = [] { return false; },
                    .watching = [] { return false; },
                    .startWatching = [&not_yet]() -> base::Result<void> { return base::Errorf("{}", not_yet); },
                    .stopWatching = [] {},
                    // Only Quit closes the watcher.
                    .closeWatcher = [&quit] { quit = true; },
                    .captureOnce = [&not_yet, warn] { warn(not_yet); },
                    .about =
                        [shell = platform.shell, facts] {
                          ShowAbout(shell, [facts] { return facts; });
                        },
                    .log = warn});
  std::mutex built_mu;  // guards built
  std::optional<base::Result<std::unique_ptr<ai::Client>>> built;
  std::jthread retry([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, kPairRetry, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      auto client = build();
      lock.lock();
      if (client || !NotPaired(client.error())) {
        {
          std::lock_guard guard(built_mu);
          built = std::move(client);
        }
        tray->EndSession();
        return;
      }
    }
  });
  base::Result<void> ran;
  {
    // Ctrl-C, a termination request or the session's end choose Quit.
    base::StopRequests stop([&waiting] { waiting.OnCommand(kQuit); });
    ran = waiting.Run();
  }
  retry.request_stop();
  retry.join();
  if (!ran) {
    node.Stop();
    base::Log().Fatal(ran.error());
  }
  std::lock_guard guard(built_mu);
  if (quit || !built) return std::nullopt;
  return std::move(*built);
}

}  // namespace

int Run(const Options& opts, const Startup& startup, platform::Platform platform) {
  App app;
  app.cfg = startup.config;
  app.clock = platform.clock;
  const auto& cfg = app.cfg;

  auto backend = FirstOf({opts.ai_backend, cfg.AI.Backend});
  if (backend == "channel" && opts.ai_url.empty() && !opts.no_node) {
    auto node = StartNode(base::Utf8Path(base::FsPath(startup.data_dir) / "node"), base::Log());
    if (!node) app.Fatal("Could not start the Kestrune node the channel needs", node.error());
    app.node = std::move(*node);
    if (app.node) {
      Say(stdout, fmt::format("{}Kestrune node in this process, API at {}", base::marker::kDone, app.node->Addr()));
      Say(stdout, "   " + app.node->Storage());
    }
  }

  auto node_url = FirstOf({opts.ai_url, app.node ? app.node->Addr() : ""});
  auto build = [&] { return NewAIClient(cfg, opts.ai_backend, opts.ai_agent, node_url, opts.ai_key, opts.ai_channel); };
  auto client = build();
  // The in-process node learns its agent by joining the agent's library,
  // which needs the node running: start-up waits for that instead of ending.
  // The tray shown while waiting is the one the program's tray takes over.
  std::shared_ptr<detail::LastingTray> lasting;
  if (!client && app.node && backend == "channel" && NotPaired(client.error())) {
    lasting = std::make_shared<detail::LastingTray>(platform.tray);
    platform.tray = lasting;
    auto paired = WaitUntilPaired(platform, lasting, *app.node, FirstOf({opts.ai_agent, cfg.AI.Channel.Agent}),
                                  FirstOf({opts.ai_channel, cfg.AI.Channel.Name, "corvale"}), build);
    if (!paired) {
      app.node->Stop();
      return 0;
    }
    client = std::move(*paired);
  }
  if (!client) app.Fatal("Could not reach the model", client.error());
  app.ai = std::move(*client);
  Say(stdout, fmt::format("{}AI client initialized ({} backend)", base::marker::kDone, app.ai->Backend()));

  auto out = output::Handler::New(cfg.Output.LogDir, "zelt-windows.log", cfg.Output.Console);
  if (!out) app.Fatal("Could not open the log", out.error());
  app.out = std::move(*out);
  Say(stdout, fmt::format("{}Logging to: {}", base::marker::kDone, app.out->GetLogPath()));

  auto st = store::Store::New(cfg.Store.URL, cfg.Store.Key, cfg.Store.Collection, "",
                              std::chrono::seconds(cfg.Store.TimeoutSec));
  if (!st) app.Fatal("Could not connect to the data engine", st.error());
  app.store = std::move(*st);
  if (app.store.Enabled()) {
    auto n = app.store.Count();
    Say(stdout, fmt::format("{}Persisting answers to {} ({}, {} already stored)", base::marker::kDone, cfg.Store.URL,
                            app.store.Collection(), n ? *n : 0));
  }

  auto cache = std::make_shared<question::Cache>(opts.no_cache ? ""
                                                               : base::Utf8Path(base::FsPath(startup.frame_dir) / "answers.json"));
  if (cache->Len() > 0)
    Say(stdout, fmt::format("♻️  {} previously answered question(s) remembered", cache->Len()));

  auto grabber = screen::Open(platform, startup.target);
  if (!grabber) app.Fatal("Could not start capturing", grabber.error());
  app.grabber = std::move(*grabber);
  Say(stdout, fmt::format("{}Watching {}", base::marker::kDone, app.grabber->Describe()));
  WarnIfWide(*app.grabber);

  app.temp_dir = cfg.App.TempDir;
  app.server = std::make_shared<web::Server>(static_cast<int>(opts.port),
                                             base::Utf8Path(base::FsPath(app.temp_dir) / "uploads"), app.temp_dir,
                                             startup.frame_dir);
  app.reporter = std::make_shared<AppReporter>(app.out, app.server, app.clock);

  watch::Config wc;
  wc.FrameDir = startup.frame_dir;
  wc.PollInterval = opts.poll;
  wc.MoveThreshold = opts.move;
  wc.ChangeThreshold = opts.change;
  wc.StillGrabs = static_cast<int>(opts.still);
  wc.MinInterval = opts.min_interval;
  wc.Quality = static_cast<int>(opts.quality);
  wc.MaxEdge = static_cast<int>(opts.max_edge);
  wc.ExtractModel = cfg.AI.ExtractModel;
  wc.AnswerModel = cfg.AI.AnswerModel;
  auto watcher = watch::Watcher::New(wc, app.grabber, app.store, watch::ClientModel(app.ai), cache, app.reporter,
                                     app.clock);
  if (!watcher) app.Fatal("Could not start the watcher", watcher.error());
  app.watcher = std::move(*watcher);
  app.reporter->SetWatcher(app.watcher.get());

  app.WireUp(platform, startup.target);
  auto pause = browser::WalkPause(std::chrono::duration_cast<platform::Clock::Duration>(opts.min_interval),
                                  std::chrono::duration_cast<platform::Clock::Duration>(opts.poll),
                                  static_cast<int>(opts.still));
  auto browser = browser::WireBrowser(
      platform, startup.target.Window, pause,
      {.capturing = [&app] { return app.watcher->Capturing(); },
       .startWatching = [&app] { return app.watcher->Start(); },
       .setWalk = [&app](bool running, const std::string& m) { app.server->SetWalk({running, m}); },
       .log = [&app](const std::string& line) { app.reporter->Log(line); }});
  app.server->SetOnBrowser([&browser](const std::string& op, const std::map<std::string, std::string>& args) {
    return browser->Action(op, args);
  });

  // The server serves from tasks of its own once started.
  if (auto started = app.server->Start(); !started) app.Fatal("Dashboard failed", started.error());
  app.dashboard = app.server->URL();
  Say(stdout, "");
  Say(stdout, "🌐 Dashboard: " + app.dashboard);

  if (opts.watch) {
    if (auto r = app.watcher->Start(); !r)
      base::Log().Printf("{}Could not start watching: {}", base::marker::kWarn, r.error().Text());
  }
  if (!opts.console) platform.shell->HideConsole();

  TrayIcon tray(platform, static_cast<int>(app.server->Port()),
                {.capturing = [&app] { return app.watcher->Capturing(); },
                 .watching = [&app] { return app.watcher->Watching(); },
                 .startWatching = [&app] { return app.watcher->Start(); },
                 .stopWatching = [&app] { app.watcher->Stop(); },
                 .closeWatcher = [&app] { app.watcher->Close(); },
                 .captureOnce = [&app] { app.CaptureOnce(); },
                 .about =
                     [&app, shell = platform.shell] {
                       ShowAbout(shell, [&app] {
                         AboutFacts f;
                         f.model = app.ai->Backend();
                         if (app.node) f.node = AboutNode{app.node->Addr(), app.node->Storage()};
                         f.dashboard = app.dashboard;
                         f.watching = app.grabber->Describe();
                         return f;
                       });
                     },
                 .log = [&app](std::string_view m) { app.reporter->Log(m); }});
  app.reporter->SetTray([&tray](bool capturing, bool watching) { tray.SetState(capturing, watching); });
  {
    // Ctrl-C, a termination request or the session's end choose Quit.
    base::StopRequests stop([&tray] { tray.OnCommand(kQuit); });
    if (auto r = tray.Run(); !r) base::Log().Fatal(r.error());
  }
  app.reporter->SetTray({});

  app.watcher->Close();
  (void)app.grabber->Close();
  (void)app.out->Close();
  if (app.node) app.node->Stop();
  return 0;
}

}  // namespace zelt
