#include "windows/internal/platform/linux/gtk_tray.h"

#include <string>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

// GtkStatusIcon is the one way GTK 3 docks in an XEmbed system tray.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "windows/internal/platform/linux/gtk_loop.h"
#include "windows/internal/platform/linux/power_events.h"
#include "windows/internal/platform/linux/x11_error_trap.h"

namespace zelt::platform::x11 {
namespace {

base::Error NoTray(std::string message) { return base::Error(std::move(message), kNoSystemTray); }

// The glyph's BGRA pixels as a pixbuf of straight RGBA.
GdkPixbuf* ToPixbuf(const Image& icon) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  if (pb == nullptr) return nullptr;
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  const int dst_stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      const std::uint8_t* s = &icon.pix[static_cast<std::size_t>(y) * icon.stride + 4 * static_cast<std::size_t>(x)];
      guchar* d = dst + static_cast<std::ptrdiff_t>(y) * dst_stride + 4 * x;
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  return pb;
}

}  // namespace

base::Result<void> SystemTrayPresent() {
  auto dpy = OpenDisplay("");
  if (!dpy) return std::unexpected(NoTray(dpy.error().Text()));
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(*dpy));
  const Atom selection = XInternAtom(*dpy, name.c_str(), False);
  const ::Window owner = XGetSelectionOwner(*dpy, selection);
  XCloseDisplay(*dpy);
  if (owner == None) return std::unexpected(NoTray(fmt::format("no system tray on this display (no owner of {})", name)));
  return {};
}

struct GtkTray::Widgets {
  std::function<void(TrayEvent)> on_event;
  std::atomic<int>* icon_size = nullptr;
  GtkStatusIcon* icon = nullptr;  // made with its first picture, so the tray never shows an empty slot
  GdkEvent* click = nullptr;      // the release that pops the menu up, while one is pending
  guint click_timer = 0;
  bool double_clicked = false;  // swallows the release that ends a double-click
  std::unique_ptr<linux_power::PowerEvents> power;
  guint power_watch = 0;

  ~Widgets() {
    if (power_watch != 0) g_source_remove(power_watch);
    if (click_timer != 0) g_source_remove(click_timer);
    if (click != nullptr) gdk_event_free(click);
    if (icon != nullptr) {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }
  void Emit(TrayEvent e) {
    if (on_event) on_event(e);
  }
  void Show(GdkPixbuf* picture, const std::string& tip) {
    if (icon == nullptr) {
      Dock(picture);
    } else {
      gtk_status_icon_set_from_pixbuf(icon, picture);
    }
    gtk_status_icon_set_tooltip_text(icon, tip.c_str());
  }
  void Dock(GdkPixbuf* picture);
  void ListenForPower();
};

void GtkTray::Widgets::Dock(GdkPixbuf* picture) {
  icon = gtk_status_icon_new_from_pixbuf(picture);
  gtk_status_icon_set_title(icon, "Zelt");
  // A left release waits out the double-click time: a second click then
  // opens the dashboard instead of a menu that would take the pointer.
  auto on_press = +[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
    auto* w = static_cast<Widgets*>(data);
    if (e->button == 1 && e->type == GDK_2BUTTON_PRESS) {
      if (w->click_timer != 0) g_source_remove(w->click_timer);
      w->click_timer = 0;
      w->double_clicked = true;
      w->Emit(TrayEvent::kDoubleClick);
    }
    return TRUE;
  };
  auto on_release = +[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
    auto* w = static_cast<Widgets*>(data);
    if (e->button == 3) {
      w->Emit(TrayEvent::kRightClick);
      return TRUE;
    }
    if (e->button != 1) return TRUE;
    if (std::exchange(w->double_clicked, false)) return TRUE;
    if (w->click != nullptr) gdk_event_free(w->click);
    w->click = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
    gint wait_ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &wait_ms, nullptr);
    if (w->click_timer != 0) g_source_remove(w->click_timer);
    w->click_timer = g_timeout_add(
        static_cast<guint>(wait_ms),
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<Widgets*>(data);
          w->click_timer = 0;
          w->Emit(TrayEvent::kLeftClick);
          return G_SOURCE_REMOVE;
        },
        w);
    return TRUE;
  };
  auto on_size = +[](GtkStatusIcon*, gint size, gpointer data) -> gboolean {
    auto* w = static_cast<Widgets*>(data);
    *w->icon_size = size;
    w->Emit(TrayEvent::kIconSizeChanged);
    return FALSE;
  };
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), this);
  g_signal_connect(icon, "size-changed", G_CALLBACK(on_size), this);
}

