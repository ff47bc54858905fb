#include "windows/internal/platform/testing/win32_tray.h"

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/wide.h"
#include "tests/support/wait.h"
#include "windows/internal/platform/testing/win32_window.h"

namespace zelt::platform::win32::testing {
namespace {

// Wine's X11 driver gives each tray icon a window of its own (docked in an X
// system tray, or in its standalone tray where there is none); Windows draws
// icons inside the taskbar's tray, and there the icon is where
// Shell_NotifyIconGetRect says.
std::optional<Rect> IconPlaceNow(HWND owner, UINT id) {
  NOTIFYICONIDENTIFIER ident{};
  ident.cbSize = sizeof ident;
  ident.hWnd = owner;
  ident.uID = id;
  RECT r{};
  if (SUCCEEDED(Shell_NotifyIconGetRect(&ident, &r))) return Rect::FromEdges(r.left, r.top, r.right, r.bottom);
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  HWND icon = tray != nullptr ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
  if (icon == nullptr) icon = FindWindowW(L"__winex11_tray_icon", nullptr);
  if (icon != nullptr && IsWindowVisible(icon) && GetWindowRect(icon, &r))
    return Rect::FromEdges(r.left, r.top, r.right, r.bottom);
  return std::nullopt;
}

HWND VisibleMenu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

// The shown menu once keys reach it: its thread tracks it, and has the
// foreground that the system hands keys to.
HWND ReadyMenu() {
  HWND menu = VisibleMenu();
  if (menu == nullptr) return nullptr;
  const DWORD thread = GetWindowThreadProcessId(menu, nullptr);
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info) || ((info.flags & GUI_INMENUMODE) == 0 && info.hwndMenuOwner == nullptr))
    return nullptr;
  HWND front = GetForegroundWindow();
  return front != nullptr && GetWindowThreadProcessId(front, nullptr) == thread ? menu : nullptr;
}

void Send(std::vector<INPUT> events) { SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT)); }

std::wstring HandlerKey(const wchar_t* scheme) {
  return std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
}

}  // namespace

base::Result<Rect> TrayIconPlace(HWND owner, UINT id, std::chrono::milliseconds deadline) {
  std::optional<Rect> place;
  if (!testkit::WaitUntil([&] { return (place = IconPlaceNow(owner, id)).has_value(); }, deadline))
    return base::Errorf("the shell shows no tray icon window");
  return *place;
}

std::optional<Point> FindGlyph(const Image& shot, const Image& glyph) {
  for (int oy = 0; oy + glyph.height <= shot.height; ++oy) {
    for (int ox = 0; ox + glyph.width <= shot.width; ++ox) {
      bool all = true;
      for (int y = 0; y < glyph.height && all; ++y) {
        for (int x = 0; x < glyph.width && all; ++x) {
          const Bgra g = glyph.At(x, y);
          if (g.a != 255) continue;
          const Bgra s = shot.At(ox + x, oy + y);
          all = s.b == g.b && s.g == g.g && s.r == g.r;
        }
      }
      if (all) return Point{ox, oy};
    }
  }
  return std::nullopt;
}

Point Centre(const Rect& r) {
  return {static_cast<std::int32_t>((r.min.x + r.max.x) / 2), static_cast<std::int32_t>((r.min.y + r.max.y) / 2)};
}

void ClickAt(Point at, int times) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  INPUT move{};
  move.type = INPUT_MOUSE;
  move.mi.dx = (at.x * 65536 + w / 2) / w;
  move.mi.dy = (at.y * 65536 + h / 2) / h;
  move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  Send({move});
  // The move is taken before the buttons: a menu picks its item by the
  // pointer's last position.
  testkit::WaitUntil(
      [&] {
        POINT p{};
        return GetCursorPos(&p) && p.x == at.x && p.y == at.y;
      },
      std::chrono::seconds(2));
  std::vector<INPUT> clicks;
  for (int i = 0; i < times; ++i) {
    INPUT down{}, up{};
    down.type = up.type = INPUT_MOUSE;
    down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    clicks.push_back(down);
    clicks.push_back(up);
  }
  Send(clicks);
}

void PressKey(WORD key) {
  INPUT down{}, up{};
  down.type = up.type = INPUT_KEYBOARD;
  down.ki.wVk = up.ki.wVk = key;
  up.ki.dwFlags = KEYEVENTF_KEYUP;
  Send({down, up});
}

HWND WaitForMenu(std::chrono::milliseconds deadline) {
  HWND menu = nullptr;
  testkit::WaitUntil([&] { return (menu = ReadyMenu()) != nullptr; }, deadline);
  return menu;
}

bool WaitMenuGone(std::chrono::milliseconds deadline) {
  return testkit::WaitUntil([] { return VisibleMenu() == nullptr; }, deadline);
}

std::optional<Point> MenuItemPoint(HWND menu_window, HMENU menu, int position) {
  RECT r;
  if (!GetWindowRect(menu_window, &r)) return std::nullopt;
  const LONG x = (r.left + r.right) / 2;
  std::optional<LONG> top, bottom;
  for (LONG y = r.top; y < r.bottom; ++y) {
    if (MenuItemFromPoint(nullptr, menu, POINT{x, y}) != position) continue;
    if (!top) top = y;
    bottom = y;
  }
  if (!top) return std::nullopt;
  return Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>((*top + *bottom) / 2)};
}

RecordingBrowser::RecordingBrowser(const std::string& recorder) : log_(dir_.Join("opened.txt")) {
  if (GetFileAttributesW(base::Wide(recorder).c_str()) == INVALID_FILE_ATTRIBUTES)
    throw std::runtime_error("no recording browser at " + recorder);
  const std::wstring command = base::Wide(fmt::format(R"("{}" "{}" "%1")", recorder, log_));
  root_ = UnderWine() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  for (const wchar_t* scheme : {L"http", L"https"}) {
    const std::wstring key = HandlerKey(scheme);
    wchar_t old[1024];
    DWORD bytes = sizeof old;
    if (RegGetValueW(root_, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old, &bytes) == ERROR_SUCCESS)
      saved_.emplace_back(key, old);
    else
      saved_.emplace_back(key, std::nullopt);
    RegSetKeyValueW(root_, key.c_str(), nullptr, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
}

RecordingBrowser::~RecordingBrowser() {
  for (const auto& [key, old] : saved_) {
    if (old)
      RegSetKeyValueW(root_, key.c_str(), nullptr, REG_SZ, old->c_str(),
                      static_cast<DWORD>((old->size() + 1) * sizeof(wchar_t)));
    else
      RegDeleteKeyValueW(root_, key.c_str(), nullptr);
  }
}

std::string RecordingBrowser::Opened() const {
  std::ifstream in(std::filesystem::path(base::Wide(log_)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zelt::platform::win32::testing
