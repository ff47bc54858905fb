#pragma once
// Helpers of the status route, for its tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::ui {

// url with the password of its userinfo replaced by "xxxxx"; any other text
// as it is.
std::string maskUserinfo(std::string_view url);

// What the status object says; "node" and "bin" are both program.
struct StatusFacts {
  std::string_view nodeName, nodeId, publicKey, library, dir;
  std::string_view program, duckdb, embedder, embedModel;
  std::int64_t opsHigh = 0, wirePort = 0, files = 0, versions = 0, localBytes = 0, peers = 0;
  bool seedOpen = false;
};

// The status object in the API's JSON form (keys sorted, texts escaped as
// every reply escapes them), written straight into one string.
std::string statusBody(const StatusFacts& f);

}  // namespace kestrune::ui
