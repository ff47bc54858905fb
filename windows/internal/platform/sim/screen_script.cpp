#include "windows/internal/platform/sim/screen_script.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gofmt.h"
#include "windows/internal/platform/sim/machine.h"

namespace zelt::platform::sim {
namespace {

using nlohmann::json;

// Each display's pictures are held whole in memory; larger ones would only
// exhaust it (an 8K display has about 33 million pixels).
constexpr std::int64_t kMaxDisplayEdge = 1 << 15;
constexpr std::int64_t kMaxDisplayPixels = std::int64_t{1} << 26;

base::Error At(const std::string& where, std::string message) {
  return base::Error(where.empty() ? message : where + ": " + message);
}

base::Result<void> OnlyFields(const json& object, const std::string& where,
                              std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return std::unexpected(At(where, "want an object"));
  for (const auto& [key, _] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return std::unexpected(At(where, fmt::format("unknown field {}", base::Quote(key))));
  }
  return base::Ok();
}

base::Result<std::int32_t> Int(const json& v, const std::string& where, std::int64_t lo, std::int64_t hi) {
  if (!v.is_number_integer()) return std::unexpected(At(where, "want a whole number"));
  // Unsigned values above the signed range read as out of range, not as negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi))
    return std::unexpected(At(where, fmt::format("{} is out of range ({} to {})", v.dump(), lo, hi)));
  const auto n = v.get<std::int64_t>();
  if (n < lo || n > hi) return std::unexpected(At(where, fmt::format("{} is out of range ({} to {})", n, lo, hi)));
  return static_cast<std::int32_t>(n);
}

// x, y, width, height with positive sizes, as a rectangle.
base::Result<Rect> ReadRect(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 4) return std::unexpected(At(where, "want [x, y, width, height]"));
  std::int32_t n[4];
  for (int i = 0; i < 4; ++i) {
    const std::int64_t lo = i < 2 ? -kMaxDisplayEdge : 1;
    auto got = Int(v[i], fmt::format("{}[{}]", where, i), lo, kMaxDisplayEdge);
    if (!got) return std::unexpected(got.error());
    n[i] = *got;
  }
  return Rect{{n[0], n[1]}, {n[0] + n[2], n[1] + n[3]}};
}

base::Result<Bgra> ReadColour(const json& v, const std::string& where) {
  const auto bad = [&] { return std::unexpected(At(where, "want a colour \"#rrggbb\"")); };
  if (!v.is_string()) return bad();
  const auto s = v.get<std::string>();
  if (s.size() != 7 || s[0] != '#') return bad();
  std::uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    for (char c : s.substr(1 + 2 * i, 2)) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return bad();
      value = value * 16 + digit;
    }
    rgb[i] = static_cast<std::uint8_t>(value);
  }
  return Bgra{rgb[2], rgb[1], rgb[0], 255};
}

base::Result<Paint> ReadPaint(const json& v, const std::string& where) {
  if (auto ok = OnlyFields(v, where, {"fill", "blocks"}); !ok) return std::unexpected(ok.error());
  Paint p;
  if (v.contains("fill")) {
    auto fill = ReadColour(v["fill"], where + ".fill");
    if (!fill) return std::unexpected(fill.error());
    p.fill = *fill;
  }
  if (!v.contains("blocks")) return p;
  const json& blocks = v["blocks"];
  if (!blocks.is_array()) return std::unexpected(At(where + ".blocks", "want a list"));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string at = fmt::format("{}.blocks[{}]", where, i);
    if (auto ok = OnlyFields(blocks[i], at, {"rect", "fill"}); !ok) return std::unexpected(ok.error());
    if (!blocks[i].contains("rect") || !blocks[i].contains("fill"))
      return std::unexpected(At(at, "want \"rect\" and \"fill\""));
    auto rect = ReadRect(blocks[i]["rect"], at + ".rect");
    if (!rect) return std::unexpected(rect.error());
    auto fill = ReadColour(blocks[i]["fill"], at + ".fill");
    if (!fill) return std::unexpected(fill.error());
    p.blocks.push_back({*rect, *fill});
  }
  return p;
}

base::Result<ScriptedDisplay> ReadDisplay(const json& v, std::size_t index) {
  const std::string where = fmt::format("displays[{}]", index);
  if (auto ok = OnlyFields(v, where, {"name", "bounds", "primary", "paint"}); !ok) return std::unexpected(ok.error());
  ScriptedDisplay d;
  d.display.name = fmt::format(R"(\\.\DISPLAY{})", index + 1);
  if (v.contains("name")) {
    if (!v["name"].is_string() || v["name"].get<std::string>().empty())
      return std::unexpected(At(where + ".name", "want a non-empty text"));
    d.display.name = v["name"].get<std::string>();
  }
  if (!v.contains("bounds")) return std::unexpected(At(where, "want \"bounds\""));
  auto bounds = ReadRect(v["bounds"], where + ".bounds");
  if (!bounds) return std::unexpected(bounds.error());
  d.display.bounds = *bounds;
  if (bounds->Width() * bounds->Height() > kMaxDisplayPixels)
    return std::unexpected(At(where + ".bounds", fmt::format("{}x{} is too large (at most {} pixels)", bounds->Width(),
                                                             bounds->Height(), kMaxDisplayPixels)));
  if (v.contains("primary")) {
    if (!v["primary"].is_boolean()) return std::unexpected(At(where + ".primary", "want true or false"));
    d.display.primary = v["primary"].get<bool>();
  }
  if (v.contains("paint")) {
    auto paint = ReadPaint(v["paint"], where + ".paint");
    if (!paint) return std::unexpected(paint.error());
    d.paint = std::move(*paint);
  }
  return d;
}

