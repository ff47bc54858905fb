#include "windows/internal/browser/action_internal.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "windows/internal/browser/text_internal.h"

namespace zelt::browser {

namespace {
constexpr std::size_t kQuoteRunes = 40;
}  // namespace

bool inView(const Rect& view, const Element& e) {
  const Rect& r = e.Rect;
  return !e.Offscreen && !r.Empty() && r.min.y >= view.min.y && r.max.y <= view.max.y && r.max.x > view.min.x &&
         r.min.x < view.max.x;
}

std::string signature(const Rect& view, std::span<const Element> elements) {
  std::string out;
  for (const auto& e : elements) {
    if (e.Type == kText && inView(view, e)) out += fmt::format("{}@{};", e.Name, e.Rect.min.y);
  }
  return out;
}

std::string quote(std::string_view text) {
  return "“" + base::Ellipsize(text::CollapseSpace(text), kQuoteRunes) + "”";
}

std::string_view firstLine(std::string_view text) { return text::Before(text, "\n"); }

}  // namespace zelt::browser
