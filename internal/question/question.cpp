#include "internal/question/question.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "internal/question/text.h"

namespace zelt::question {

namespace {

constexpr std::size_t kTextKeyBytes = 60;

std::string_view DropPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string Question::Key() const {
  std::string_view n = text::TrimSpace(Number);
  if (!n.empty()) {
    n = DropPrefix(DropPrefix(n, "Question"), "question");
    n = text::TrimSpace(n);
    if (n.ends_with('.')) n.remove_suffix(1);
    n = text::TrimSpace(n);
    if (auto v = text::Atoi(n)) return fmt::format("n:{}", *v);
    return "n:" + text::ToLower(n);
  }
  std::string joined;
  const std::string lowered = text::ToLower(Text);
  for (auto w : text::Fields(lowered)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // Cut on a character boundary so the key stays valid UTF-8 wherever it is shown.
  return "t:" + std::string(base::TruncateBytes(joined, kTextKeyBytes));
}

std::string Merged::Photo() const {
  if (!photo_.empty()) return photo_;
  if (!Frame.empty()) return Frame;
  if (!Frames.empty()) return Frames.front();
  return "";
}

std::string Merged::Prompt() const {
  std::string out;
  if (!Number.empty()) out += "Question " + Number + "\n";
  out += Text;
  if (!Choices.empty()) {
    out += "\n\n";
    for (std::size_t i = 0; i < Choices.size(); ++i) {
      if (i > 0) out += '\n';
      out += Choices[i];
    }
  }
  if (SelectCount > 1) out += fmt::format("\n\n(Select {}.)", SelectCount);
  return out;
}

void Merged::consider(const Question& q) {
  if (q.Complete && !q.Frame.empty() && photo_.empty()) photo_ = q.Frame;
}

std::string Fingerprint(std::string_view s) {
  const std::string stem = text::StripLabel(text::Normalise(s));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(stem.data()), stem.size(), digest);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::vector<Merged> Complete(const std::vector<Merged>& list) {
  std::vector<Merged> out;
  for (const auto& m : list)
    if (m.Complete) out.push_back(m);
  return out;
}

}  // namespace zelt::question
