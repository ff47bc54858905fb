/*
 * Drives a browser window with mouse and keyboard input, guided by what it reads from the page. An
 * operation claims the browser in begin, which also picks the window and brings it forward; then
 * session::run repeats a cycle of asking a step function for an action, doing it and reading the
 * settled page, until the step is done or fails; end moves the cursor back and gives the browser
 * up. A walk holds the same claim but runs on its own thread. mu_ guards busy_ and stop_, while
 * walkTaskMu_ guards the thread object.
 */
#include "windows/internal/browser/driver.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "windows/internal/browser/answer_internal.h"
#include "windows/internal/browser/driver_internal.h"
#include "windows/internal/browser/input_internal.h"
#include "windows/internal/browser/plan_internal.h"
#include "windows/internal/browser/text_internal.h"
#include "windows/internal/browser/walker_internal.h"

namespace zelt::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultPause = 3s;
// Bounds one call of session::run, so a step function that makes no headway cannot loop for good.
constexpr int kMaxActions = 150;
constexpr auto kSettleWait = 150ms;
constexpr auto kSettleFor = 2s;
constexpr std::size_t kRouteShortFrom = 5;
constexpr std::size_t kPieceRunes = 40;  // characters typed per batch
constexpr auto kPieceGap = 10ms;
// Command has no search to take a perNotch() from, as Select does, so it passes this fixed value.
constexpr double kButtonPerNotch = 100;
constexpr auto kBeforeFind = 150ms;
constexpr auto kFindBarOpens = 200ms;
constexpr auto kFindBarSearches = 400ms;

constexpr std::uint16_t kVkEnter = 13;
constexpr std::uint16_t kVkCtrl = 17;
constexpr std::uint16_t kVkEscape = 27;
constexpr std::uint16_t kVkA = 65;
constexpr std::uint16_t kVkF = 70;

std::vector<platform::InputEvent> press(std::uint16_t key) {
  return {platform::KeyEvent{key, 0, 0}, platform::KeyEvent{key, 0, platform::kKeyUp}};
}

// The modifier goes down first and up last, so that the key is pressed while it is held. Both
// releases are in the same batch, which leaves no key down for the input that follows.
std::vector<platform::InputEvent> chord(std::uint16_t modifier, std::uint16_t key) {
  return {platform::KeyEvent{modifier, 0, 0}, platform::KeyEvent{key, 0, 0},
          platform::KeyEvent{key, 0, platform::kKeyUp}, platform::KeyEvent{modifier, 0, platform::kKeyUp}};
}

// Empty text is refused as well as signs and points: "12" passes, "-1" and "1.5" do not.
bool digitsOnly(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits at line feeds and keeps empty lines: "a\n\nb" gives "a", "" and "b", and empty text gives
// one empty line. The pieces are views into s, which must outlive them.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t to = s.find('\n', from);
    if (to == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, to - from));
    from = to + 1;
  }
}

Config withDefaults(Config cfg) {
  if (cfg.Pause <= platform::Clock::Duration::zero()) cfg.Pause = kDefaultPause;
  return cfg;
}

// The step function refers to s and does not copy it, so the search keeps its state from step to
// step and must outlive the run.
stepFunc searching(search& s) {
  return [&s](const Rect& view, std::span<const Element> elements) { return s.step(view, elements); };
}

}  // namespace

// --- session

base::Result<void> session::inFront() const {
  // Keys go to whichever window is in front, so typeText asks this before each batch it sends.
  if (d_->p_.desktop->Foreground() == w_.hwnd) return base::Ok();
  return base::Errorf("stopped typing: another window came to the front");
}

// Carries out one action and returns the page as it looks afterwards. Unlike typing, which stops
// when another window takes the front, a click or scroll brings the browser forward again first.
base::Result<PageRead> session::doAction(const action& a) {
  // A reason repeated in a row is kept once, so five scrolls for the same purpose make one entry
  // in the route.
  if (!a.why.empty() && (whys_.empty() || whys_.back() != a.why)) whys_.push_back(a.why);
  const platform::Platform& p = d_->p_;
  if (p.desktop->Foreground() != w_.hwnd) {
    if (auto r = bringForward(*p.desktop, *p.clock, w_.hwnd); !r) return std::unexpected(r.error());
  }
  base::Result<void> input = base::Ok();
  if (a.kind == actionClick) input = click(*p.input, *p.clock, a.x, a.y);
  if (a.kind == actionScroll) input = wheel(*p.input, *p.clock, a.x, a.y, a.notches);
  if (!input) return std::unexpected(input.error());
  return d_->settle(w_.hwnd);
}

