// The model's replies: a transcription (a JSON object, maybe inside a fenced
// block, among prose) and a free-text answer.
#include "fuzz/fuzz.h"
#include "internal/ai/extract_internal.h"
#include "internal/ai/response_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = zelt::fuzz::Bytes(data, size);
  (void)zelt::ai::parseResponse(reply);
  (void)zelt::ai::betweenFences(reply);
  if (auto object = zelt::ai::extractJSONObject(reply)) (void)zelt::ai::decodeQuestions(*object);
  (void)zelt::ai::decodeQuestions(reply);
  return 0;
}
