#pragma once
// The node API's routes, one row each: what dispatch runs, the listener's
// body limit and streaming, and what the route test walks. A new route is a
// new row.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json_body.h"

namespace kestrune::ui {

class Server;
struct Call;

// The route a build does not have yet: it answers 501 "<METHOD> <path> is
// not built yet".
struct NotBuiltRoute {};
inline constexpr NotBuiltRoute kNotBuilt{};

// What a row runs: one of the server's handlers, or kNotBuilt. A row cannot
// be written without one: there is no default and no null.
class RouteHandler {
 public:
  using Method = void (Server::*)(Call&);
  consteval RouteHandler(Method m) : method_(m) {}
  consteval RouteHandler(NotBuiltRoute) : method_(nullptr) {}
  RouteHandler(std::nullptr_t) = delete;

  bool Built() const { return method_ != nullptr; }
  Method Get() const { return method_; }

 private:
  Method method_;
};

inline constexpr std::size_t kPutLimit = std::size_t{256} << 20;
inline constexpr std::size_t kChannelSendLimit = 24'466'773;  // 4/3 of 16 MiB of base64 attachments, plus 2 MiB
inline constexpr std::size_t kAddLimit = std::size_t{1} << 30;

struct Route {
  std::string_view Method;  // "GET", "POST", or "*" for any
  // An exact path; or one with "{hash}" (64 lower-case hex digits) or
  // "{name}" (one non-empty segment) parts; or a prefix ending in "*".
  std::string_view Path;
  RouteHandler Handler;
  std::size_t BodyLimit = base::kJSONBodyLimit;
  bool Streamed = false;  // the handler reads the body itself, piece by piece
};

// The table, in its order; Server's handlers are private, so it is built
// by a friend.
struct RouteTable {
  static std::span<const Route> Rows();
};

// The row that answers method and path, nullptr for none. An exact path
// wins; then the rows with parts or a prefix, in table order. *caught (when
// given) gets the path's "{hash}" or "{name}" part.
const Route* FindRoute(std::string_view method, std::string_view path, std::string* caught = nullptr);

// Whether path fits a row's path (a pattern or a prefix), its part into *caught.
bool PathFits(std::string_view pattern, std::string_view path, std::string* caught = nullptr);

}  // namespace kestrune::ui
