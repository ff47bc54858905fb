#pragma once
// Helpers shared by this directory's tests.

#include <sys/stat.h>
#include <turbojpeg.h>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "internal/ai/backend_internal.h"

namespace zelt::ai::testing {

// The file name that a program called name has where PATH is searched
// (Windows finds only .exe and .com files there).
inline std::string ProgramFile(std::string name) {
#ifdef _WIN32
  name += ".exe";
#endif
  return name;
}

inline void WriteExecutable(const std::string& path, const std::string& text) {
  (void)base::WriteFile(path, text, 0755);
  ::chmod(path.c_str(), 0755);
}

// A JPEG of the given size: smooth gradients, or noise for a file that
// compresses badly.
inline std::string MakeJPEG(int w, int h, int quality, bool noise = false) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      if (noise) {
        p[0] = static_cast<unsigned char>(rng());
        p[1] = static_cast<unsigned char>(rng());
        p[2] = static_cast<unsigned char>(rng());
      } else {
        p[0] = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
        p[1] = static_cast<unsigned char>(y * 255 / std::max(1, h - 1));
        p[2] = static_cast<unsigned char>((x + y) % 256);
      }
    }
  }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0), 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(c);
  return s;
}

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

inline Size JPEGSize(const std::string& data) {
  tjhandle d = tjInitDecompress();
  Size s;
  int subsamp = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &s.w, &s.h,
                                &subsamp, &cs),
            0);
  tjDestroy(d);
  return s;
}

// One call as the backend saw it.
struct SeenCall {
  std::string prompt;
  std::string image;
  std::string model;
};

// A backend whose answer the test supplies.
class ScriptedBackend final : public backend {
 public:
  using Fn = std::function<Completion(const base::Context&, const SeenCall&)>;
  explicit ScriptedBackend(Fn fn, std::string name = "api") : fn_(std::move(fn)), name_(std::move(name)) {}

  Completion complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                      std::string_view model) override {
    SeenCall call{std::string(prompt), std::string(image_path), std::string(model)};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return fn_(ctx, call);
  }
  std::string_view name() const override { return name_; }

  std::vector<SeenCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Fn fn_;
  std::string name_;
  mutable std::mutex mu_;  // guards calls_
  std::vector<SeenCall> calls_;
};

// A configuration with the fields that tests set most.
inline Config MakeConfig(std::int64_t max_concurrent = 0, std::string extract_model = "",
                         std::string answer_model = "") {
  Config c;
  c.MaxConcurrent = max_concurrent;
  c.ExtractModel = std::move(extract_model);
  c.AnswerModel = std::move(answer_model);
  return c;
}

inline Usage MakeUsage(std::int64_t calls, std::int64_t in, bool measured) {
  Usage u;
  u.Calls = calls;
  u.InputTokens = in;
  u.Measured = measured;
  return u;
}

// A reply that a measured call with these token counts gives.
inline Completion Reply(std::string text, std::int64_t in = 0, std::int64_t out = 0) {
  Completion c;
  c.text = std::move(text);
  c.usage = Usage{.Calls = 1, .InputTokens = in, .OutputTokens = out, .CacheReadTokens = 0, .Measured = true};
  return c;
}

}  // namespace zelt::ai::testing