// Without the kernel's word the charge is still read every 30 seconds.
void GtkTray::Widgets::ListenForPower() {
  auto events = linux_power::PowerEvents::Open();
  if (!events) return;
  power = std::move(*events);
  power_watch = g_unix_fd_add(
      power->fd(), G_IO_IN,
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Widgets*>(data);
        if (w->power->Drain()) w->Emit(TrayEvent::kPowerChange);
        return G_SOURCE_CONTINUE;
      },
      this);
}

GtkTray::GtkTray() = default;

GtkTray::~GtkTray() { CloseTray(); }

base::Result<void> GtkTray::OpenTray(std::function<void(TrayEvent)> on_event) {
  if (auto present = SystemTrayPresent(); !present) return present;
  if (auto opened = gtk::OpenHere(); !opened) return std::unexpected(NoTray(opened.error().Text()));
  if (w_) return {};
  w_ = std::make_unique<Widgets>();
  w_->on_event = std::move(on_event);
  w_->icon_size = &icon_size_;
  w_->ListenForPower();
  opened_ = true;
  return {};
}

base::Result<void> GtkTray::SetTrayIcon(const Image& icon, std::string_view tooltip) {
  if (!icon.Valid() || icon.width <= 0 || icon.height <= 0) return base::Errorf("the icon has no pixels");
  GdkPixbuf* pb = ToPixbuf(icon);
  if (pb == nullptr) return base::Errorf("no memory for a {}x{} icon", icon.width, icon.height);
  return gtk::Post([this, pb, tip = std::string(tooltip)] {
    if (w_) w_->Show(pb, tip);
    g_object_unref(pb);
  });
}

int GtkTray::ShowTrayMenu(std::span<const MenuItem> items) {
  if (!w_) return 0;
  struct Choice {
    int id = 0;
    GMainLoop* loop = nullptr;
  } choice;
  choice.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& item : items) {
    GtkWidget* mi = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(mi, item.enabled ? TRUE : FALSE);
      g_object_set_data(G_OBJECT(mi), "zelt-id", GINT_TO_POINTER(item.id));
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         static_cast<Choice*>(data)->id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "zelt-id"));
                       }),
                       &choice);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  // The menu closes before a chosen item's activate runs: end the wait after it.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer loop) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         +[](gpointer loop) -> gboolean {
                           g_main_loop_quit(static_cast<GMainLoop*>(loop));
                           return G_SOURCE_REMOVE;
                         },
                         g_main_loop_ref(static_cast<GMainLoop*>(loop)),
                         [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
                   }),
                   choice.loop);
  gtk_widget_show_all(menu);
  GdkEvent* trigger = std::exchange(w_->click, nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
  if (gtk_widget_get_visible(menu)) g_main_loop_run(choice.loop);
  if (trigger != nullptr) gdk_event_free(trigger);
  g_signal_handlers_disconnect_by_data(menu, choice.loop);
  gtk_container_foreach(
      GTK_CONTAINER(menu), [](GtkWidget* mi, gpointer choice) { g_signal_handlers_disconnect_by_data(mi, choice); },
      &choice);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  g_main_loop_unref(choice.loop);
  return choice.id;
}

void GtkTray::RunTray() {
  if (!w_ || quit_) return;
  gtk::Run();
}

void GtkTray::QuitTray() {
  quit_ = true;
  if (opened_) (void)gtk::Post([] { gtk::Quit(); });
}

void GtkTray::CloseTray() {
  if (w_ && gtk::OnGtkThread()) w_.reset();
}

Size GtkTray::SmallIconSize() {
  const int s = icon_size_;
  return {s, s};
}

}  // namespace zelt::platform::x11
