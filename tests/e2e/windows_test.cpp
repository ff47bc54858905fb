// The built zelt.exe on a Windows desktop (wine's, on an X server) as its
// user has it: the displays it lists, its start at sign-in as reg reads it
// back, its tray icon with the battery glyph, used with SendInput's mouse
// and keyboard: the dashboard opened in a recording browser, watching
// stopped, the About box and Quit; and a quiz window it watches, answered
// through the stand-in Messages API into its answer log and dashboard.

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "base/file.h"
#include "base/http/client.h"
#include "base/os_file.h"
#include "base/wide.h"
#include "internal/ai/extract.h"
#include "tests/e2e/output.h"
#include "tests/fakes/anthropic/fake_anthropic.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "windows/internal/battery/battery.h"
#include "windows/internal/platform/testing/win32_tray.h"
#include "windows/internal/platform/testing/win32_window.h"
#include "windows/internal/platform/win32/gdi_desktop.h"
#include "windows/internal/platform/win32/notify_tray.h"
#include "windows/internal/platform/win32/system_power.h"

namespace {

using namespace std::chrono_literals;
namespace win32 = zelt::platform::win32;
namespace wt = zelt::platform::win32::testing;
using zelt::testkit::ChildProcess;
using zelt::testkit::ZeltProcess;

// A path of the build as this program's system names it: under wine the
// build's Linux paths lie on a drive of their own.
std::string SystemPath(const std::string& built) {
  if (!built.starts_with('/')) return built;
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos == nullptr) return built;
  WCHAR* dos = to_dos(built.c_str());
  if (dos == nullptr) return built;
  std::wstring path(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  return base::Narrow(path);
}

const std::string kZelt = SystemPath(ZELT_BINARY);

// A Windows program's text output, its CR LF line ends read as LF.
std::string Lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The system's reg command, as a user would read the value back.
zelt::testkit::RunResult Reg(std::vector<std::string> args) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  args.insert(args.begin(), base::Narrow(std::wstring_view(dir, n)) + "\\reg.exe");
  return zelt::testkit::RunProgram(args);
}

const std::string kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

class WindowsDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { ZELT_NEED(wt::DesktopNeed()); }

  zelt::testkit::TempDir tmp_{"zelt-e2e-windows"};
  // The model's service is out of reach: the tray and its menu need none.
  std::map<std::string, std::string> env_{
      {"ANTHROPIC_API_KEY", "test-key"},
      {"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", zelt::testkit::ClosedPort())}};
};

TEST_F(WindowsDesktopTest, ListsTheDisplaysOfTheDesktop) {
  ChildProcess listed(kZelt, {"-list-displays"}, env_);
  ASSERT_EQ(listed.Wait(), 0) << listed.Err();
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  EXPECT_EQ(Lines(listed.Out()), fmt::format("Displays, left to right:\n"
                                      "  -monitor 1   {:5}x{:<5} at 0,0   {}  (primary, and what -monitor 0 means)\n",
                                      w, h, base::Narrow(info.szDevice)));
}

// The Run key's value as the system keeps it, in UTF-8.
std::optional<std::string> RunValue(const wchar_t* name) {
  wchar_t buf[2048];
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, RRF_RT_REG_SZ,
                   nullptr, buf, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return base::Narrow(buf);
}

