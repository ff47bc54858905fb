#include "engine/repo/catalog_values_internal.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/env.h"
#include "base/utf8.h"
#include "engine/ops/op_types.h"

namespace kestrune::repo {

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeByExt{{
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"zip", "application/zip"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
}};

constexpr std::array<std::string_view, 8> kTxnOpTypes{ops::kFileAdd, ops::kFileRm, ops::kMetaSet,
                                                      ops::kMetaDel, ops::kTagAdd, ops::kTagRm,
                                                      ops::kRelAdd,  ops::kRelRm};

constexpr std::array<std::string_view, 3> kTextMimes{"application/json", "application/xml",
                                                     "image/svg+xml"};

}  // namespace

bool EngineFileName(std::string_view name) {
  return StartsWith(name, "_lirso_stores.") || StartsWith(name, "_lirso_kafka_offsets.") ||
         EndsWith(name, ".table") || EndsWith(name, ".collection") || EndsWith(name, ".parquet");
}

bool LooksLikeJSON(std::string_view s) {
  if (s == "true" || s == "false" || s == "null") return true;
  if (s.empty()) return false;
  const char c = s[0];
  return c == '[' || c == '{' || c == '"' || c == '-' || (c >= '0' && c <= '9');
}

bool IsTextMime(std::string_view mime) {
  if (StartsWith(mime, "text/")) return true;
  for (std::string_view m : kTextMimes) {
    if (m == mime) return true;
  }
  return false;
}

const re2::RE2& ControlCharRun() {
  static const re2::RE2 re(R"([\x00-\x08\x0B-\x1F]+)");
  return re;
}

bool IsTxnOpType(std::string_view type) {
  for (std::string_view t : kTxnOpTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string_view guessMime(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = base::ToLowerASCII(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& [e, mime] : kMimeByExt) {
    if (e == ext) return mime;
  }
  return "application/octet-stream";
}

bool SwitchOn(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

bool CommitPhasesOn() {
  static const bool on = SwitchOn(base::Getenv("LIRSO_COMMIT_PHASES"));
  return on;
}

bool TxnBatchOn() {
  static const bool on = SwitchOn(base::Getenv("LIRSO_TXN_BATCH"));
  return on;
}

}  // namespace kestrune::repo
