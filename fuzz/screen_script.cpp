// Screen scripts, the simulated desktop's JSON description of what it shows.
#include "fuzz/fuzz.h"
#include "windows/internal/platform/sim/screen_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zelt::platform::sim::ParseScreenScript(zelt::fuzz::Bytes(data, size));
  return 0;
}
