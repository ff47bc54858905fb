#include "windows/internal/platform/sim/machine.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "windows/internal/platform/sim/page_model.h"

namespace zelt::platform::sim {
namespace {

// Beyond this many pixels a copy fails rather than exhausting memory, as the
// system's own surfaces do.
constexpr std::int64_t kMaxCopyPixels = std::int64_t{1} << 28;

// How often WaitUntil checks its predicate between changes of the machine.
constexpr auto kRecheck = std::chrono::milliseconds(5);

// The longest title the system's title buffer returns, in UTF-16 units.
constexpr std::size_t kMaxTitleUnits = 511;

// s cut to whole characters that fit in max UTF-16 units.
std::string CutUtf16(const std::string& s, std::size_t max) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    const std::size_t need = len == 4 ? 2 : 1;
    if (units + need > max) break;
    units += need;
    i = std::min(s.size(), i + len);
  }
  return s.substr(0, i);
}

base::Error NoSuchWindow(WindowId id) { return base::Error(fmt::format("no window 0x{:x}", id)); }

// Copies the pixels of src (whose top-left corner sits at src_at on the
// desktop) that fall inside clip into dst (whose top-left corner sits at dst_at).
void Blit(Image& dst, Point dst_at, const Image& src, Point src_at, Rect clip) {
  const Rect src_rect{src_at, {src_at.x + src.width, src_at.y + src.height}};
  const Rect dst_rect{dst_at, {dst_at.x + dst.width, dst_at.y + dst.height}};
  const Rect r = clip.Intersect(src_rect).Intersect(dst_rect);
  if (r.Empty() || !src.Valid()) return;
  const auto row_bytes = static_cast<std::size_t>(r.Width()) * 4;
  for (std::int32_t y = r.min.y; y < r.max.y; ++y) {
    const std::uint8_t* from = src.pix.data() + static_cast<std::size_t>(y - src_at.y) * src.stride +
                               static_cast<std::size_t>(r.min.x - src_at.x) * 4;
    std::uint8_t* to = dst.pix.data() + static_cast<std::size_t>(y - dst_at.y) * dst.stride +
                       static_cast<std::size_t>(r.min.x - dst_at.x) * 4;
    std::copy_n(from, row_bytes, to);
  }
}

// Blacks out the pixels of dst inside clip.
void Clear(Image& dst, Point dst_at, Rect clip) {
  const Rect r = clip.Intersect({dst_at, {dst_at.x + dst.width, dst_at.y + dst.height}});
  if (r.Empty()) return;
  const auto row_bytes = static_cast<std::size_t>(r.Width()) * 4;
  for (std::int32_t y = r.min.y; y < r.max.y; ++y) {
    std::uint8_t* to = dst.pix.data() + static_cast<std::size_t>(y - dst_at.y) * dst.stride +
                       static_cast<std::size_t>(r.min.x - dst_at.x) * 4;
    std::fill_n(to, row_bytes, std::uint8_t{0});
  }
}

base::Result<void> CheckArea(const Rect& area, std::string_view what) {
  if (area.Empty()) return base::Errorf("{}: the area is empty ({}x{})", what, area.Width(), area.Height());
  if (area.Width() > kMaxCopyPixels || area.Height() > kMaxCopyPixels ||
      area.Width() * area.Height() > kMaxCopyPixels)
    return base::Errorf("{}: {}x{} is too large", what, area.Width(), area.Height());
  return base::Ok();
}

