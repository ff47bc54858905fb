#pragma once
// Tests only: an embedding server on a loopback port, named by LIRSO_EMBEDDER
// while it lives. A text's vector has one axis per word it knows ("apple",
// "banana", "cherry") plus a small constant, so texts about the same fruit
// lie near each other; a test may answer in its own way instead.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake::testing {

class StubEmbedder {
 public:
  using Answer = std::function<base::http::Response(const nlohmann::json& request)>;

  StubEmbedder() {
    if (!http_.Start()) throw std::runtime_error("the stub embedder could not listen");
    env_.emplace("LIRSO_EMBEDDER", fmt::format("http://127.0.0.1:{}", http_.Port()));
  }
  ~StubEmbedder() { http_.Stop(); }

  static std::vector<double> VectorOf(const std::string& text) {
    std::vector<double> v{0.01, 0.01, 0.01};
    const char* words[] = {"apple", "banana", "cherry"};
    for (int i = 0; i < 3; ++i) {
      if (text.find(words[i]) != std::string::npos) v[i] += 1;
    }
    return v;
  }

  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  // The bodies of the requests to /api/embed, in order.
  std::vector<nlohmann::json> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Serve(base::http::Exchange& ex) {
    const auto& req = ex.Req();
    if (req.method != "POST" || req.path != "/api/embed") {
      return ex.Reply(base::http::Response::Text(404, "not found"));
    }
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    Answer answer;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(body);
      answer = answer_;
    }
    if (answer) return ex.Reply(answer(body));
    const std::string input = body.is_object() && body.value("input", nlohmann::json()).is_string()
                                  ? body["input"].get<std::string>()
                                  : "";
    ex.Reply(base::http::Response::Json(200, nlohmann::json{{"embeddings", {VectorOf(input)}}}.dump()));
  }

  base::http::Server http_{base::http::Options{}, [this](base::http::Exchange& ex) { Serve(ex); }};
  std::optional<zelt::testkit::ScopedEnv> env_;
  std::mutex mu_;  // answer_, requests_
  Answer answer_;
  std::vector<nlohmann::json> requests_;
};

}  // namespace kestrune::lake::testing