// Calls step with the newest read until it answers done or fail. On success it returns the read
// that step judged together with its last action, so that action's index fits those elements and
// not an earlier read's.
base::Result<session::ran> session::run(PageRead read, const stepFunc& step) {
  for (int i = 0; i < kMaxActions; ++i) {
    action a = step(read.view, read.elements);
    if (a.kind == actionDone) return ran{std::move(read), std::move(a)};
    if (a.kind == actionFail) return std::unexpected(base::Error(std::move(a.why)));
    auto next = doAction(a);
    if (!next) return std::unexpected(next.error());
    read = std::move(*next);
  }
  return base::Errorf("gave up after {} steps", kMaxActions);
}

// Lists the reasons for the reply: four appear in full, as " (a, b, c, d)", while five become "
// (a, b, …, e)". With no reasons it is empty, so callers can append it as it is.
std::string session::route() const {
  if (whys_.empty()) return "";
  if (whys_.size() < kRouteShortFrom) return fmt::format(" ({})", fmt::join(whys_, ", "));
  return " (" + whys_[0] + ", " + whys_[1] + ", …, " + whys_.back() + ")";
}

// Types one text of the plan into each box in turn. The page is read again after every action,
// which makes old indexes stale, so the question and its boxes are looked up afresh at each step
// and the k-th box takes the k-th text.
base::Result<std::string> session::typeAnswer(PageRead read, const search& found, int blanks, std::string_view answer,
                                              const std::vector<int>& boxes) {
  // Checked before anything is typed, so three blanks with two boxes fail with the page's boxes
  // untouched. A count of zero asks for no particular number.
  if (blanks > 0 && boxes.size() < static_cast<std::size_t>(blanks))
    return base::Errorf("the question has {} blanks, but only {} boxes were found for them", blanks, boxes.size());
  auto plan = planTyping(read.elements, boxes, answer);
  if (!plan) return std::unexpected(plan.error());

  for (std::size_t k = 0; k < plan->texts.size(); ++k) {
    bool clicked = false;
    auto focused = run(std::move(read), [&](const Rect& view, std::span<const Element> elements) -> action {
      const int q = locate(elements, found.number(), found.wanted());
      if (q < 0) return {actionFail, 0, 0, 0, 0, "the question went out of view"};
      const auto now = answerBoxes(elements, q, blanks);
      if (k >= now.size()) return {actionFail, 0, 0, 0, 0, "the box to type in went away"};
      const int box = now[k];
      // A box that already has the keyboard needs no click.
      if (elements[box].Focused) return {actionDone, 0, 0, 0, box, ""};
      // After one click the box must show as focused; failing here keeps the text from being typed
      // somewhere else.
      if (clicked) return {actionFail, 0, 0, 0, 0, "clicked the box, but it did not take the keyboard"};
      action a = reach(view, elements, box, "clicking into " + quote(elements[box].Name), found.perNotch());
      // reach may first return a scroll, so the click is noted when it is really asked for.
      clicked = a.kind == actionClick;
      return a;
    });
    if (!focused) return base::Wrapf(focused.error(), "could not type the answer");
    if (auto r = typeText(plan->texts[k], plan->essay); !r) return std::unexpected(r.error());
    auto next = d_->settle(w_.hwnd);
    if (!next) return std::unexpected(next.error());
    read = std::move(*next);
  }

  if (plan->essay)
    return fmt::format("Wrote the answer, {} words, in {}", text::Fields(plan->texts[0]).size(), quote(w_.title));
  std::vector<std::string> quoted;
  for (const auto& t : plan->texts) quoted.push_back(quote(t));
  return fmt::format("Typed {} in {}", fmt::join(quoted, " and "), quote(w_.title));
}