// A copy of area that shows src (whose top-left corner sits at src_at) inside
// clip and black everywhere else. Each byte is written once, straight into a
// buffer that nothing fills first: a poll of a large display pays for one
// copy of its pixels and no more.
base::Result<Image> Compose(const Rect& area, std::string_view what, const Image& src, Point src_at, Rect clip) {
  if (auto ok = CheckArea(area, what); !ok) return std::unexpected(ok.error());
  Image out;
  out.width = static_cast<int>(area.Width());
  out.height = static_cast<int>(area.Height());
  out.stride = 4 * out.width;
  out.pix.reserve(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
  Rect shown{};
  if (src.Valid()) shown = clip.Intersect({src_at, {src_at.x + src.width, src_at.y + src.height}}).Intersect(area);
  const auto black = [&](std::int64_t pixels) {
    out.pix.insert(out.pix.end(), static_cast<std::size_t>(pixels) * 4, std::uint8_t{0});
  };
  for (std::int32_t y = area.min.y; y < area.max.y; ++y) {
    if (shown.Empty() || y < shown.min.y || y >= shown.max.y) {
      black(out.width);
      continue;
    }
    const std::uint8_t* from = src.pix.data() + static_cast<std::size_t>(y - src_at.y) * src.stride +
                               static_cast<std::size_t>(shown.min.x - src_at.x) * 4;
    black(std::int64_t{shown.min.x} - area.min.x);
    out.pix.insert(out.pix.end(), from, from + static_cast<std::size_t>(shown.Width()) * 4);
    black(std::int64_t{area.max.x} - shown.max.x);
  }
  return out;
}

Page Normalised(Page page) {
  page.document = Rect::FromEdges(page.document.min.x, page.document.min.y, page.document.max.x,
                                  page.document.max.y);
  for (auto& e : page.elements) e.rect = Rect::FromEdges(e.rect.min.x, e.rect.min.y, e.rect.max.x, e.rect.max.y);
  return page;
}

}  // namespace

Machine::Machine(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  std::error_code ec;
  temp_dir_ = std::filesystem::temp_directory_path(ec).string();
}

Platform Machine::Bundle(std::shared_ptr<Machine> machine) {
  Platform p;
  p.name = "sim";
  p.screen = machine;
  p.desktop = machine;
  p.input = machine;
  p.pages = machine;
  p.tray = machine;
  p.power = machine;
  p.sign_in = machine;
  p.shell = machine;
  p.clock = machine->clock_;
  return p;
}

void Machine::Changed() {
  ++generation_;
  changed_.notify_all();
}

std::optional<base::Error> Machine::TakeFailure(Call call) {
  auto it = failures_.find(call);
  if (it == failures_.end()) return std::nullopt;
  base::Error err = it->second.error;
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  return err;
}

Machine::SimWindow* Machine::Find(WindowId id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const SimWindow& w) { return w.id == id; });
  return it == windows_.end() ? nullptr : &*it;
}

PageModel* Machine::ModelUnderCursor() {
  for (const auto& w : windows_) {
    if (!w.window.visible || w.window.minimised) continue;
    const Rect& b = w.window.bounds;
    if (cursor_.x < b.min.x || cursor_.x >= b.max.x || cursor_.y < b.min.y || cursor_.y >= b.max.y) continue;
    auto it = pages_.find(w.id);
    return it == pages_.end() ? nullptr : it->second.model.get();
  }
  return nullptr;
}

PageModel* Machine::ModelInFront() {
  auto it = pages_.find(foreground_);
  return foreground_ == 0 || it == pages_.end() ? nullptr : it->second.model.get();
}

void Machine::Raise(WindowId id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const SimWindow& w) { return w.id == id; });
  if (it != windows_.end()) std::rotate(windows_.begin(), it, it + 1);
}

base::Time Machine::Stamp() { return clock_->Now(); }

TrayCall Machine::Record(TrayCall::Kind kind) {
  TrayCall call;
  call.at = Stamp();
  call.kind = kind;
  return call;
}

void Machine::ShowDuePaints(base::Time now) {
  if (paints_.empty()) return;
  if (!paints_since_) paints_since_ = now;
  while (!paints_.empty() && now - *paints_since_ >= paints_.front().after) {
    TimedPaint p = std::move(paints_.front());
    paints_.pop_front();
    paints_since_ = now;
    // The display may have gone since the repaint was queued.
    if (p.display >= displays_.size()) continue;
    Image canvas = p.canvas();
    if (canvas.Valid()) displays_[p.display].canvas = std::move(canvas);
  }
  if (paints_.empty()) paints_since_.reset();
}

