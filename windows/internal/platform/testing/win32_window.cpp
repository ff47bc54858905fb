#include "windows/internal/platform/testing/win32_window.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/wide.h"

namespace zelt::platform::win32::testing {
namespace {

constexpr wchar_t kClass[] = L"ZeltTestWindow";
constexpr UINT kRunOnThread = WM_APP + 7;

}  // namespace

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

testkit::Need DesktopNeed() {
  // Wine's X11 driver draws on $DISPLAY; without one windows have nowhere to be.
  if (!UnderWine()) return testkit::Feature("a Windows desktop", "");
  if (base::EnvString("DISPLAY", "").empty())
    return testkit::Package("xvfb", "wine has no X display to draw on: DISPLAY is not set (scripts/test-windows starts one)");
  return testkit::Package("xvfb", "");
}

base::Result<std::unique_ptr<TestWindow>> TestWindow::Open(std::string title, Rect area, std::vector<Bgra> stripes) {
  std::unique_ptr<TestWindow> w(new TestWindow);
  w->stripes_ = std::move(stripes);
  w->thread_ = std::thread([p = w.get(), title, area] { p->Run(title, area); });
  {
    std::unique_lock lock(w->mu_);
    w->changed_.wait(lock, [&] { return w->started_; });
    if (!w->start_error_.empty()) return base::Errorf("test window: {}", w->start_error_);
  }
  // Painted and in front before the test looks.
  w->OnThread([p = w.get()] {
    SetForegroundWindow(p->hwnd_);
    RedrawWindow(p->hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  });
  GdiFlush();
  Sleep(200);
  return w;
}

void TestWindow::Run(std::string title, Rect area) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &TestWindow::Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  HWND h = CreateWindowExW(WS_EX_TOPMOST, kClass, base::Wide(title).c_str(), WS_POPUP | WS_VISIBLE, area.min.x,
                           area.min.y, static_cast<int>(area.Width()), static_cast<int>(area.Height()), nullptr,
                           nullptr, wc.hInstance, this);
  {
    std::lock_guard lock(mu_);
    started_ = true;
    if (h == nullptr) start_error_ = fmt::format("CreateWindowExW failed ({})", GetLastError());
    hwnd_ = h;
    thread_id_ = GetCurrentThreadId();
  }
  changed_.notify_all();
  if (h == nullptr) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

TestWindow::~TestWindow() {
  if (hwnd_ != nullptr) {
    OnThread([this] { DestroyWindow(hwnd_); });
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  }
  if (thread_.joinable()) thread_.join();
}

LRESULT CALLBACK TestWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      self->Paint(hwnd, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      // How a window draws itself into another's device context.
      self->Paint(hwnd, reinterpret_cast<HDC>(wp));
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
      self->Record(fmt::format("down {},{}", static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))));
      return 0;
    case WM_LBUTTONUP:
      self->Record(fmt::format("up {},{}", static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))));
      return 0;
    case WM_CHAR:
      self->Record(fmt::format("char {:x}", static_cast<unsigned>(wp)));
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case kRunOnThread:
      (*reinterpret_cast<std::function<void()>*>(lp))();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void TestWindow::Paint(HWND hwnd, HDC dc) {
  RECT client;
  GetClientRect(hwnd, &client);
  const int n = static_cast<int>(stripes_.size());
  for (int i = 0; i < n; ++i) {
    const Bgra c = stripes_[i];
    RECT r{client.right * i / n, 0, client.right * (i + 1) / n, client.bottom};
    HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }
  if (lines_.empty()) return;
  HFONT font = CreateFontW(-client.bottom / 16, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma");
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  const int step = client.bottom / 10;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    TextOutW(dc, step / 2, step / 2 + static_cast<int>(i) * step, lines_[i].c_str(), static_cast<int>(lines_[i].size()));
  SelectObject(dc, old);
  DeleteObject(font);
}

void TestWindow::SetText(std::vector<std::string> lines) {
  OnThread([this, &lines] {
    lines_.clear();
    for (const auto& l : lines) lines_.push_back(base::Wide(l));
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  });
  GdiFlush();
}

void TestWindow::OnThread(std::function<void()> f) {
  if (hwnd_ == nullptr) return;
  SendMessageW(hwnd_, kRunOnThread, 0, reinterpret_cast<LPARAM>(&f));
}

void TestWindow::Record(std::string event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<std::string> TestWindow::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> TestWindow::WaitEvents(const std::function<bool(const std::vector<std::string>&)>& done,
                                                std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, deadline, [&] { return done(events_); });
  return events_;
}

HWND WaitForWindow(const wchar_t* window_class, const std::wstring& title, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (HWND h = FindWindowW(window_class, title.c_str()); h != nullptr) return h;
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    Sleep(50);
  }
}

}  // namespace zelt::platform::win32::testing
