#pragma once
// Reading the browser's DevTools replies: where a tab's viewport lies, the
// boxes of its layout and the elements of its accessibility tree. The replies
// come from another program whose version may differ, so every lookup is
// lenient about shape; a value of the wrong JSON type may still throw
// nlohmann::json::exception, which the page reader turns into a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "windows/internal/platform/page.h"

namespace zelt::platform::x11 {

// The member of that name, or null when it is missing or v is no object: a
// reply from another browser version may lack what this one sends.
const nlohmann::json& Member(const nlohmann::json& v, std::string_view key);

// How far the browser's own idea of its window may lie from the X server's.
constexpr std::int64_t kBoundsSlack = 2;

// Where the page's viewport lies on the screen and how CSS pixels scale to
// screen pixels.
struct Viewport {
  double originX = 0, originY = 0;  // screen pixel of the viewport's top-left corner
  double scale = 1;                 // screen pixels per CSS pixel
  Rect view;
};

// The viewport of a shown tab from the metrics script's value, when the
// tab's window lies where the X window does; nullopt for a hidden tab or
// another window's.
std::optional<Viewport> Place(const nlohmann::json& metrics, const Rect& window);

// Boxes of the laid-out nodes of the main document, by backend node id, in
// screen pixels, each with the part of it that its scrolling or clipping
// ancestors and the viewport leave visible.
struct Layout {
  struct Box {
    Rect rect;
    Rect visible;
  };
  std::unordered_map<std::int64_t, Box> boxes;
};

// The layout in a DOMSnapshot.captureSnapshot result, placed by v.
base::Result<Layout> LayoutOf(const nlohmann::json& snapshot, const Viewport& v);

// The elements of an Accessibility.getFullAXTree result below its document,
// in the tree's order, boxed by layout.
base::Result<std::vector<PageElement>> ElementsOf(const nlohmann::json& tree, const Layout& layout);

// The reply to command id (method names it in failures) in one message of
// the session: its result object or the browser's failure; nullopt when the
// message is an event, another command's reply or not JSON.
std::optional<base::Result<nlohmann::json>> ReplyTo(std::string_view message, int id, std::string_view method);

// The value of a Runtime.evaluate result.
base::Result<nlohmann::json> EvaluatedValue(const nlohmann::json& evaluated);

// The WebSocket paths of the page targets in the browser's /json/list
// reply that lie at this port on the loopback address; the browser is never
// dialled anywhere else.
base::Result<std::vector<std::string>> PagePaths(std::string_view list, std::uint16_t port);

}  // namespace zelt::platform::x11