// --- Scripting.

std::size_t Machine::AddDisplay(Display display) {
  std::lock_guard lock(mu_);
  display.bounds = Rect::FromEdges(display.bounds.min.x, display.bounds.min.y, display.bounds.max.x,
                                   display.bounds.max.y);
  displays_.push_back({std::move(display), {}});
  Changed();
  return displays_.size() - 1;
}

void Machine::ClearDisplays() {
  std::lock_guard lock(mu_);
  displays_.clear();
  Changed();
}

base::Result<void> Machine::PaintDisplay(std::size_t index, Image canvas) {
  std::lock_guard lock(mu_);
  if (index >= displays_.size()) return base::Errorf("no display {}; there are {}", index, displays_.size());
  if (!canvas.Valid()) return base::Errorf("the image's sizes do not match its pixels");
  displays_[index].canvas = std::move(canvas);
  Changed();
  return base::Ok();
}

base::Result<void> Machine::QueuePaints(std::vector<TimedPaint> paints) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < paints.size(); ++i) {
    if (paints[i].display >= displays_.size())
      return base::Errorf("repaint {}: no display {}; there are {}", i + 1, paints[i].display, displays_.size());
    if (!paints[i].canvas) return base::Errorf("repaint {}: nothing to paint", i + 1);
  }
  for (auto& p : paints) paints_.push_back(std::move(p));
  Changed();
  return base::Ok();
}

WindowId Machine::AddWindow(Window window) {
  std::lock_guard lock(mu_);
  const WindowId id = next_id_;
  next_id_ += 0x10;
  window.bounds = Rect::FromEdges(window.bounds.min.x, window.bounds.min.y, window.bounds.max.x,
                                  window.bounds.max.y);
  windows_.push_back({id, std::move(window), {}});
  Changed();
  return id;
}

base::Result<void> Machine::SetWindow(WindowId id, Window window) {
  std::lock_guard lock(mu_);
  SimWindow* w = Find(id);
  if (w == nullptr) return std::unexpected(NoSuchWindow(id));
  window.bounds = Rect::FromEdges(window.bounds.min.x, window.bounds.min.y, window.bounds.max.x,
                                  window.bounds.max.y);
  w->window = std::move(window);
  Changed();
  return base::Ok();
}

std::optional<Window> Machine::WindowState(WindowId id) {
  std::lock_guard lock(mu_);
  const SimWindow* w = Find(id);
  if (w == nullptr) return std::nullopt;
  return w->window;
}

void Machine::RemoveWindow(WindowId id) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const SimWindow& w) { return w.id == id; });
  pages_.erase(id);
  if (foreground_ == id) foreground_ = 0;
  Changed();
}

base::Result<void> Machine::PaintWindow(WindowId id, Image canvas) {
  std::lock_guard lock(mu_);
  SimWindow* w = Find(id);
  if (w == nullptr) return std::unexpected(NoSuchWindow(id));
  if (!canvas.Valid()) return base::Errorf("the image's sizes do not match its pixels");
  w->canvas = std::move(canvas);
  Changed();
  return base::Ok();
}

base::Result<void> Machine::SetForeground(WindowId id) {
  std::lock_guard lock(mu_);
  if (id != 0 && Find(id) == nullptr) return std::unexpected(NoSuchWindow(id));
  foreground_ = id;
  Raise(id);
  Changed();
  return base::Ok();
}

void Machine::SetPage(WindowId id, Page page) {
  std::lock_guard lock(mu_);
  pages_[id].page = Normalised(std::move(page));
  Changed();
}

