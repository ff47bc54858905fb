// Release manifests as a library delivers them: one that parses is written
// again and reads the same, with the same signed bytes, so a signature holds
// across a rewrite; checking its signature never fails other than by saying so.
#include <string>
#include <vector>

#include "engine/update/update.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

bool Same(const update::Manifest& a, const update::Manifest& b) {
  if (a.version != b.version || a.released != b.released || a.canary != b.canary || a.soakSecs != b.soakSecs ||
      a.signer != b.signer || a.sig != b.sig || a.artifacts.size() != b.artifacts.size()) {
    return false;
  }
  for (const auto& [name, art] : a.artifacts) {
    auto it = b.artifacts.find(name);
    if (it == b.artifacts.end() || it->second.blob != art.blob || it->second.sha256 != art.sha256 ||
        it->second.size != art.size) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = update::Parse(zelt::fuzz::Bytes(data, size));
  if (!m) return 0;
  auto again = update::Parse(m->Marshal());
  Expect(again.has_value() && Same(*m, *again), "a written manifest reads the same");
  Expect(again->SigPayload() == m->SigPayload(), "a written manifest signs the same bytes");
  const std::vector<std::string> trusted = {m->signer, std::string(64, '0')};
  (void)m->Verify(trusted);
  (void)update::Upgradeable("v1.0.0", m->version);
  return 0;
}