TEST_F(WindowsDesktopTest, StartsAtSignInAsRegReadsItBack) {
  // A text outside the ANSI code page reaches the program whole.
  ChildProcess on(kZelt, {"-autostart", "on", "-port", "9000", "-window", "Quiz één ✓"}, env_);
  ASSERT_EQ(on.Wait(), 0) << on.Out() << on.Err();
  const std::string program = kZelt.find(' ') == std::string::npos ? kZelt : '"' + kZelt + '"';
  const std::string command = program + R"( -port=9000 -window="Quiz één ✓")";
  EXPECT_EQ(Lines(on.Out()), "✅ Zelt will start when you sign in, as:\n   " + command +
                          "\n   Turn it off again with: zelt -autostart off\n");
  EXPECT_EQ(RunValue(L"Zelt"), command);
  auto q = Reg({"query", kRunKey, "/v", "Zelt"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_NE(Lines(q.out).find("REG_SZ"), std::string::npos) << q.out;
  EXPECT_NE(Lines(q.out).find(program + " -port=9000 -window="), std::string::npos) << q.out;

  ChildProcess off(kZelt, {"-autostart", "off"}, env_);
  ASSERT_EQ(off.Wait(), 0) << off.Err();
  EXPECT_EQ(Lines(off.Out()), "✅ Zelt will no longer start when you sign in\n");
  q = Reg({"query", kRunKey, "/v", "Zelt"});
  EXPECT_NE(q.status, 0) << q.out;
  EXPECT_EQ(RunValue(L"Zelt"), std::nullopt);

  ChildProcess again(kZelt, {"-autostart", "off"}, env_);
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_EQ(Lines(again.Out()), "✅ Zelt was not set to start at sign-in\n");
}

// The tray window of the process pid, once it is made.
HWND TrayWindowOf(DWORD pid) {
  HWND found = nullptr;
  zelt::testkit::WaitUntil(
      [&] {
        for (HWND h = FindWindowW(win32::kTrayClass, win32::kTrayTitle); h != nullptr;
             h = FindWindowExW(nullptr, h, win32::kTrayClass, win32::kTrayTitle)) {
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          if (owner == pid) return (found = h) != nullptr;
        }
        return false;
      },
      60s);
  return found;
}

// The message box of that title that the process pid shows, once it shows.
HWND DialogOf(DWORD pid, const wchar_t* title) {
  HWND found = nullptr;
  zelt::testkit::WaitUntil(
      [&] {
        HWND h = FindWindowW(L"#32770", title);
        DWORD owner = 0;
        if (h != nullptr) GetWindowThreadProcessId(h, &owner);
        return h != nullptr && owner == pid && (found = h) != nullptr;
      },
      20s);
  return found;
}

// The battery glyph of this machine's power status at the tray's size.
zelt::platform::Image Glyph() {
  win32::SystemPower power;
  auto status = zelt::battery::Read(power);
  EXPECT_TRUE(status) << status.error().Text();
  win32::NotifyTray sizes;
  return zelt::battery::Icon(zelt::battery::IconSize(sizes.SmallIconSize()),
                             status.value_or(zelt::battery::Status{}));
}

TEST_F(WindowsDesktopTest, TheTrayIconShowsTheGlyphAndItsMenuDrivesTheProgram) {
  wt::RecordingBrowser browser(SystemPath(RECORD_OPEN_BINARY));
  ZeltProcess zelt(kZelt,
                   {"-port", "0", "-watch", "-poll", "200ms", "-ai-backend", "api", "-no-node", "-frame-dir",
                    tmp_.Join("frames")},
                   env_);
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  const HWND owner = TrayWindowOf(static_cast<DWORD>(zelt.Pid()));
  ASSERT_NE(owner, nullptr) << "no tray window" << zelt.Err();
  auto place = wt::TrayIconPlace(owner, win32::kTrayIconId, 60s);
  ASSERT_TRUE(place) << place.error().Text();

  auto desktop = win32::GdiDesktop::Open();
  ASSERT_TRUE(desktop) << desktop.error().Text();
  const auto glyph = Glyph();
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        auto shot = (*desktop)->CopyDesktop(*place);
        return shot && wt::FindGlyph(*shot, glyph);
      },
      20s))
      << "the tray icon's pixels do not show the battery glyph";

  // A click pops the menu up and keys choose in it: from the top, Down
  // passes over the separator; from the bottom, Up does not meet the second
  // item, which is greyed while frames are finished.
  // Each click lands a few pixels from the last, as a user's do: two on one
  // spot within the double-click time are a double-click, which opens the
  // dashboard.
  int clicks = 0;
  auto choose = [&](WORD key, int presses) {
    zelt::platform::Point at = wt::Centre(*place);
    at.x += (clicks++ % 2) * (GetSystemMetrics(SM_CXDOUBLECLK) + 1);
    wt::ClickAt(at);
    ASSERT_NE(wt::WaitForMenu(20s), nullptr) << "no menu after a click on the icon";
    for (int i = 0; i < presses; ++i) wt::PressKey(key);
    wt::PressKey(VK_RETURN);
    ASSERT_TRUE(wt::WaitMenuGone(20s)) << "the menu stayed up";
  };

  ASSERT_NO_FATAL_FAILURE(choose(VK_DOWN, 1));
  const std::string address = fmt::format("http://localhost:{}\n", port);
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return browser.Opened() == address; }, 30s))
      << browser.Opened() << zelt.Err();

  // -watch began watching before the tray started.
  // Without its console the program logs to its log file alone.
  const std::string log_path = zelt::e2e::LineAfter(Lines(zelt.Out()), "✅ Logging to: ");
  ASSERT_NO_FATAL_FAILURE(choose(VK_DOWN, 2));
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] { return base::ReadFile(log_path).value_or("").find("Stopped watching") != std::string::npos; }, 30s))
      << log_path << ": " << base::ReadFile(log_path).value_or("");

  ASSERT_NO_FATAL_FAILURE(choose(VK_UP, 2));
  const HWND about = DialogOf(static_cast<DWORD>(zelt.Pid()), L"About Zelt");
  ASSERT_NE(about, nullptr) << "no About Zelt box" << zelt.Err();
  // The box's text is its static control of id 0xFFFF.
  wchar_t text[1024] = {};
  GetDlgItemTextW(about, 0xFFFF, text, 1024);
  EXPECT_TRUE(base::Narrow(text).starts_with(fmt::format("Zelt {} — AI-Powered Q&A\n", ZELT_VERSION_TEXT)))
      << base::Narrow(text);
  PostMessageW(about, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return !IsWindow(about); }, 20s));

  ASSERT_NO_FATAL_FAILURE(choose(VK_UP, 1));
  EXPECT_EQ(zelt.Wait(120s), 0) << zelt.Err();
  EXPECT_EQ(browser.Opened(), address);
}

