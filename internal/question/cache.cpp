#include "internal/question/cache.h"

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/os_file.h"
#include "base/utf8.h"
#include "internal/question/question.h"

namespace zelt::question {

namespace {

constexpr std::int64_t kVersion = 1;

bool ReadText(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// One entry, with the decoding rules the file was written for: field names
// match in any case, unknown fields are skipped, null keeps the zero value
// and any other type mismatch rejects the entry.
bool ReadEntry(const nlohmann::json& v, Cached& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, field] : v.items()) {
    if (base::EqualFoldASCII(key, "version")) {
      if (field.is_null()) continue;
      if (field.is_number_unsigned()) {
        if (field.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return false;
      } else if (!field.is_number_integer()) {
        return false;
      }
      out.Version = field.get<std::int64_t>();
    } else if (base::EqualFoldASCII(key, "answer")) {
      if (!ReadText(field, out.Answer)) return false;
    } else if (base::EqualFoldASCII(key, "raw")) {
      if (!ReadText(field, out.Raw)) return false;
    } else if (base::EqualFoldASCII(key, "model")) {
      if (!ReadText(field, out.Model)) return false;
    } else if (base::EqualFoldASCII(key, "at")) {
      if (field.is_null()) continue;
      if (!field.is_string()) return false;
      auto at = base::ParseRFC3339(field.get<std::string>());
      if (!at) return false;
      out.At = *at;
    }
  }
  return true;
}

// The kept entries of a file's contents; nothing at all when any part of it
// does not decode.
std::map<std::string, Cached> Decode(const std::string& data) {
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return {};
  std::map<std::string, Cached> decoded;
  for (const auto& [key, value] : doc.items()) {
    Cached c;
    if (!ReadEntry(value, c)) return {};
    decoded[key] = std::move(c);
  }
  std::map<std::string, Cached> kept;
  for (auto& [key, c] : decoded)
    if (c.Version == kVersion && !c.Answer.empty()) kept.emplace(key, std::move(c));
  return kept;
}

// Invalid UTF-8 (an answer cut inside a character) is written as U+FFFD so the
// file always stays readable.
std::string Encode(const std::map<std::string, Cached>& entries) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, c] : entries) {
    doc[key] = {{"version", c.Version},
                {"answer", c.Answer},
                {"raw", c.Raw},
                {"model", c.Model},
                {"at", base::FormatRFC3339Nano(c.At)}};
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Cache::Cache(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto data = base::ReadFile(path_);
  if (!data) return;
  entries_ = Decode(*data);
}

std::optional<Cached> Cache::Lookup(std::string_view question) const {
  if (question.empty()) return std::nullopt;
  const std::string key = Fingerprint(question);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Cache::Remember(std::string_view question, std::string answer, std::string raw, std::string model) {
  if (question.empty() || answer.empty()) return;
  Cached c{kVersion, std::move(answer), std::move(raw), std::move(model),
           std::chrono::system_clock::now()};
  const std::string key = Fingerprint(question);
  std::lock_guard lock(mu_);
  entries_[key] = std::move(c);
  dirty_ = true;
}

base::Result<void> Cache::Save() {
  if (path_.empty()) return base::Ok();
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return base::Ok();
    data = Encode(entries_);
    dirty_ = false;
  }
  auto written = [&]() -> base::Result<void> {
    const std::string dir = base::Utf8Path(base::FsPath(path_).parent_path());
    if (!dir.empty()) {
      if (auto r = base::MkdirAll(dir, 0755); !r) return r;
    }
    return base::WriteFileAtomic(path_, data, 0644);
  }();
  if (!written) {
    // Keep the answers pending so the next save writes them.
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return written;
}

std::size_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zelt::question
