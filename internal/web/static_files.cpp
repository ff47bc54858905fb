#include "internal/web/static_files_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "internal/web/sniff_internal.h"

namespace zelt::web {
namespace {

using base::http::Request;
using base::http::Response;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

bool ParseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
  return err == std::errc() && end == s.data() + s.size();
}

enum class RangeOutcome { kNone, kRanges, kInvalid, kNoOverlap };

// Parses a Range header against a file of size bytes.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  for (;;) {
    auto comma = rest.find(',');
    std::string_view spec = base::Trim(rest.substr(0, comma), " \t");
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view first = base::Trim(spec.substr(0, dash), " \t");
      std::string_view last = base::Trim(spec.substr(dash + 1), " \t");
      if (first.empty()) {
        std::uint64_t n = 0;
        if (!ParseUint(last, n)) return RangeOutcome::kInvalid;
        if (n == 0 || size == 0) {
          no_overlap = true;
        } else {
          n = std::min(n, size);
          out.push_back({size - n, n});
        }
      } else {
        std::uint64_t s = 0;
        if (!ParseUint(first, s)) return RangeOutcome::kInvalid;
        if (s >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({s, size - s});
        } else {
          std::uint64_t e = 0;
          if (!ParseUint(last, e) || e < s) return RangeOutcome::kInvalid;
          e = std::min(e, size - 1);
          out.push_back({s, e - s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  if (out.empty()) return no_overlap ? RangeOutcome::kNoOverlap : RangeOutcome::kNone;
  return RangeOutcome::kRanges;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string Boundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 15; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// A redirect relative to the request's own path, keeping its query.
Response Redirect(const Request& req, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  return Response{301, {{"Location", std::move(location)}}, ""};
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// path.Clean of a request path: one leading '/', no "." or ".." elements, no
// doubled or trailing slashes.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view el = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 21> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string_view base = BaseName(name);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLowerASCII(base.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::string FormatHTTPDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  std::string text(s);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

Response TextError(int status, std::string_view message) {
  Response r = Response::Text(status, std::string(message) + "\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response ServeContent(const Request& req, std::string_view name, std::string_view data, base::Time modified) {
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  const bool dated = modified != base::Time{};
  const auto mod_secs = std::chrono::floor<std::chrono::seconds>(modified);

  if (dated) {
    if (auto h = req.Header("If-Unmodified-Since")) {
      if (auto t = ParseHTTPDate(*h); t && mod_secs > *t) return Response{412, {}, ""};
    }
    if (auto h = req.Header("If-Modified-Since"); h && get_or_head) {
      if (auto t = ParseHTTPDate(*h); t && mod_secs <= *t) {
        return Response{304, {{"Last-Modified", FormatHTTPDate(modified)}}, ""};
      }
    }
  }

  std::string type = TypeByExtension(name);
  if (type.empty()) type = DetectContentType(data);
  Response r{200, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}}, ""};
  if (dated) r.headers.emplace_back("Last-Modified", FormatHTTPDate(modified));

  auto range = req.Header("Range");
  if (range && get_or_head) {
    // A Range whose If-Range names another version gets the whole file.
    if (auto ir = req.Header("If-Range")) {
      auto t = ParseHTTPDate(*ir);
      if (!dated || !t || *t != mod_secs) range.reset();
    }
  }
  if (!range || !get_or_head) {
    r.body = std::string(data);
    return r;
  }

  const std::uint64_t size = data.size();
  std::vector<ByteRange> ranges;
  switch (ParseRange(*range, size, ranges)) {
    case RangeOutcome::kNone:
      r.body = std::string(data);
      return r;
    case RangeOutcome::kInvalid:
      return TextError(416, "invalid range");
    case RangeOutcome::kNoOverlap: {
      auto e = TextError(416, "invalid range: failed to overlap");
      e.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return e;
    }
    default:
      break;
  }
  std::uint64_t total = 0;
  for (const auto& br : ranges) total += br.length;
  if (total > size) {
    // Overlapping ranges asking for more than the file: send it once, whole.
    r.body = std::string(data);
    return r;
  }
  r.status = 206;
  if (ranges.size() == 1) {
    r.headers.emplace_back("Content-Range", ContentRange(ranges[0], size));
    r.body = std::string(data.substr(ranges[0].start, ranges[0].length));
    return r;
  }
  const std::string boundary = Boundary();
  for (const auto& br : ranges) {
    r.body += fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", r.body.empty() ? "" : "\r\n",
                          boundary, type, ContentRange(br, size));
    r.body += data.substr(br.start, br.length);
  }
  r.body += fmt::format("\r\n--{}--\r\n", boundary);
  r.headers[0].second = "multipart/byteranges; boundary=" + boundary;
  return r;
}

StaticFiles::StaticFiles(std::span<const EmbeddedFile> files) {
  folders_.insert("");
  for (const auto& f : files) {
    files_.emplace(std::string(f.path), &f);
    std::string_view p = f.path;
    for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      p = p.substr(0, slash);
      folders_.emplace(p);
    }
  }
}

Response StaticFiles::Serve(const Request& req) const {
  std::string_view raw = req.path;
  if (raw.ends_with("/index.html")) return Redirect(req, "./");
  std::string clean = CleanPath(raw);
  std::string key = clean.substr(1);
  if (folders_.contains(key)) {
    if (!raw.ends_with('/')) return Redirect(req, std::string(BaseName(clean)) + "/");
    key = key.empty() ? "index.html" : key + "/index.html";
  } else if (raw.ends_with('/') && files_.contains(key)) {
    return Redirect(req, "../" + std::string(BaseName(clean)));
  }
  auto it = files_.find(key);
  if (it == files_.end()) return TextError(404, "404 page not found");
  const EmbeddedFile& f = *it->second;
  return ServeContent(req, f.path, f.data, std::chrono::system_clock::from_time_t(f.mtime));
}

}  // namespace zelt::web