// A quiz that fills the primary display: its question and choices in black
// on three stripes whose colours tell the stand-in model that a frame shows it.
const std::vector<zelt::platform::Bgra> kQuizStripes{{180, 220, 250, 255}, {200, 250, 200, 255}, {250, 220, 190, 255}};
constexpr std::string_view kQuizQuestion = "Which planet is known as the Red Planet?";
constexpr std::string_view kQuizAnswer = "B. Mars";

// Whether a JPEG the model was sent shows the quiz: each stripe's colour at
// the middle of its third, allowing for JPEG's rounding.
bool ShowsTheQuiz(const std::string& jpeg) {
  int w = 0, h = 0, n = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> px(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<int>(jpeg.size()), &w,
                            &h, &n, 3),
      stbi_image_free);
  if (px == nullptr) return false;
  for (int i = 0; i < 3; ++i) {
    const auto* p = px.get() + (static_cast<std::size_t>(h) * 9 / 10 * w + static_cast<std::size_t>(w) * (2 * i + 1) / 6) * 3;
    const auto& want = kQuizStripes[i];
    if (std::abs(p[0] - want.r) > 16 || std::abs(p[1] - want.g) > 16 || std::abs(p[2] - want.b) > 16) return false;
  }
  return true;
}

// What a model that reads the quiz right says: its question, answered when
// the prompt asks, for a frame of it; none for any other frame; the answer of
// the question asked on its own.
zelt::fakes::CannedReply QuizReply(const zelt::fakes::Received& r) {
  zelt::fakes::CannedReply reply;
  if (!r.has_image) {
    reply.texts = {fmt::format("QUESTION: {}\nANSWER: {}", kQuizQuestion, kQuizAnswer)};
    return reply;
  }
  nlohmann::json questions = nlohmann::json::array();
  if (ShowsTheQuiz(r.image)) {
    nlohmann::json q = {{"number", "1"}, {"text", kQuizQuestion}, {"choices", {"A. Venus", "B. Mars"}},
                        {"complete", true}, {"select_count", 1}};
    if (r.text.find(zelt::ai::kAnswerRequest) != std::string::npos) q["answer"] = kQuizAnswer;
    questions.push_back(q);
  }
  reply.texts = {nlohmann::json{{"questions", questions}}.dump()};
  return reply;
}

