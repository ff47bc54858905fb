#include "windows/internal/platform/linux/desktop_shell.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include "base/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "windows/internal/platform/linux/desktop_tray.h"
#include "windows/internal/platform/linux/gtk_loop.h"
#include "windows/internal/platform/linux/gtk_tray.h"
#include "windows/internal/platform/testing/xvfb_fixture.h"

namespace zelt::platform::x11 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::ScopedEnv;

class DesktopShellTest : public ::testing::Test {
 protected:
  // An xdg-open on PATH that records its arguments, one a line, and exits with status.
  void RecordingOpener(int status) {
    ASSERT_TRUE(base::WriteFile(
        dir_ + "/xdg-open",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + dir_ + "/opened'\nexit " +
            std::to_string(status) + "\n",
        0755));
  }
  std::string Opened() {
    std::ifstream in(dir_ + "/opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testkit::TempDir tmp_{"zelt-shell"};
  const std::string dir_ = tmp_.Path();
  DesktopShell shell_;
};

TEST_F(DesktopShellTest, OpensTheAddressThroughXdgOpenAsOneArgument) {
  RecordingOpener(0);
  ScopedEnv path("PATH", dir_);
  ASSERT_TRUE(shell_.OpenURL("http://localhost:8080/?a=1&b=$(id) x"));
  zelt::testkit::WaitUntil([&] { return !Opened().empty(); }, 10s);
  EXPECT_EQ(Opened(), "http://localhost:8080/?a=1&b=$(id) x\n");
}

TEST_F(DesktopShellTest, RefusesWhatIsNotAWebAddressAndReportsAMissingXdgOpen) {
  RecordingOpener(0);
  {
    ScopedEnv path("PATH", dir_);
    for (const char* url : {"file:///etc/passwd", "--help", "", "javascript:alert(1)"}) {
      auto r = shell_.OpenURL(url);
      ASSERT_FALSE(r) << url;
      EXPECT_EQ(r.error().Text().rfind("not a web address: ", 0), 0u) << r.error().Text();
    }
  }
  ScopedEnv path("PATH", dir_ + "/nowhere");
  auto r = shell_.OpenURL("http://localhost:8080");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "starting xdg-open: No such file or directory");
  EXPECT_EQ(Opened(), "");
}

TEST_F(DesktopShellTest, FoldersFollowTheXdgRules) {
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(shell_.CacheDir().value_or(""), "/x/cache");
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(shell_.CacheDir().value_or(""), "/home/u/.cache");
  }
  auto exe = shell_.ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_EQ(fs::path(*exe).filename(), "zelt_platform_test");
}

class GtkDesktopTest : public XvfbTest {
 protected:
  static void SetUpTestSuite() { StartServer({800, 600}); }
  void SetUp() override {
    XvfbTest::SetUp();
    if (!Ready()) return;
    ::setenv("DISPLAY", display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  // GTK's own thread outlives the test: its connection must go before the
  // server does, which would otherwise end the process.
  void TearDown() override {
    if (Ready() && gtk_started_) {
      std::promise<void> closed;
      ASSERT_TRUE(gtk::Post([&] {
        gdk_display_close(gdk_display_get_default());
        closed.set_value();
      }));
      closed.get_future().wait();
    }
    XvfbTest::TearDown();
  }
  bool gtk_started_ = false;
};

// The dialog's title and texts, read on GTK's thread.
struct Shown {
  std::string title, text;
};
std::vector<Shown> Dialogs() {
  std::promise<std::vector<Shown>> listed;
  auto got = listed.get_future();
  EXPECT_TRUE(gtk::Post([&] {
    std::vector<Shown> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      out.push_back({gtk_window_get_title(GTK_WINDOW(l->data)), text != nullptr ? text : ""});
      g_free(text);
    }
    g_list_free(all);
    listed.set_value(std::move(out));
  }));
  return got.get();
}

TEST_F(GtkDesktopTest, MessagesAreDialogsOpenTogetherUntilClosed) {
  if (!Ready()) return;
  gtk_started_ = true;
  DesktopShell shell;
  std::vector<std::future<void>> boxes;
  for (const char* text : {"Zelt 1.2 — AI-Powered Q&A\nfirst", "Zelt 1.2 — AI-Powered Q&A\nsecond"})
    boxes.push_back(std::async(std::launch::async, [&shell, text] { shell.ShowMessage("About Zelt", text); }));
  std::vector<Shown> shown;
  zelt::testkit::WaitUntil([&] { return (shown = Dialogs()).size() >= 2; }, 30s);
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& s : shown) {
    EXPECT_EQ(s.title, "About Zelt");
    EXPECT_EQ(s.text.rfind("Zelt 1.2 — AI-Powered Q&A\n", 0), 0u) << s.text;
  }
  EXPECT_EQ(boxes[0].wait_for(0s), std::future_status::timeout);

  // OK closes each; ShowMessage returns once its box is gone.
  ASSERT_TRUE(gtk::Post([] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
    g_list_free(all);
  }));
  for (auto& b : boxes) EXPECT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Dialogs().empty());
}

// A tray of the second kind that records how it is used.
class RecordingTray final : public Tray {
 public:
  explicit RecordingTray(std::vector<std::string>& log) : log_(log) {}
  base::Result<void> OpenTray(std::function<void(TrayEvent)>) override {
    log_.push_back("open");
    return {};
  }
  base::Result<void> SetTrayIcon(const Image&, std::string_view tip) override {
    log_.push_back("icon " + std::string(tip));
    return {};
  }
  int ShowTrayMenu(std::span<const MenuItem>) override { return 7; }
  void RunTray() override { log_.push_back("run"); }
  void QuitTray() override { log_.push_back("quit"); }
  void CloseTray() override { log_.push_back("close"); }
  Size SmallIconSize() override { return {16, 16}; }

 private:
  std::vector<std::string>& log_;
};

TEST_F(GtkDesktopTest, WithoutASystemTrayTheSecondKindStandsInAfterSayingWhy) {
  if (!Ready()) return;
  auto present = SystemTrayPresent();
  ASSERT_FALSE(present);
  EXPECT_TRUE(present.error().Is(kNoSystemTray));

  std::vector<std::string> used, said;
  DesktopTray tray(std::make_unique<GtkTray>(), std::make_unique<RecordingTray>(used),
                   [&](std::string_view why) { said.emplace_back(why); });
  ASSERT_TRUE(tray.OpenTray([](TrayEvent) {}));
  EXPECT_EQ(said, (std::vector<std::string>{"no system tray on this display (no owner of _NET_SYSTEM_TRAY_S0)"}));
  ASSERT_TRUE(tray.SetTrayIcon(Image::Filled(16, 16, {}), "Zelt — not watching"));
  EXPECT_EQ(tray.ShowTrayMenu({}), 7);
  tray.QuitTray();
  tray.RunTray();
  tray.CloseTray();
  EXPECT_EQ(used, (std::vector<std::string>{"open", "icon Zelt — not watching", "quit", "run", "close"}));
  // GTK was never opened for a tray it could not show.
  EXPECT_FALSE(gtk::OnGtkThread());
}

}  // namespace
}  // namespace zelt::platform::x11