base::Result<void> session::typeText(std::string_view raw, bool multiline) {
  // Each line break left in the text becomes a press of Enter below, so a single-line answer has
  // its space collapsed first.
  const std::string text = multiline ? std::string(raw) : text::CollapseSpace(raw);
  platform::Input& input = *d_->p_.input;
  if (auto r = inFront(); !r) return r;
  // Selects what the box holds, so that the first piece typed replaces it.
  if (auto r = send(input, chord(kVkCtrl, kVkA)); !r) return r;
  const auto all = lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      if (auto r = inFront(); !r) return r;
      if (auto r = send(input, press(kVkEnter)); !r) return r;
    }
    std::string_view rest = all[i];
    while (!rest.empty()) {
      // Cut by characters and not bytes, so a multi-byte character is not split: 100 characters go
      // out as 40, 40 and 20.
      const std::string_view piece = base::TruncateRunes(rest, kPieceRunes);
      rest.remove_prefix(piece.size());
      if (auto r = inFront(); !r) return r;
      if (auto r = send(input, typed(piece)); !r) return r;
      d_->p_.clock->Sleep(kPieceGap);
    }
  }
  return base::Ok();
}

// --- Driver

Driver::Driver(Config cfg, platform::Platform platform) : cfg_(withDefaults(std::move(cfg))), p_(std::move(platform)) {}

// The walk's task uses this object, so it is told to stop and then waited for before the members
// go. Without the stop, the wait would last until the walk ended by itself.
Driver::~Driver() {
  StopWalk();
  std::lock_guard lock(walkTaskMu_);
  if (walkTask_.joinable()) walkTask_.join();
}

// Claims the browser for one operation. busy_ is set under the lock, but the window work runs
// outside it so that StopWalk and Walking are not held up. Each failure after the claim must
// release it, or later operations would be refused.
base::Result<session> Driver::begin() {
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      // stop_ is set while a walk runs and cleared when it is told to stop, so a walk that is
      // winding down gives the second message.
      if (stop_) return base::Errorf("walking the test — stop the walk first");
      return base::Errorf("still finishing the last action");
    }
    busy_ = true;
  }
  auto w = pickWindow(*p_.desktop, cfg_.Window, cfg_.Exclude);
  if (!w) {
    release();
    return std::unexpected(w.error());
  }
  if (auto r = bringForward(*p_.desktop, *p_.clock, w->hwnd); !r) {
    release();
    return std::unexpected(r.error());
  }
  return session(*this, std::move(*w), pointer(*p_.input));
}

// The cursor is moved back while the browser is still claimed, so it cannot disturb the next
// operation's clicks.
void Driver::end(const session& s) {
  p_.input->MoveCursor(s.since_);
  release();
}

void Driver::release() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

// Runs f with the browser claimed. end follows a failure of f as well as a success; if begin
// fails, it has already released its claim and f is not called.
base::Result<std::string> Driver::held(const std::function<base::Result<std::string>(session&)>& f) {
  auto s = begin();
  if (!s) return std::unexpected(s.error());
  auto out = f(*s);
  end(*s);
  return out;
}

base::Result<PageRead> Driver::read(platform::WindowId w) { return snapshot(*p_.pages, *p_.clock, w); }

// Waits for the page to stop changing: it reads until two reads in a row match in element count
// and signature. A page that keeps changing is returned as last read once the time is up, not as
// an error. If reading took no time, that would be at most 14 further reads, 150ms apart within
// 2s.
base::Result<PageRead> Driver::settle(platform::WindowId w) {
  platform::Clock& clock = *p_.clock;
  // Gives the action time to show; reading at once could find two equal reads of the old page.
  clock.Sleep(kSettleWait);
  auto last = read(w);
  if (!last) return last;
  const base::Time deadline = clock.Now() + kSettleFor;
  while (clock.Now() < deadline) {
    clock.Sleep(kSettleWait);
    auto next = read(w);
    if (!next) return next;
    const bool same = next->elements.size() == last->elements.size() &&
                      signature(next->view, next->elements) == signature(last->view, last->elements);
    last = std::move(next);
    if (same) break;
  }
  return last;
}

