// Runs a fuzz target once over each file of the folders (or files) it is
// given, in name order, the way a libFuzzer run with -runs=0 replays a corpus,
// so that the test build checks every corpus without a fuzzing build of its own.
// An input that takes longer than the fuzzing runs allow is a finding too.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr auto kInputTimeLimit = std::chrono::seconds(10);

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& arg) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::is_directory(arg)) {
    out.push_back(arg);
    return out;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder or input>...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(argv[i], ec)) {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
    auto more = inputsOf(argv[i]);
    inputs.insert(inputs.end(), more.begin(), more.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs in the corpus\n");
    return 2;
  }

  // The watchdog names the input that hangs and ends the run, as libFuzzer's -timeout does.
  std::atomic<std::size_t> current{0};
  std::atomic<std::int64_t> started{0};
  std::atomic<bool> done{false};
  auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t at = started.load();
      if (at != 0 && std::chrono::steady_clock::duration(now() - at) > kInputTimeLimit) {
        std::fprintf(stderr, "%s: took longer than %lld s\n", inputs[current.load()].c_str(),
                     static_cast<long long>(kInputTimeLimit.count()));
        std::_Exit(1);
      }
    }
  });

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::ifstream in(inputs[i], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
      std::fprintf(stderr, "%s: cannot be read\n", inputs[i].c_str());
      done = true;
      watchdog.join();
      return 1;
    }
    current = i;
    started = now();
    // A copy of exactly the input's size, so that a read past its end is caught.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    started = 0;
  }
  done = true;
  watchdog.join();
  std::printf("%zu inputs pass\n", inputs.size());
  return 0;
}
