// fake_anthropic: the fake Messages API as a program, for tests that start
// processes. Prints the port it listens on, then serves until asked to stop
// (SIGTERM or SIGINT; on Windows Ctrl-C or WM_CLOSE, as taskkill sends).
//
//   fake_anthropic [--port N] [--key K] [--bearer T] [--script FILE] [--log FILE]
//
// The script is a JSON list of replies (keys as the fields of CannedReply);
// they answer requests in order and the last one answers every later request.
// The log gets one JSON line per well-formed request.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/stop_request.h"
#include "tests/fakes/anthropic/fake_anthropic.h"

namespace {

int Usage() {
  std::cerr << "usage: fake_anthropic [--port N] [--key K] [--bearer T] [--script FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockStopSignals();
  std::string port = "0", key = "test-key", bearer, script, log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--port") {
      port = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--bearer") {
      bearer = v;
    } else if (a == "--script") {
      script = v;
    } else if (a == "--log") {
      log = v;
    } else {
      return Usage();
    }
  }

  zelt::fakes::FakeAnthropic fake(key, bearer);
  if (!script.empty()) {
    auto text = base::ReadFile(script);
    if (!text) {
      std::cerr << "fake_anthropic: " << text.error().Text() << "\n";
      return 1;
    }
    const auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array() || list.empty()) {
      std::cerr << "fake_anthropic: the script must be a non-empty JSON list of replies\n";
      return 1;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto r = zelt::fakes::ParseCannedReply(list[i].dump());
      if (!r) {
        std::cerr << "fake_anthropic: reply " << i + 1 << ": " << r.error().Text() << "\n";
        return 1;
      }
      if (i + 1 < list.size()) {
        fake.Push(*r);
      } else {
        fake.SetDefault(*r);
      }
    }
  }

  std::mutex log_mu;
  std::ofstream log_file;
  if (!log.empty()) {
    log_file.open(log, std::ios::app);
    fake.OnRequest([&](const zelt::fakes::Received& r) {
      const nlohmann::json line = {{"model", r.model},           {"max_tokens", r.max_tokens},
                                   {"effort", r.effort},         {"media_type", r.media_type},
                                   {"image_bytes", r.image.size()}, {"text", r.text}};
      std::lock_guard lock(log_mu);
      log_file << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    });
  }

  base::StopRequests stop;

  int port_number = 0;
  try {
    port_number = std::stoi(port);
  } catch (const std::exception&) {
    return Usage();
  }
  if (port_number < 0 || port_number > 65535) return Usage();
  if (auto ok = fake.Start(static_cast<std::uint16_t>(port_number)); !ok) {
    std::cerr << "fake_anthropic: " << ok.error().Text() << "\n";
    return 1;
  }
  std::cout << fake.Port() << std::endl;

  stop.Wait();
  fake.Stop();
  return 0;
}
