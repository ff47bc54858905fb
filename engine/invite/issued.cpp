/*
 * Keeps the invite tokens a node has issued and the mark that its library is published. Issue and
 * Redeem follow the same path: lock the store folder, read the tokens still valid, change the list
 * and write it back whole, so expired tokens leave the file with the next write. The published
 * mark works apart from that list and without the lock: it is the mere presence of a second file.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file_lock.h"
#include "base/file.h"
#include "base/gojson.h"
#include "engine/invite/constants.h"
#include "engine/invite/invite.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::invite {

namespace {

std::string StoreFolder(const std::string& library_folder) { return library_folder + "/.lirso"; }

std::string IssuedPath(const std::string& library_folder) {
  return StoreFolder(library_folder) + "/" + std::string(kIssuedFile);
}

std::int64_t UnixMs(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The entries of the file as written; nullopt when it is not such an array.
std::optional<std::vector<issued>> Decode(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so ends in nullopt.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<issued> out;
  for (const auto& e : doc) {
    issued rec;
    // A null entry becomes a record with At 0, which readIssued then drops as long expired.
    if (e.is_null()) {
      out.push_back(rec);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    for (const auto& [key, value] : e.items()) {
      // A null member keeps its default and unknown keys are passed over, but a known key of the
      // wrong type rejects the whole file.
      if (value.is_null()) continue;
      if (key == "secret") {
        if (!value.is_string()) return std::nullopt;
        rec.Secret = value.get<std::string>();
      } else if (key == "at") {
        // A number written with a fraction, even 1.0, is not an integer here.
        if (!value.is_number_integer()) return std::nullopt;
        rec.At = value.get<std::int64_t>();
      } else if (key == "used") {
        if (!value.is_boolean()) return std::nullopt;
        rec.Used = value.get<bool>();
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::vector<issued> readIssued(const std::string& library_folder, base::Clock& clock) {
  auto text = base::ReadFile(IssuedPath(library_folder));
  if (!text) return {};
  auto all = Decode(*text);
  if (!all) return {};
  const std::int64_t oldest = UnixMs(clock.Now()) - kIssuedLifetimeMs;
  std::vector<issued> out;
  for (issued& e : *all) {
    // The bound itself is too old. With the clock at 100000000 ms, oldest is 13600000: a token
    // issued at that millisecond is dropped, one issued a millisecond later is kept.
    if (e.At > oldest) out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Writes the list as the whole new content of the file.
base::Result<void> WriteIssued(const std::string& library_folder, const std::vector<issued>& list) {
  // The ordered type writes the keys in the order they are added, where plain json would sort
  // them.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const issued& e : list) {
    nlohmann::ordered_json o = {{"secret", e.Secret}, {"at", e.At}};
    if (e.Used) o["used"] = true;
    doc.push_back(std::move(o));
  }
  auto text = base::GoJSON(doc);
  if (!text) return std::unexpected(text.error());
  // Written whole through a temporary file: a torn write would read back as
  // no tokens at all.
  return base::WriteFileAtomic(IssuedPath(library_folder), *text, 0600);
}

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits of every pair gather in diff, so the loop runs the full length whether the
  // first byte differs or the last.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string PublishedPath(const std::string& library_folder) {
  return StoreFolder(library_folder) + "/" + std::string(kPublishedFile);
}

}  // namespace

base::Result<std::string> Issue(const std::string& library_folder, base::Clock& clock) {
  auto raw = keys::RandomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  // Sixteen random bytes become 32 hex digits.
  const std::string token = util::ToHex(*raw);
  // Held until the function returns, so it spans both the read and the write. Otherwise two issues
  // could start from the same list, and the later write would lose the other's token.
  auto lock = base::FileLock::OnFolder(StoreFolder(library_folder));
  if (!lock) return base::Wrapf(lock.error(), "recording an invite token");
  std::vector<issued> list = readIssued(library_folder, clock);
  list.push_back(issued{token, UnixMs(clock.Now()), false});
  // The token is handed out only once it is on disk, since Redeem would not know it otherwise.
  if (auto w = WriteIssued(library_folder, list); !w) return std::unexpected(w.error());
  return token;
}

Redeemed Redeem(const std::string& library_folder, std::string_view token, base::Clock& clock) {
  // An entry without a "secret" decodes to an empty Secret, which an empty token would match.
  if (token.empty()) return Redeemed::kUnknown;
  auto lock = base::FileLock::OnFolder(StoreFolder(library_folder));
  if (!lock) return Redeemed::kUnknown;
  std::vector<issued> list = readIssued(library_folder, clock);
  for (issued& e : list) {
    if (!SameSecret(e.Secret, token)) continue;
    // A used token stays listed until it expires, so presenting it again gives kUsed at first and
    // kUnknown after 24 hours.
    if (e.Used) return Redeemed::kUsed;
    e.Used = true;
    // The loop variable refers into list, so the list written here already holds the mark.
    return WriteIssued(library_folder, list) ? Redeemed::kAdmitted : Redeemed::kUnknown;
  }
  return Redeemed::kUnknown;
}

std::string_view RefusalOf(Redeemed r) {
  switch (r) {
    case Redeemed::kAdmitted: return "";
    case Redeemed::kUsed: return "the invitation was used already";
    // Leaves the switch for the final return, which also answers a value outside the enum.
    case Redeemed::kUnknown: break;
  }
  return "the invitation is not one this node issued, or it is older than 24 hours";
}

base::Result<void> MarkPublished(const std::string& library_folder, std::string_view entry_json) {
  return base::WriteFileAtomic(PublishedPath(library_folder), entry_json, 0644);
}

base::Result<void> MarkWithdrawn(const std::string& library_folder) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so withdrawing twice succeeds.
  std::filesystem::remove(PublishedPath(library_folder), ec);
  if (ec) return base::Errorf("withdrawing {}: {}", PublishedPath(library_folder), ec.message());
  return base::Ok();
}

// The content is not read, so any file at that path counts as published.
bool Published(const std::string& library_folder) { return base::FileExists(PublishedPath(library_folder)); }

}  // namespace kestrune::invite
