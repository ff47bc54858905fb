/*
 * Converts message attachments to and from JSON and keeps their bytes in files named by SHA-256
 * hash and media type. Files::keep does the main work: it normalises each entry, checks any bytes
 * it carries against the hash it claims, stores them if no such file exists, and enforces a limit
 * on the total. FilePath derives a file's place for storing and for looking up, so both agree as
 * long as hash and type are the same. Kept attachments carry neither data nor path; located fills
 * the path in afterwards.
 */
#include "engine/channel/attach.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/json_record.h"
#include "base/os_file.h"
#include "base/utf8.h"
#include "engine/channel/record_internal.h"
#include "engine/keys/keys.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::channel {

namespace fs = std::filesystem;

namespace {

// Accepts lower case only, so callers must lower the text first. A second slash is refused because
// ok does not admit one, and so are parameters: image/svg+xml passes, while a/b/c and text/plain;
// charset=utf-8 do not.
bool IsMediaType(std::string_view t) {
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  };
  auto slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i != slash && !ok(t[i])) return false;
  }
  return true;
}

// The last element of a name, with backslashes read as slashes.
std::string BaseName(std::string name) {
  // A name may come from a system with other separators: C:\pics\a.png becomes a.png. Trailing
  // slashes go first, so docs/ gives docs, and a name made only of slashes ends up empty.
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name == "." ? std::string() : name;
}

// Built once on first use and shared from then on. Keys are in lower case with their dot, which is
// the form TypeFor looks up.
const std::map<std::string, std::string, std::less<>>& MediaTypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".jfif", "image/jpeg"}, {".pjp", "image/jpeg"},
      {".pjpeg", "image/jpeg"}, {".png", "image/png"}, {".apng", "image/apng"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".avif", "image/avif"}, {".bmp", "image/bmp"}, {".svg", "image/svg+xml"},
      {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".ico", "image/vnd.microsoft.icon"},
      {".xbm", "image/x-xbitmap"},
      {".txt", "text/plain"}, {".text", "text/plain"}, {".htm", "text/html"}, {".html", "text/html"},
      {".ehtml", "text/html"}, {".shtml", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".xml", "text/xml"}, {".xsl", "text/xml"}, {".xbl", "text/xml"}, {".css", "text/css"},
      {".csv", "text/csv"}, {".ics", "text/calendar"}, {".vtt", "text/vtt"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".gz", "application/gzip"}, {".wasm", "application/wasm"}, {".rtf", "application/rtf"},
      {".rdf", "application/rdf+xml"}, {".ai", "application/postscript"}, {".eps", "application/postscript"},
      {".ps", "application/postscript"}, {".bin", "application/octet-stream"},
      {".com", "application/octet-stream"}, {".exe", "application/octet-stream"},
      {".xht", "application/xhtml+xml"}, {".xhtml", "application/xhtml+xml"}, {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"}, {".ppt", "application/vnd.ms-powerpoint"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".apk", "application/vnd.android.package-archive"},
      {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".mp3", "audio/mpeg"}, {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"}, {".opus", "audio/ogg"}, {".wav", "audio/wav"}, {".weba", "audio/webm"},
      {".mp4", "video/mp4"}, {".ogv", "video/ogg"}, {".webm", "video/webm"}, {".eml", "message/rfc822"},
  };
  return table;
}

// Writes bytes to a temporary file beside path and moves it over path. The
// bytes reach the disk before the rename: the message naming the file is
// acknowledged once its document is stored, and a power loss must not leave it
// naming an empty file.
base::Result<void> WriteStored(const std::string& path, std::string_view bytes) {
  // The random suffix, eight hexadecimal digits, keeps two writers of the same file from sharing a
  // temporary one.
  auto suffix = keys::RandomBytes(4);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string tmp = path + ".tmp" + util::ToHex(*suffix);
  if (auto w = base::WriteFileSynced(tmp, bytes, 0600); !w) {
    std::error_code ec;
    // The error code overload does not throw, and its outcome is ignored so that the write error
    // is the one reported.
    fs::remove(tmp, ec);
    return w;
  }
  if (base::RenameOver(tmp, path) != 0) {
    // The message is built before the temporary file is removed, since the removal may change
    // errno.
    auto err = base::Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    std::error_code ec;
    fs::remove(tmp, ec);
    return err;
  }
  return base::Ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Attachment& a) {
  // size and sha256 are written even when zero or empty; the other fields are left out when empty.
  j = base::RecordWriter()
          .OmitEmpty("name", a.Name)
          .OmitEmpty("type", a.Type)
          .Field("size", a.Size)
          .Field("sha256", a.SHA256)
          .OmitEmpty("data", a.Data)
          .OmitEmpty("path", a.Path)
          .Done();
}

void to_json(nlohmann::json& j, const Attachment& a) {
  // Goes through the ordered form so that the field list exists only once; the order itself is
  // lost, as nlohmann::json sorts its keys.
  nlohmann::ordered_json o;
  to_json(o, a);
  j = nlohmann::json(o);
}

base::Result<Attachment> attachmentFrom(const nlohmann::json& j) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into an attachment", detail::JSONKind(j));
  Attachment a;
  detail::FieldReader r(j);
  r.String("name", a.Name);
  r.String("type", a.Type);
  r.Int("size", a.Size);
  r.String("sha256", a.SHA256);
  r.String("data", a.Data);
  r.String("path", a.Path);
  // Errors from the reads above surface only here, so this check must stay ahead of the return.
  if (auto e = r.Err()) return std::unexpected(*e);
  return a;
}

