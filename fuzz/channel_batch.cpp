// Channel message batches from a peer: the batch reader, which takes long
// plain strings over whole, reads every text exactly as the JSON parser does
// and fails where it fails; a batch of messages that reads is written again
// and reads back the same messages.
#include <nlohmann/json.hpp>

#include "engine/channel/message.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;
using json = nlohmann::json;

namespace {

std::optional<json> Parsed(auto&& parse) {
  try {
    return parse();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelt::fuzz::Bytes(data, size);
  const auto want = Parsed([&] { return json::parse(text); });
  const auto got = Parsed([&] { return channel::parseBatch(text); });
  Expect(want.has_value() == got.has_value(), "the batch reader fails where the parser fails");
  if (!got) return 0;
  Expect(*got == *want, "the batch reader reads what the parser reads");
  auto msgs = channel::messagesFrom(*got);
  if (!msgs) return 0;
  const std::string again = channel::messagesJSON(*msgs);
  auto back = channel::messagesFrom(channel::parseBatch(again));
  Expect(back.has_value() && back->size() == msgs->size(), "a written batch reads again");
  for (std::size_t i = 0; i < msgs->size(); ++i) {
    Expect(channel::messageDoc((*back)[i]) == channel::messageDoc((*msgs)[i]), "a written batch reads the same");
  }
  return 0;
}