void Machine::QueuePageReads(WindowId id, std::vector<base::Result<Page>> reads) {
  std::lock_guard lock(mu_);
  auto& script = pages_[id];
  for (auto& r : reads) {
    if (r) r = Normalised(std::move(*r));
    script.queued.push_back(std::move(r));
  }
  Changed();
}

void Machine::AttachPageModel(WindowId id, std::shared_ptr<PageModel> model) {
  std::lock_guard lock(mu_);
  pages_[id].model = std::move(model);
  Changed();
}

void Machine::PlaceCursor(Point p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
  Changed();
}

void Machine::CapInput(std::size_t max, std::string error, int times) {
  std::lock_guard lock(mu_);
  if (times == 0) {
    input_cap_.reset();
  } else {
    input_cap_ = InputCap{max, std::move(error), times};
  }
  Changed();
}

void Machine::SetPower(PowerStatus status) {
  std::lock_guard lock(mu_);
  power_ = status;
  if (tray_open_) tray_queue_.push_back(TrayEvent::kPowerChange);
  Changed();
}

void Machine::SetSmallIconSize(Size size) {
  std::lock_guard lock(mu_);
  small_icon_ = size;
  Changed();
}

void Machine::PostTrayEvent(TrayEvent event) {
  std::lock_guard lock(mu_);
  tray_queue_.push_back(event);
  Changed();
}

void Machine::QueueMenuChoice(int id) {
  std::lock_guard lock(mu_);
  menu_choices_.push_back(id);
  Changed();
}

void Machine::SetCacheDir(std::optional<std::string> dir) {
  std::lock_guard lock(mu_);
  cache_dir_ = std::move(dir);
  Changed();
}

void Machine::SetTempDir(std::string dir) {
  std::lock_guard lock(mu_);
  temp_dir_ = std::move(dir);
  Changed();
}

void Machine::SetExecutablePath(std::string path) {
  std::lock_guard lock(mu_);
  exe_path_ = std::move(path);
  Changed();
}

void Machine::Fail(Call call, base::Error error, int times) {
  std::lock_guard lock(mu_);
  if (times == 0) {
    failures_.erase(call);
  } else {
    failures_[call] = Failure{std::move(error), times};
  }
  Changed();
}

void Machine::ClearFailure(Call call) {
  std::lock_guard lock(mu_);
  failures_.erase(call);
  Changed();
}

// --- Records.

std::vector<ScreenCopy> Machine::Copies() {
  std::lock_guard lock(mu_);
  return copies_;
}

std::vector<InputBatch> Machine::InputBatches() {
  std::lock_guard lock(mu_);
  return batches_;
}

std::vector<CursorMove> Machine::CursorMoves() {
  std::lock_guard lock(mu_);
  return cursor_moves_;
}

std::vector<WindowCall> Machine::WindowCalls() {
  std::lock_guard lock(mu_);
  return window_calls_;
}

std::vector<PageRead> Machine::PageReads() {
  std::lock_guard lock(mu_);
  return page_reads_;
}

std::vector<TrayCall> Machine::TrayCalls() {
  std::lock_guard lock(mu_);
  return tray_calls_;
}

bool Machine::TrayIconShown() {
  std::lock_guard lock(mu_);
  return icon_shown_;
}

std::vector<std::string> Machine::OpenedURLs() {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<ShownMessage> Machine::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

int Machine::ConsoleHides() {
  std::lock_guard lock(mu_);
  return console_hides_;
}

bool Machine::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (true) {
    const std::uint64_t seen = generation_;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
    // The short bound lets pred also depend on state outside the machine.
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kRecheck);
    changed_.wait_until(lock, until, [&] { return generation_ != seen; });
  }
}

// --- Screen.

base::Result<std::vector<Display>> Machine::Displays() {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kDisplays)) return std::unexpected(*err);
  std::vector<Display> out;
  for (const auto& d : displays_) out.push_back(d.display);
  return out;
}