base::Result<std::vector<Attachment>> attachmentsFrom(const nlohmann::json& j) {
  // A null list counts as no attachments, whereas a null in place of a single attachment is an
  // error.
  if (j.is_null()) return std::vector<Attachment>{};
  return detail::ListFrom<Attachment>(j, "attachments", attachmentFrom);
}

// The view points into a table that lives as long as the program, so it may be kept. A type
// outside the table gives an empty extension, and its file is named by the bare hash.
std::string_view extFor(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> exts = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},   {"image/gif", ".gif"},         {"image/webp", ".webp"},
      {"text/plain", ".txt"}, {"application/pdf", ".pdf"}, {"application/json", ".json"},
  };
  auto it = exts.find(type);
  return it == exts.end() ? std::string_view() : std::string_view(it->second);
}

std::string TypeFor(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  std::string ext;
  // A dot counts only after the last separator: dir.d/readme has no extension, photo.JPG gives
  // .jpg, and a.tar.gz gives .gz. Without an extension the lookup finds nothing and the type
  // becomes application/octet-stream.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) ext = base::ToLowerASCII(name.substr(dot));
  auto it = MediaTypes().find(ext);
  return it == MediaTypes().end() ? "application/octet-stream" : it->second;
}

std::string Files::FilePath(const Attachment& a) const {
  // The hash is checked before it becomes part of a path; an empty result tells the caller that
  // there is none. As the type picks the extension, the same bytes sent as image/png and as
  // text/plain are two files.
  if (!util::IsHash(a.SHA256)) return {};
  return root_ + "/" + std::string(kFilesDir) + "/" + a.SHA256 + std::string(extFor(a.Type));
}

std::string Files::FindFile(std::string_view text) const {
  if (!util::IsHash(text)) return {};
  std::error_code ec;
  const std::string dir = root_ + "/" + std::string(kFilesDir);
  std::string best;
  // Only the hash is known here, not the type, so the folder is scanned for names that begin with
  // it. A folder that cannot be opened yields nothing, and an error midway ends the scan with the
  // best name so far.
  for (fs::directory_iterator it(base::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = base::Utf8Path(it->path().filename());
    // Taking the smallest name makes the answer independent of the order in which the folder is
    // listed.
    if (name.starts_with(text) && (best.empty() || name < best)) best = std::move(name);
  }
  return best.empty() ? std::string() : dir + "/" + best;
}

// Works on its own copy of the list, so a failure hands back only the error. Files stored for
// earlier entries by then remain on disk.
base::Result<std::vector<Attachment>> Files::keep(std::vector<Attachment> atts) const {
  std::int64_t total = 0;
  for (auto& a : atts) {
    // A path supplied by the sender is dropped; only FilePath decides where a file lies.
    a.Path.clear();
    a.Name = BaseName(a.Name);
    if (a.Type.empty()) a.Type = TypeFor(a.Name);
    // Must precede both the check and FilePath, which know lower case only: Image/PNG becomes
    // image/png and is stored with .png.
    a.Type = base::ToLowerASCII(a.Type);
    if (!IsMediaType(a.Type)) {
      return base::Errorf("attachment {}: {} is not a media type", base::Quote(a.Name), base::Quote(a.Type));
    }
    if (!a.Data.empty()) {
      auto bytes = util::Base64Decode(a.Data);
      if (!bytes) return base::Errorf("attachment {}: data is not base64: {}", base::Quote(a.Name), bytes.error());
      const std::string sum = util::ToHex(keys::Sha256({*bytes}));
      // A claimed hash is optional when the bytes are present, but if given it must match them.
      if (!a.SHA256.empty() && a.SHA256 != sum) {
        return base::Errorf("attachment {}: the bytes hash to {}, not the {} it names", base::Quote(a.Name),
                            sum.substr(0, 12), a.SHA256.substr(0, 12));
      }
      // Set before FilePath is called, which builds the name from it.
      a.SHA256 = sum;
      a.Size = static_cast<std::int64_t>(bytes->size());
      a.Data.clear();
      const std::string path = FilePath(a);
      struct stat st {};
      // The name contains the hash of the content, so a file already there is taken to hold these
      // bytes and is not written again.
      if (::stat(path.c_str(), &st) != 0) {
        const std::string dir = root_ + "/" + std::string(kFilesDir);
        if (auto made = base::MkdirAll(dir, 0700); !made) return std::unexpected(made.error());
        // Mode 0700 means nothing on Windows: an access list keeps it the user's.
        if (base::RestrictToOwner(dir) != 0) return base::Errorf("restrict {}: {}", dir, std::strerror(errno));
        if (auto w = WriteStored(path, *bytes); !w) return std::unexpected(w.error());
      }
    } else {
      const std::string path = FilePath(a);
      struct stat st {};
      // An entry without data refers to a file stored earlier, and its type must lead to the same
      // extension: bytes kept as image/png are not found when named as image/gif.
      if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return base::Errorf("attachment {} came without its bytes", base::Quote(a.Name));
      }
      // The size on disk replaces the one the sender stated, so the total below rests on real
      // sizes.
      a.Size = static_cast<std::int64_t>(st.st_size);
    }
    total += a.Size;
    // A total of exactly kMaxAttachBytes still passes. The shift by 20 turns bytes into MiB for
    // the message.
    if (total > kMaxAttachBytes) {
      return base::Errorf(
          "a message's attachments may total {} MiB; put anything larger in the library and send its hash",
          kMaxAttachBytes >> 20);
    }
  }
  return atts;
}

void Files::located(std::vector<Attachment>& atts) const {
  // Does not look at the disk: the path is where the file belongs, or empty when the hash is
  // malformed.
  for (auto& a : atts) a.Path = FilePath(a);
}

}  // namespace kestrune::channel
