#include "windows/internal/platform/testing/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/websocket_client.h"
#include "tests/support/wait.h"

namespace zelt::platform::x11 {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kChromiumStartTimeout = 60s;
constexpr auto kLoadTimeout = 30s;
constexpr auto kCallTimeout = 30s;  // generous: tests share a loaded machine

}  // namespace

std::string Chromium::Program() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

zelt::testkit::Need Chromium::Needed() {
  return zelt::testkit::Package("chromium", Program().empty() ? "/usr/bin/chromium is not installed" : "");
}

base::Result<std::unique_ptr<Chromium>> Chromium::Start(const std::string& display, Size window,
                                                        const std::string& url) {
  const std::string program = Program();
  if (program.empty()) return base::Errorf("Chromium is not installed");
  auto profile = base::TempPath::MakeDir("zelt-chromium-");
  if (!profile) return base::Wrapf(profile.error(), "making a profile folder");
  std::vector<std::string> args{program,
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-gpu",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--password-store=basic",
                                "--noerrdialogs",
                                "--disable-features=Translate,MediaRouter",
                                "--force-device-scale-factor=1",
                                "--remote-debugging-port=0",
                                "--user-data-dir=" + profile->Path(),
                                "--window-position=0,0",
                                fmt::format("--window-size={},{}", window.width, window.height)};
  // The sandbox needs user namespaces that a root test box seldom gives.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: the child of a threaded program may only exec.
  std::vector<std::string> vars{"DISPLAY=" + display};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    return base::Errorf("starting Chromium: {}", std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);  // one group, so that stopping it takes the helpers too
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const std::string portFile = profile->Join("DevToolsActivePort");
  std::unique_ptr<Chromium> c(new Chromium(pid, std::move(*profile)));
  const bool up = zelt::testkit::WaitUntil(
      [&] {
        auto text = base::ReadFile(portFile);
        if (!text || text->find('\n') == std::string::npos) return false;
        c->port_ = static_cast<std::uint16_t>(std::atoi(text->c_str()));
        return c->port_ != 0;
      },
      kChromiumStartTimeout);
  if (!up) return base::Errorf("Chromium opened no debugging port within {} s", kChromiumStartTimeout.count());
  // The window's tab is listed once it has begun loading.
  const auto loaded = [&] { return c->Evaluate("document.readyState").value_or("") == "complete"; };
  if (!zelt::testkit::WaitUntil(loaded, kLoadTimeout)) return base::Errorf("Chromium did not load {}", url);
  return c;
}

Chromium::~Chromium() {
  kill(-pid_, SIGTERM);
  const bool ended = zelt::testkit::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
  if (!ended) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  kill(-pid_, SIGKILL);  // helpers that outlived the browser
}

base::Result<json> Chromium::Call(std::string_view method, json params) {
  auto list = base::http::Do({.url = fmt::format("http://127.0.0.1:{}/json/list", port_), .timeout = kCallTimeout});
  if (!list) return std::unexpected(list.error());
  const json targets = json::parse(list->body, nullptr, false);
  if (!targets.is_array()) return base::Errorf("the browser's target list is not JSON");
  for (const auto& t : targets) {
    if (!t.is_object() || t.value("type", "") != "page") continue;
    const std::string ws = t.value("webSocketDebuggerUrl", "");
    const std::string prefix = fmt::format("ws://127.0.0.1:{}", port_);
    if (!ws.starts_with(prefix)) continue;
    auto conn = base::http::WebSocketClient::Dial(port_, ws.substr(prefix.size()), {.timeout = kCallTimeout});
    if (!conn) return std::unexpected(conn.error());
    const json msg{{"id", 1}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = (*conn)->SendText(msg.dump()); !sent) return std::unexpected(sent.error());
    while (true) {
      auto text = (*conn)->Receive();
      if (!text) return std::unexpected(text.error());
      json reply = json::parse(*text, nullptr, false);
      if (!reply.is_object() || reply.value("id", 0) != 1) continue;
      if (const auto err = reply.find("error"); err != reply.end())
        return base::Errorf("{}: {}", method, err->dump());
      const auto result = reply.find("result");
      return result != reply.end() ? *result : json();
    }
  }
  return base::Errorf("the browser shows no page");
}

base::Result<void> Chromium::Navigate(const std::string& url) {
  if (auto r = Call("Page.navigate", {{"url", url}}); !r) return std::unexpected(r.error());
  const bool loaded = zelt::testkit::WaitUntil(
      [&] {
        auto v = Evaluate("location.href + ' ' + document.readyState");
        return v && *v == url + " complete";
      },
      kLoadTimeout);
  if (!loaded) return base::Errorf("Chromium did not load {}", url);
  return base::Ok();
}

base::Result<json> Chromium::Evaluate(std::string_view expression) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return r;
  if (const auto failed = r->find("exceptionDetails"); failed != r->end())
    return base::Errorf("the script failed: {}", failed->dump());
  const auto result = r->find("result");
  if (result == r->end() || !result->is_object()) return base::Errorf("the browser sent no result");
  return result->value("value", json());
}

}  // namespace zelt::platform::x11