Rect Machine::VirtualDesktop() {
  std::lock_guard lock(mu_);
  if (displays_.empty()) return {};
  Rect r = displays_.front().display.bounds;
  for (const auto& d : displays_) {
    r.min.x = std::min(r.min.x, d.display.bounds.min.x);
    r.min.y = std::min(r.min.y, d.display.bounds.min.y);
    r.max.x = std::max(r.max.x, d.display.bounds.max.x);
    r.max.y = std::max(r.max.y, d.display.bounds.max.y);
  }
  return r;
}

base::Result<Image> Machine::CopyDesktop(const Rect& area) {
  std::lock_guard lock(mu_);
  const base::Time now = Stamp();
  copies_.push_back({now, 0, area});
  Changed();
  if (auto err = TakeFailure(Call::kCopyDesktop)) return std::unexpected(*err);
  ShowDuePaints(now);
  // Each display shows its canvas and, over it, the windows from back to front;
  // nothing is shown outside the displays. The first display the area meets
  // is composed with the black around it, the others drawn over that.
  std::optional<Image> out;
  for (const auto& d : displays_) {
    const Rect clip = area.Intersect(d.display.bounds);
    if (clip.Empty()) continue;
    if (!out) {
      auto first = Compose(area, "copying the desktop", d.canvas, d.display.bounds.min, clip);
      if (!first) return first;
      out = std::move(*first);
    } else {
      Blit(*out, area.min, d.canvas, d.display.bounds.min, clip);
    }
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
      if (!w->window.visible || w->window.minimised) continue;
      const Rect inside = clip.Intersect(w->window.bounds);
      Clear(*out, area.min, inside);
      Blit(*out, area.min, w->canvas, w->window.bounds.min, inside);
    }
  }
  if (!out) return Compose(area, "copying the desktop", {}, {}, {});
  return std::move(*out);
}

base::Result<Image> Machine::CopyWindow(WindowId window) {
  std::lock_guard lock(mu_);
  const base::Time now = Stamp();
  const SimWindow* w = Find(window);
  copies_.push_back({now, window, w != nullptr ? w->window.bounds : Rect{}});
  Changed();
  if (auto err = TakeFailure(Call::kCopyWindow)) return std::unexpected(*err);
  ShowDuePaints(now);
  if (w == nullptr) return std::unexpected(NoSuchWindow(window));
  if (!w->window.prints_itself) return base::Errorf("the window would not draw itself");
  if (auto ok = CheckArea(w->window.bounds, "copying the window"); !ok) return std::unexpected(ok.error());
  const Rect own{{}, {static_cast<std::int32_t>(w->window.bounds.Width()),
                      static_cast<std::int32_t>(w->window.bounds.Height())}};
  return Compose(own, "copying the window", w->canvas, {}, own);
}

// --- Desktop.

std::vector<WindowInfo> Machine::Windows() {
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> out;
  for (const auto& w : windows_)
    out.push_back({w.id, CutUtf16(w.window.title, kMaxTitleUnits), w.window.visible, w.window.minimised});
  return out;
}

bool Machine::WindowExists(WindowId window) {
  std::lock_guard lock(mu_);
  return Find(window) != nullptr;
}

std::string Machine::WindowTitle(WindowId window) {
  std::lock_guard lock(mu_);
  const SimWindow* w = Find(window);
  return w == nullptr ? std::string() : CutUtf16(w->window.title, kMaxTitleUnits);
}

base::Result<Rect> Machine::WindowBounds(WindowId window) {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kWindowBounds)) return std::unexpected(*err);
  const SimWindow* w = Find(window);
  if (w == nullptr) return std::unexpected(NoSuchWindow(window));
  return w->window.bounds;
}

std::string Machine::WindowProgram(WindowId window) {
  std::lock_guard lock(mu_);
  const SimWindow* w = Find(window);
  return w == nullptr ? std::string() : w->window.program;
}

bool Machine::IsMinimised(WindowId window) {
  std::lock_guard lock(mu_);
  const SimWindow* w = Find(window);
  return w != nullptr && w->window.minimised;
}