// Searches with the browser's own find bar when the page cannot be read. Nothing comes back to
// tell whether the text matched, so the reply says what was searched for and not that it was
// found.
base::Result<std::string> Driver::ctrlF(const window& w, std::string_view question) {
  const std::string snippet = Snippet(question);
  if (snippet.empty()) return base::Errorf("the question has no text to look for");
  platform::Clock& clock = *p_.clock;
  // Keys go only to the browser: a window brought forward meanwhile must not
  // have its text selected and replaced.
  const auto sendToBrowser = [&](std::span<const platform::InputEvent> events) -> base::Result<void> {
    if (p_.desktop->Foreground() != w.hwnd) return base::Errorf("stopped typing: another window came to the front");
    return send(*p_.input, events);
  };
  clock.Sleep(kBeforeFind);
  if (auto r = sendToBrowser(chord(kVkCtrl, kVkF)); !r) return std::unexpected(r.error());
  clock.Sleep(kFindBarOpens);
  // The bar may still hold an earlier search, which the snippet then replaces.
  if (auto r = sendToBrowser(chord(kVkCtrl, kVkA)); !r) return std::unexpected(r.error());
  if (auto r = sendToBrowser(typed(snippet)); !r) return std::unexpected(r.error());
  clock.Sleep(kFindBarSearches);
  if (auto r = sendToBrowser(press(kVkEscape)); !r) return std::unexpected(r.error());
  return fmt::format("Searched {} for “{}” (the page could not be read, so this used the browser's find)",
                     quote(w.title), snippet);
}

base::Result<std::string> Driver::Find(std::string_view question) {
  return held([&](session& s) -> base::Result<std::string> {
    auto first = read(s.win().hwnd);
    // A failed read is no error here, since the find bar needs no page content. GoTo and Select
    // have no such way out and return the error.
    if (!first) return ctrlF(s.win(), question);
    const target t = ParseTarget(question);
    search found(t.number, t.wanted);
    auto ran = s.run(std::move(*first), searching(found));
    if (!ran) return base::Errorf("could not bring it into view: {}{}", ran.error().Text(), s.route());
    return "On screen in " + quote(s.win().title) + s.route();
  });
}

base::Result<std::string> Driver::GoTo(std::string_view raw) {
  const std::string number(text::TrimSpace(raw));
  // Refused before the browser is claimed, so a bad number moves no window. Missing input arrives
  // as empty text and is refused here too.
  if (!digitsOnly(number)) return base::Errorf("{} is not a question number", base::Quote(number));
  return held([&](session& s) -> base::Result<std::string> {
    auto first = read(s.win().hwnd);
    if (!first) return std::unexpected(first.error());
    search found(number, {});
    auto ran = s.run(std::move(*first), searching(found));
    if (!ran) return base::Errorf("could not find question {}: {}{}", number, ran.error().Text(), s.route());
    return "Question " + number + " is on screen" + s.route();
  });
}

// Brings the question into view, then clicks the choices the answer means or, when the question
// has none, types into its boxes. For choices "A. 2" and "C. 5", the answer "A, C" gives two runs,
// one for each label.
base::Result<std::string> Driver::Select(std::string_view question, std::string_view answer) {
  return held([&](session& s) -> base::Result<std::string> {
    auto first = read(s.win().hwnd);
    if (!first) return std::unexpected(first.error());
    const target t = ParseTarget(question);
    search found(t.number, t.wanted);
    auto ran = s.run(std::move(*first), searching(found));
    if (!ran) return base::Errorf("could not find the question: {}{}", ran.error().Text(), s.route());
    const int q = ran->last.index;
    PageRead current = std::move(ran->read);

    // Copies the choices, because current is moved into the runs below while their names are still
    // needed.
    std::vector<Element> choices;
    for (int i : choicesAfter(current.elements, q)) choices.push_back(current.elements[static_cast<std::size_t>(i)]);
    if (choices.empty()) {
      const int blanks = Blanks(question);
      const auto boxes = answerBoxes(current.elements, q, blanks);
      if (boxes.empty()) return base::Errorf("found the question, but no answer choices or box to type in after it");
      return s.typeAnswer(std::move(current), found, blanks, answer, boxes);
    }

    const auto picked = pickChoices(choices, answer);
    if (picked.empty())
      return base::Errorf("could not tell which of the {} choices {} means", choices.size(),
                          base::Quote(firstLine(answer)));
    std::vector<std::string> chosen;
    for (int k : picked) {
      const std::string label = choices[static_cast<std::size_t>(k)].Name;
      bool clicked = false;
      auto done = s.run(std::move(current), [&](const Rect& view, std::span<const Element> elements) -> action {
        const int at = locate(elements, found.number(), found.wanted());
        if (at < 0) return {actionFail, 0, 0, 0, 0, "the question went out of view"};
        // The choice is found again by its label, as its index may differ in a new read. Where
        // labels are equal, the first one after the question is taken.
        int c = -1;
        for (int i : choicesAfter(elements, at)) {
          if (elements[i].Name == label) {
            c = i;
            break;
          }
        }
        if (c < 0) return {actionFail, 0, 0, 0, 0, "the choice " + quote(label) + " went away"};
        // Checked before clicking, because a click on a checkbox that is already chosen would
        // clear it.
        if (elements[c].Selected == Tri::kYes) return {actionDone, 0, 0, 0, c, ""};
        action a = reach(view, elements, c, "choosing " + quote(label), found.perNotch());
        if (a.kind == actionClick) {
          // A choice that does not show as chosen after its click is left so.
          if (clicked) return {actionDone, 0, 0, 0, c, ""};
          clicked = true;
        }
        return a;
      });
      if (!done) return base::Wrapf(done.error(), "could not choose {}", quote(label));
      current = std::move(done->read);
      chosen.push_back(quote(label));
    }
    return fmt::format("Chose {} in {}", fmt::join(chosen, " and "), quote(s.win().title));
  });
}