base::Result<ScriptStep> ReadStep(const json& v, std::size_t index, std::size_t displays) {
  const std::string where = fmt::format("steps[{}]", index);
  if (auto ok = OnlyFields(v, where, {"after_ms", "display", "paint"}); !ok) return std::unexpected(ok.error());
  ScriptStep s;
  if (v.contains("after_ms")) {
    auto ms = Int(v["after_ms"], where + ".after_ms", 0, std::numeric_limits<std::int32_t>::max());
    if (!ms) return std::unexpected(ms.error());
    s.after = std::chrono::milliseconds(*ms);
  }
  if (v.contains("display")) {
    auto d = Int(v["display"], where + ".display", 0, static_cast<std::int64_t>(displays) - 1);
    if (!d) return std::unexpected(d.error());
    s.display = static_cast<std::size_t>(*d);
  }
  if (!v.contains("paint")) return std::unexpected(At(where, "want \"paint\""));
  auto paint = ReadPaint(v["paint"], where + ".paint");
  if (!paint) return std::unexpected(paint.error());
  s.paint = std::move(*paint);
  return s;
}

}  // namespace

Image Paint::Render(Size size) const {
  Image img = Image::Filled(size.width, size.height, fill);
  const Rect whole{{}, {img.width, img.height}};
  for (const auto& b : blocks) {
    const Rect r = b.rect.Intersect(whole);
    if (r.Empty()) continue;
    for (std::int32_t y = r.min.y; y < r.max.y; ++y) {
      std::uint8_t* p = img.pix.data() + static_cast<std::size_t>(y) * img.stride + static_cast<std::size_t>(r.min.x) * 4;
      for (std::int32_t x = r.min.x; x < r.max.x; ++x, p += 4) {
        p[0] = b.fill.b;
        p[1] = b.fill.g;
        p[2] = b.fill.r;
        p[3] = b.fill.a;
      }
    }
  }
  return img;
}

base::Result<ScreenScript> ParseScreenScript(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {  // out_of_range too: a number past a double's range
    // nlohmann's bracketed id says nothing to a person.
    std::string_view why = e.what();
    if (auto close = why.find("] "); why.starts_with('[') && close != std::string_view::npos)
      why.remove_prefix(close + 2);
    return base::Errorf("not JSON: {}", why);
  }
  if (auto ok = OnlyFields(doc, "", {"displays", "steps"}); !ok) return std::unexpected(ok.error());
  ScreenScript script;
  if (!doc.contains("displays") || !doc["displays"].is_array() || doc["displays"].empty())
    return base::Errorf("displays: want a list of at least one display");
  for (std::size_t i = 0; i < doc["displays"].size(); ++i) {
    auto d = ReadDisplay(doc["displays"][i], i);
    if (!d) return std::unexpected(d.error());
    script.displays.push_back(std::move(*d));
  }
  const auto primaries = std::count_if(script.displays.begin(), script.displays.end(),
                                       [](const ScriptedDisplay& d) { return d.display.primary; });
  if (primaries > 1) return base::Errorf("displays: {} are marked primary; mark one", primaries);
  if (primaries == 0) script.displays.front().display.primary = true;
  if (doc.contains("steps")) {
    const json& steps = doc["steps"];
    if (!steps.is_array()) return base::Errorf("steps: want a list");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto s = ReadStep(steps[i], i, script.displays.size());
      if (!s) return std::unexpected(s.error());
      script.steps.push_back(std::move(*s));
    }
  }
  return script;
}

base::Result<ScreenScript> LoadScreenScript(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseScreenScript(*text);
}

base::Result<void> ApplyScreenScript(Machine& machine, const ScreenScript& script) {
  std::vector<std::size_t> index;
  for (const auto& d : script.displays) {
    index.push_back(machine.AddDisplay(d.display));
    const Size size{static_cast<std::int32_t>(d.display.bounds.Width()),
                    static_cast<std::int32_t>(d.display.bounds.Height())};
    if (auto ok = machine.PaintDisplay(index.back(), d.paint.Render(size)); !ok) return ok;
  }
  std::vector<TimedPaint> steps;
  for (const auto& s : script.steps) {
    const auto& bounds = script.displays[s.display].display.bounds;
    const Size size{static_cast<std::int32_t>(bounds.Width()), static_cast<std::int32_t>(bounds.Height())};
    steps.push_back({s.after, index[s.display], [paint = s.paint, size] { return paint.Render(size); }});
  }
  return machine.QueuePaints(std::move(steps));
}

}  // namespace zelt::platform::sim
