// The browser's DevTools replies, as the x11 page reader looks into them. The
// input is one message per line: the metrics value, the layout snapshot, the
// accessibility tree and the target list, each first read as a command reply.
// A value of the wrong JSON type may throw nlohmann's exception, which the
// reader turns into a failure; nothing else may escape.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "windows/internal/platform/linux/cdp_reply_internal.h"

using namespace zelt::platform;
using json = nlohmann::json;

namespace {

std::string_view Line(std::string_view& rest) {
  const std::size_t eol = rest.find('\n');
  const std::string_view line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  return line;
}

json Result(std::string_view message, int id, std::string_view method) {
  auto reply = x11::ReplyTo(message, id, method);
  if (reply && *reply) return std::move(**reply);
  return json::parse(message, nullptr, false);
}

void Read(std::string_view bytes) {
  const Rect window = Rect::FromEdges(0, 0, 800, 600);
  const json metrics = Result(Line(bytes), 1, "Runtime.evaluate");
  auto value = x11::EvaluatedValue(metrics);
  auto v = x11::Place(value ? *value : metrics, window);
  const x11::Viewport place = v ? *v : x11::Viewport{.view = window};
  auto layout = x11::LayoutOf(Result(Line(bytes), 2, "DOMSnapshot.captureSnapshot"), place);
  const x11::Layout boxes = layout ? std::move(*layout) : x11::Layout{};
  for (const auto& [id, box] : boxes.boxes)
    zelt::fuzz::Expect(box.visible.Empty() || box.visible.Intersect(place.view) == box.visible,
                       "what is visible lies in the viewport");
  (void)x11::ElementsOf(Result(Line(bytes), 3, "Accessibility.getFullAXTree"), boxes);
  (void)x11::PagePaths(Line(bytes), 9222);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    Read(zelt::fuzz::Bytes(data, size));
  } catch (const json::exception&) {
  }
  return 0;
}