// Clicks the button for the named command once. It is done as soon as the page has been read after
// that click, whatever the page then shows.
base::Result<std::string> Driver::Command(std::string_view name) {
  return held([&](session& s) -> base::Result<std::string> {
    auto first = read(s.win().hwnd);
    if (!first) return std::unexpected(first.error());
    std::string clickedName;
    bool clicked = false;
    auto ran = s.run(std::move(*first), [&](const Rect& view, std::span<const Element> elements) -> action {
      if (clicked) return {actionDone, 0, 0, 0, 0, ""};
      action a = command(view, elements, name, kButtonPerNotch);
      if (a.kind == actionClick) {
        clicked = true;
        // Kept now, because the button may be gone or renamed in the next read.
        clickedName = elements[a.index].Name;
      }
      return a;
    });
    if (!ran) return std::unexpected(ran.error());
    return "Clicked " + quote(clickedName);
  });
}

// Starts a walk and returns while it runs; failures to claim the browser or its window come back
// directly, and later news goes through report. The session moves into the task, which keeps the
// claim until it calls end.
base::Result<void> Driver::Walk(Report report) {
  // The task calls report without checking it, so an empty one is replaced.
  if (!report) report = [](bool, const std::string&) {};
  auto s = begin();
  if (!s) return std::unexpected(s.error());
  auto [stop, cancel] = base::Context::WithCancel(base::Context());
  {
    std::lock_guard lock(mu_);
    stop_ = std::move(cancel);
  }
  std::lock_guard lock(walkTaskMu_);
  // The task of an earlier walk has released the browser; at most its last
  // report is left to it.
  walkTask_ = std::jthread([this, s = std::move(*s), stop = std::move(stop), report = std::move(report)]() mutable {
    // The order matters: stop_ is cleared while the browser is still claimed, since a new walk
    // could otherwise set its own and lose it here. The lock is dropped before end, which takes
    // the same mutex in release. The final report comes last, when the browser is free for another
    // operation.
    const walkEnd e = walk(s, stop, report);
    {
      std::lock_guard lock(mu_);
      stop_ = nullptr;
    }
    end(s);
    report(false, fmt::format("{} after {} steps", e.closing, e.steps));
  });
  return base::Ok();
}

// Asks the walk to stop but does not wait for it; the last report tells when it has ended. With no
// walk, or on a second call, it does nothing.
void Driver::StopWalk() {
  std::lock_guard lock(mu_);
  if (!stop_) return;
  stop_();
  stop_ = nullptr;
}

bool Driver::Walking() {
  // False as soon as StopWalk has been called, even while the task is still finishing and holds
  // the browser.
  std::lock_guard lock(mu_);
  return static_cast<bool>(stop_);
}

}  // namespace zelt::browser
