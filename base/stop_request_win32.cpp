// The console control handler, and a hidden top-level window on a task of its
// own for WM_CLOSE and the session's end (a message-only window would not be
// told of the session's end: that message is broadcast to top-level windows
// only). user32 is loaded by name when the first listener starts, so that
// programs that never listen do not bring it along.
#include <windows.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "base/stop_request_internal.h"

namespace base {

namespace {

using State = StopRequests::State;

// How long the end of a session or a closing console waits for the owner's
// stop; the system may end the process sooner.
constexpr auto kStopWait = std::chrono::seconds(20);

constexpr UINT kEnd = WM_APP + 1;  // the listener is done: destroy the window
constexpr wchar_t kClass[] = L"ZeltStopRequests";

// The calls of user32 the window makes.
struct User32 {
  decltype(&RegisterClassExW) RegisterClassEx = nullptr;
  decltype(&CreateWindowExW) CreateWindowEx = nullptr;
  decltype(&DestroyWindow) Destroy = nullptr;
  decltype(&DefWindowProcW) DefWindowProc = nullptr;
  decltype(&GetWindowLongPtrW) GetWindowLongPtr = nullptr;
  decltype(&SetWindowLongPtrW) SetWindowLongPtr = nullptr;
  decltype(&GetMessageW) GetMessage = nullptr;
  decltype(&TranslateMessage) Translate = nullptr;
  decltype(&DispatchMessageW) Dispatch = nullptr;
  decltype(&PostMessageW) PostMessage = nullptr;
  decltype(&PostQuitMessage) PostQuit = nullptr;

  // Null when user32 or one of its calls is missing.
  static const User32* Get() {
    static const User32 loaded = Load();
    return loaded.PostQuit != nullptr ? &loaded : nullptr;
  }

 private:
  static User32 Load() {
    User32 u;
    HMODULE m = LoadLibraryW(L"user32.dll");
    if (m == nullptr) return u;
    const auto get = [m](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
      return f != nullptr;
    };
    if (get(u.RegisterClassEx, "RegisterClassExW") && get(u.CreateWindowEx, "CreateWindowExW") &&
        get(u.Destroy, "DestroyWindow") && get(u.DefWindowProc, "DefWindowProcW") &&
        get(u.GetWindowLongPtr, "GetWindowLongPtrW") && get(u.SetWindowLongPtr, "SetWindowLongPtrW") &&
        get(u.GetMessage, "GetMessageW") && get(u.Translate, "TranslateMessage") &&
        get(u.Dispatch, "DispatchMessageW") && get(u.PostMessage, "PostMessageW")) {
      get(u.PostQuit, "PostQuitMessage");
    }
    return u;
  }
};

// The console control handler is the process's: it reaches the listener now
// open through this.
std::mutex handler_mu;  // guards handler_state
std::shared_ptr<State> handler_state;

void RequestAndWaitForStop(State& state) {
  std::unique_lock lock(state.mu);
  state.requested = true;
  state.changed.notify_all();
  state.changed.wait_for(lock, kStopWait, [&] { return state.closed; });
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(handler_mu);
    state = handler_state;
  }
  if (!state) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state->Request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns.
      RequestAndWaitForStop(*state);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK OnMessage(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  const User32& u = *User32::Get();
  auto* state = reinterpret_cast<State*>(u.GetWindowLongPtr(window, GWLP_USERDATA));
  switch (msg) {
    case WM_CLOSE:
      if (state != nullptr) state->Request();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends once this returns.
      if (wparam && state != nullptr) RequestAndWaitForStop(*state);
      return 0;
    case kEnd:
      u.Destroy(window);
      return 0;
    case WM_DESTROY:
      u.PostQuit(0);
      return 0;
    default:
      return u.DefWindowProc(window, msg, wparam, lparam);
  }
}

}  // namespace

void BlockStopSignals() {}

struct StopRequests::Listener::Impl {
  std::shared_ptr<State> state;
  std::thread task;
  HWND window = nullptr;
};

StopRequests::Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopRequests::Listener> StopRequests::Listener::Start(std::shared_ptr<State> state) {
  auto impl = std::make_unique<Impl>();
  impl->state = state;
  {
    std::lock_guard lock(handler_mu);
    handler_state = state;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  // The window belongs to the task that pumps its messages; Start returns
  // once it exists (or could not be made, when there is no window station).
  std::mutex made_mu;
  std::condition_variable made_cv;
  bool made = false;
  Impl* self = impl.get();
  impl->task = std::thread([&, self] {
    const User32* u = User32::Get();
    const HINSTANCE module = GetModuleHandleW(nullptr);
    HWND window = nullptr;
    if (u != nullptr) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = OnMessage;
      wc.hInstance = module;
      wc.lpszClassName = kClass;
      u->RegisterClassEx(&wc);  // fails harmlessly when a listener before registered it
      window = u->CreateWindowEx(0, kClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    }
    if (window != nullptr) u->SetWindowLongPtr(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self->state.get()));
    {
      std::lock_guard lock(made_mu);
      self->window = window;
      made = true;
      made_cv.notify_all();
    }
    if (window == nullptr) return;
    MSG m;
    while (u->GetMessage(&m, nullptr, 0, 0) > 0) {
      u->Translate(&m);
      u->Dispatch(&m);
    }
  });
  std::unique_lock lock(made_mu);
  made_cv.wait(lock, [&] { return made; });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

StopRequests::Listener::~Listener() {
  {
    std::lock_guard lock(handler_mu);
    if (handler_state == impl_->state) {
      handler_state.reset();
      SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    }
  }
  if (impl_->window != nullptr) User32::Get()->PostMessage(impl_->window, kEnd, 0, 0);
  impl_->task.join();
}

}  // namespace base