// The dashboard's history as its page fetches it; null when it cannot be read.
nlohmann::json DashboardHistory(std::uint16_t port) {
  base::http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/history", port);
  req.timeout = std::chrono::seconds(10);
  auto r = base::http::Do(req);
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false).value("history", nlohmann::json::array());
}

TEST_F(WindowsDesktopTest, AnswersAQuizWindowItWatchesInTheLogAndOnTheDashboard) {
  zelt::fakes::FakeAnthropic model;
  ASSERT_TRUE(model.Start());
  model.SetResponder([](const zelt::fakes::Received& r) { return std::optional(QuizReply(r)); });
  env_["ANTHROPIC_BASE_URL"] = model.URL();

  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  auto quiz = wt::TestWindow::Open("Quiz", {{0, 0}, {w, h}}, kQuizStripes);
  ASSERT_TRUE(quiz) << quiz.error().Text();
  (*quiz)->SetText({"Quiz", fmt::format("1. {}", kQuizQuestion), "A. Venus", "B. Mars"});

  // The answer log in a folder of the test's own: the profile's folder is every run's.
  const std::string config = tmp_.Join("config.json");
  ASSERT_TRUE(base::WriteFile(config, nlohmann::json{{"output", {{"log_dir", tmp_.Join("logs")}}}}.dump()));
  ZeltProcess zelt(kZelt,
                   {"-port", "0", "-watch", "-poll", "200ms", "-min-interval", "500ms", "-ai-backend", "api",
                    "-no-node", "-config", config, "-frame-dir", tmp_.Join("frames")},
                   env_);
  const std::uint16_t port = zelt.DashboardPort(120s);
  ASSERT_NE(port, 0) << zelt.Out() << zelt.Err();
  const std::string log_path = zelt::e2e::LineAfter(Lines(zelt.Out()), "✅ Logging to: ");
  ASSERT_NE(log_path.find(base::Utf8Path(base::FsPath(tmp_.Path()).filename())), std::string::npos) << zelt.Out();
  // The tray comes last: from then on a request to stop is heard.
  ASSERT_NE(TrayWindowOf(static_cast<DWORD>(zelt.Pid())), nullptr) << "no tray window" << zelt.Err();

  nlohmann::json answered;
  EXPECT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        for (const auto& r : DashboardHistory(port))
          if (r.value("question", "").find(kQuizQuestion) != std::string::npos) answered = r;
        return !answered.is_null();
      },
      90s))
      << zelt.Err() << fmt::format("\n{} request(s) to the model", model.Requests().size());
  EXPECT_EQ(answered.value("answer", ""), kQuizAnswer) << answered.dump();
  EXPECT_TRUE(model.Rejections().empty()) << model.Rejections().front();

  // The log has the question and its answer once the program has ended.
  // Without its console the program logs to the answer log alone.
  zelt.Signal(SIGINT);
  const int status = zelt.Wait(120s);
  const std::string log_text = base::ReadFile(log_path).value_or("");
  EXPECT_EQ(status, 0) << log_text;
  EXPECT_NE(log_text.find(kQuizQuestion), std::string::npos) << log_path << ": " << log_text;
  EXPECT_NE(log_text.find(kQuizAnswer), std::string::npos) << log_text;
}

}  // namespace
