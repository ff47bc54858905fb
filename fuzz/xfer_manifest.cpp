// The transfer program's manifest of blobs to seed, as it finds it on disk:
// a manifest that reads is written line by line again and reads the same.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "engine/util/hex.h"
#include "engine/xfer/sidecar.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "zelt-fuzz-xfer-XXXXXX").string();
    Expect(::mkdtemp(d.data()) != nullptr, "a folder for the manifest");
    zelt::fuzz::RemoveAtExit(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Dir() + "/manifest";
  Expect(base::WriteFile(path, zelt::fuzz::Bytes(data, size), 0600).has_value(), "the manifest is written");
  auto entries = xfer::ReadManifest(path);
  if (!entries) return 0;
  std::string text;
  for (const auto& e : *entries) {
    Expect(e.Infohash.size() == 20 && e.Length >= 0 && !e.Path.empty(), "an entry is whole");
    text += fmt::format("{} {} {} {}\n", util::ToHex(e.Infohash), e.PieceLength, e.Length, e.Path);
  }
  Expect(base::WriteFile(path, text, 0600).has_value(), "the manifest is written again");
  auto again = xfer::ReadManifest(path);
  Expect(again.has_value() && again->size() == entries->size(), "a written manifest reads again");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto &a = (*entries)[i], &b = (*again)[i];
    Expect(a.Infohash == b.Infohash && a.PieceLength == b.PieceLength && a.Length == b.Length && a.Path == b.Path,
           "a written manifest reads the same");
  }
  return 0;
}
