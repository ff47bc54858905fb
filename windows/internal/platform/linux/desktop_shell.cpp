#include "windows/internal/platform/linux/desktop_shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include "base/console.h"
#include "base/env.h"
#include "base/gofmt.h"
#include "base/host.h"
#include "windows/internal/platform/linux/gtk_loop.h"

extern char** environ;

namespace zelt::platform::x11 {

base::Result<void> DesktopShell::OpenURL(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return base::Errorf("not a web address: {}", base::Quote(url));
  std::string program = "xdg-open", address(url);
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return base::Errorf("starting xdg-open: {}", std::strerror(err));
  std::thread([pid, address] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    base::Log().Printf("{}xdg-open could not open {} (exit status {})", base::marker::kWarn, address,
                       WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).detach();
  return {};
}

void DesktopShell::ShowMessage(std::string_view caption, std::string_view text) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  auto posted = gtk::Post([closed, caption = std::string(caption), text = std::string(text)] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    auto* keep = new std::shared_ptr<std::promise<void>>(closed);
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* box, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(box)); }),
        nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer keep) {
          (*static_cast<std::shared_ptr<std::promise<void>>*>(keep))->set_value();
        }),
        keep, [](gpointer keep, GClosure*) { delete static_cast<std::shared_ptr<std::promise<void>>*>(keep); },
        GConnectFlags(0));
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
  });
  if (!posted) {
    std::printf("%s\n\n%s\n", std::string(caption).c_str(), std::string(text).c_str());
    std::fflush(stdout);
    return;
  }
  done.wait();
}

std::optional<std::string> XdgCacheDir() {
  if (auto xdg = base::Getenv("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return xdg;
  if (auto home = base::Getenv("HOME"); home && !home->empty())
    return (std::filesystem::path(*home) / ".cache").string();
  return std::nullopt;
}

base::Result<std::string> DesktopShell::CacheDir() {
  if (auto dir = XdgCacheDir()) return *dir;
  return base::Errorf("this user has no cache folder");
}

std::string DesktopShell::TempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

base::Result<std::string> DesktopShell::ExecutablePath() { return base::ExecutablePath(); }

}  // namespace zelt::platform::x11
