#pragma once
// What the end-to-end tests read of the running zelt: its dashboard's
// WebSocket messages, a capture's result and its start-up lines.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/web/testing/ws_client.h"

namespace zelt::e2e {

// The next WebSocket message of the given type.
inline nlohmann::json NextOfType(zelt::web::testing::WsClient& ws, std::string_view type) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = ws.Receive(60s);
    if (!text) {
      ADD_FAILURE() << text.error().Text();
      return {};
    }
    auto msg = nlohmann::json::parse(*text, nullptr, false);
    if (msg.is_object() && msg.value("type", "") == type) return msg;
  }
  ADD_FAILURE() << "no " << type << " message";
  return {};
}

// The result of one capture asked for on the dashboard at port, as its
// "result" message gives it; empty when there is none.
inline nlohmann::json CaptureResult(std::uint16_t port) {
  using namespace std::chrono_literals;
  auto ws = zelt::web::testing::WsClient::Dial(port, "/ws", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  if (!ws) {
    ADD_FAILURE() << ws.error().Text();
    return {};
  }
  if ((*ws)->Status() != 101) {
    ADD_FAILURE() << (*ws)->Answer();
    return {};
  }
  NextOfType(**ws, "init");
  if (auto sent = (*ws)->SendText(R"({"action":"capture"})"); !sent) {
    ADD_FAILURE() << sent.error().Text();
    return {};
  }
  auto result = NextOfType(**ws, "result");
  (*ws)->Close();
  return result.value("result", nlohmann::json::object());
}

// The rest of the line that begins with start; empty when none does.
inline std::string LineAfter(const std::string& out, const std::string& start) {
  const auto at = out.find(start);
  if (at == std::string::npos) return "";
  const auto from = at + start.size();
  return out.substr(from, out.find('\n', from) - from);
}

}  // namespace zelt::e2e