void Machine::Restore(WindowId window) {
  std::lock_guard lock(mu_);
  window_calls_.push_back({Stamp(), WindowCall::kRestore, window});
  if (SimWindow* w = Find(window)) w->window.minimised = false;
  Changed();
}

WindowId Machine::Foreground() {
  std::lock_guard lock(mu_);
  return foreground_;
}

void Machine::BringToFront(WindowId window) {
  std::lock_guard lock(mu_);
  window_calls_.push_back({Stamp(), WindowCall::kBringToFront, window});
  if (const SimWindow* w = Find(window); w != nullptr && w->window.takes_focus) {
    foreground_ = window;
    Raise(window);
  }
  Changed();
}

// --- Input.

Point Machine::CursorPos() {
  std::lock_guard lock(mu_);
  return cursor_;
}

void Machine::MoveCursor(Point p) {
  std::lock_guard lock(mu_);
  cursor_ = p;
  cursor_moves_.push_back({Stamp(), p});
  Changed();
}

SendResult Machine::Send(std::span<const InputEvent> events) {
  std::lock_guard lock(mu_);
  SendResult result{events.size(), {}};
  if (input_cap_ && input_cap_->max < events.size()) {
    result = {input_cap_->max, input_cap_->error};
    if (input_cap_->times > 0 && --input_cap_->times == 0) input_cap_.reset();
  }
  batches_.push_back({Stamp(), {events.begin(), events.end()}, result.inserted});
  for (std::size_t i = 0; i < result.inserted; ++i) {
    if (const auto* mouse = std::get_if<MouseEvent>(&events[i])) {
      if (PageModel* model = ModelUnderCursor()) model->Mouse(*mouse, cursor_);
    } else if (PageModel* model = ModelInFront()) {
      model->Key(std::get<KeyEvent>(events[i]));
    }
  }
  Changed();
  return result;
}

// --- PageReader.

base::Result<Page> Machine::ReadPage(WindowId window) {
  std::lock_guard lock(mu_);
  page_reads_.push_back({Stamp(), window});
  Changed();
  if (auto err = TakeFailure(Call::kReadPage)) return std::unexpected(*err);
  if (Find(window) == nullptr) return base::Errorf("could not read the browser window (0x80070578)");
  auto it = pages_.find(window);
  if (it == pages_.end()) return base::Errorf("the browser window has no page UI Automation can read");
  if (!it->second.queued.empty()) {
    auto r = std::move(it->second.queued.front());
    it->second.queued.pop_front();
    return r;
  }
  if (it->second.model) return it->second.model->Read();
  if (!it->second.page) return base::Errorf("the browser window has no page UI Automation can read");
  return *it->second.page;
}

// --- Tray.

base::Result<void> Machine::OpenTray(std::function<void(TrayEvent)> on_event) {
  std::lock_guard lock(mu_);
  auto err = TakeFailure(Call::kOpenTray);
  TrayCall call = Record(TrayCall::kOpen);
  call.ok = !err;
  tray_calls_.push_back(std::move(call));
  Changed();
  if (err) return std::unexpected(*err);
  tray_open_ = true;
  on_event_ = std::move(on_event);
  return base::Ok();
}

base::Result<void> Machine::SetTrayIcon(const Image& icon, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  std::optional<base::Error> err = TakeFailure(Call::kSetTrayIcon);
  if (!err && (!icon.Valid() || icon.width == 0 || icon.height == 0)) err = base::Error("the icon has no pixels");
  if (!err && !tray_open_) err = base::Error("the tray window is not open", kIconRefused);
  TrayCall call = Record(TrayCall::kSetIcon);
  call.icon = icon;
  call.tooltip = std::string(tooltip);
  call.ok = !err;
  tray_calls_.push_back(std::move(call));
  Changed();
  if (err) return std::unexpected(*err);
  icon_shown_ = true;
  return base::Ok();
}

int Machine::ShowTrayMenu(std::span<const MenuItem> items) {
  std::lock_guard lock(mu_);
  int chosen = 0;
  if (!menu_choices_.empty()) {
    const int want = menu_choices_.front();
    menu_choices_.pop_front();
    const bool offered = std::any_of(items.begin(), items.end(), [&](const MenuItem& m) {
      return !m.separator && m.enabled && m.id == want;
    });
    if (offered) chosen = want;
  }
  TrayCall call = Record(TrayCall::kShowMenu);
  call.menu.assign(items.begin(), items.end());
  call.chosen = chosen;
  tray_calls_.push_back(std::move(call));
  Changed();
  return chosen;
}

void Machine::RunTray() {
  std::unique_lock lock(mu_);
  tray_calls_.push_back(Record(TrayCall::kRun));
  Changed();
  if (!tray_open_) return;
  while (true) {
    changed_.wait(lock, [&] { return !tray_queue_.empty(); });
    const std::optional<TrayEvent> event = tray_queue_.front();
    tray_queue_.pop_front();
    if (!event) return;
    const auto handler = on_event_;
    lock.unlock();
    if (handler) handler(*event);
    lock.lock();
  }
}

void Machine::QuitTray() {
  std::lock_guard lock(mu_);
  tray_calls_.push_back(Record(TrayCall::kQuit));
  tray_queue_.push_back(std::nullopt);
  Changed();
}

void Machine::CloseTray() {
  std::lock_guard lock(mu_);
  tray_calls_.push_back(Record(TrayCall::kClose));
  tray_open_ = false;
  icon_shown_ = false;
  Changed();
}

Size Machine::SmallIconSize() {
  std::lock_guard lock(mu_);
  return small_icon_;
}

// --- Power.

base::Result<PowerStatus> Machine::ReadPower() {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kReadPower)) return std::unexpected(*err);
  return power_;
}

// --- SignInStart.

base::Result<std::optional<std::string>> Machine::StartValue(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kStartValue)) return std::unexpected(*err);
  auto it = start_values_.find(name);
  if (it == start_values_.end()) return std::optional<std::string>();
  return it->second;
}

base::Result<void> Machine::SetStartValue(std::string_view name, std::string_view command) {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kSetStartValue)) return std::unexpected(*err);
  start_values_.insert_or_assign(std::string(name), std::string(command));
  Changed();
  return base::Ok();
}

base::Result<bool> Machine::RemoveStartValue(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kRemoveStartValue)) return std::unexpected(*err);
  auto it = start_values_.find(name);
  if (it == start_values_.end()) return false;
  start_values_.erase(it);
  Changed();
  return true;
}

// --- Shell.

base::Result<void> Machine::OpenURL(std::string_view url) {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kOpenURL)) return std::unexpected(*err);
  urls_.emplace_back(url);
  Changed();
  return base::Ok();
}

void Machine::ShowMessage(std::string_view caption, std::string_view text) {
  std::lock_guard lock(mu_);
  messages_.push_back({Stamp(), std::string(caption), std::string(text)});
  Changed();
}

void Machine::HideConsole() {
  std::lock_guard lock(mu_);
  ++console_hides_;
  Changed();
}

base::Result<std::string> Machine::CacheDir() {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kCacheDir)) return std::unexpected(*err);
  if (!cache_dir_) return base::Errorf("this user has no cache folder");
  return *cache_dir_;
}

std::string Machine::TempDir() {
  std::lock_guard lock(mu_);
  return temp_dir_;
}

base::Result<std::string> Machine::ExecutablePath() {
  std::lock_guard lock(mu_);
  if (auto err = TakeFailure(Call::kExecutablePath)) return std::unexpected(*err);
  if (exe_path_.empty()) return base::Errorf("the program's path is not known");
  return exe_path_;
}

}  // namespace zelt::platform::sim
