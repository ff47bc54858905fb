/*
 * Turns a request for one content into a reply, applying conditional headers and byte ranges.
 * Decide sees only the request and the content's size, type, time and tag, and returns a Plan: a
 * response head plus pieces, each some text followed by a range of the content. A plan without
 * pieces is already the full reply (304, 412 or 416). ServeContent carries a plan out by appending
 * to a body in memory; ServeFile sends the head, then streams the ranges with CopyRange. ServeFile
 * does its checks on the file first, since the status cannot change once the head is written.
 */
#include "base/http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/civil.h"
#include "base/fd.h"
#include "base/os_file.h"
#include "base/http/sniff.h"
#include "base/utf8.h"

namespace base::http {
namespace {

// How much of a file one write of a streamed reply carries.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;

// A half-open stretch of the content. ParseRange yields only ranges with length of at least 1 that
// end within the content; length 0 occurs for an empty content sent whole and for the piece that
// closes a multipart body.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Takes decimal digits only: a sign, a blank, trailing text or a value beyond 64 bits makes it
// fail. The end check is what refuses "12x", where from_chars itself succeeds after "12".
bool ParseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
  return err == std::errc() && end == s.data() + s.size();
}

// kNone (an empty list) leads to the whole content, kInvalid to a bare 416, and kNoOverlap to a
// 416 that also tells the size. With kRanges the output vector has at least one entry.
enum class RangeOutcome { kNone, kRanges, kInvalid, kNoOverlap };

// Parses a Range header against a content of size bytes.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  for (;;) {
    auto comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma), " \t");
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Empty list items are skipped, so "bytes=0-1,,5-6" gives two ranges and "bytes=" gives none.
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash), " \t");
      std::string_view last = Trim(spec.substr(dash + 1), " \t");
      // The suffix form counts from the end. With size 10, "-3" becomes {7, 3}, and "-50" is first
      // cut to 10 and becomes {0, 10}; without the cut, size - n would wrap around.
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
        // A range that starts past the end is dropped, not fatal: on 10 bytes, "bytes=0-1,50-60"
        // still serves 0-1. This test also guarantees size > 0 for the size - 1 below.
        if (s >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.push_back({s, size - s});
        } else {
          std::uint64_t e = 0;
          if (!ParseUint(last, e) || e < s) return RangeOutcome::kInvalid;
          // The last position is inclusive and may lie past the end. With size 10, "8-100" gives e
          // = 9 and so {8, 2}.
          e = std::min(e, size - 1);
          out.push_back({s, e - s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // The flag matters only when no range survived; one usable range outweighs the dropped ones.
  if (out.empty()) return no_overlap ? RangeOutcome::kNoOverlap : RangeOutcome::kNone;
  return RangeOutcome::kRanges;
}

// The header names the last byte, not the one after it: {7, 3} of 10 gives "bytes 7-9/10". The
// length must be at least 1, or the end would come out before the start.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Fifteen random bytes as 30 hex digits, which can stand in the Content-Type parameter without
// quotes.
std::string Boundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 15; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// The entity tag at the start of s, after blanks ("\"x\"" or "W/\"x\""), and
// what follows it; an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  // For W/"a", "b" the result is the tag W/"a" and the rest , "b". Both are views into s, so the
  // header's text must outlive them.
  s = TrimLeft(s, " \t");
  std::size_t open = s.starts_with("W/") ? 2 : 0;
  if (s.size() < open + 2 || s[open] != '"') return {};
  auto close = s.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return {s.substr(0, close + 1), s.substr(close + 1)};
}

// Drops the weak mark, so that comparing two results is the weak comparison.
std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// If-None-Match: true when it lists "*" or a tag weakly equal to etag.
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  for (std::string_view s = header;;) {
    s = TrimLeft(s, " \t,");
    if (s.empty()) return false;
    if (s.front() == '*') return true;
    auto [tag, rest] = ScanETag(s);
    // A malformed entry ends the scan, because there is no telling where the next one would begin.
    // Tags listed before it have been compared by then.
    if (tag.empty()) return false;
    if (Opaque(tag) == Opaque(etag)) return true;
    s = rest;
  }
}

// If-Range: true when it names this version, by a strong tag or by the date.
bool RangeStillValid(std::string_view header, std::string_view etag, Time modified) {
  if (auto tag = ScanETag(header).first; !tag.empty()) {
    // Both tags must be strong. A weak tag promises only an equivalent content, and a client
    // joining a range to bytes it already holds needs identical ones.
    return !tag.starts_with("W/") && !etag.empty() && !etag.starts_with("W/") && tag == etag;
  }
  auto t = ParseHTTPDate(header);
  // The date must be equal, not merely later, and whole seconds are all a header can carry.
  // Without a modification time no date can match.
  return modified != Time{} && t && *t == std::chrono::floor<std::chrono::seconds>(modified);
}

// What the body of an answer is made of: for each piece its own bytes, then
// a range of the content.
struct Piece {
  std::string text;
  ByteRange range;
};

// An answer decided before any content is read: the whole reply when it
// carries none of the content, else its head and the pieces of its body.
struct Plan {
  Response head;
  std::vector<Piece> pieces;
};

// One piece with no text of its own. Even for size 0 the piece is there, which keeps an empty
// content apart from a plan that has no body to build.
Plan WholeContent(Response head, std::uint64_t size) { return {std::move(head), {{"", {0, size}}}}; }

// The rules both forms share, for a content of size bytes whose type is type.
Plan Decide(const Request& req, std::string type, std::uint64_t size, Time modified, std::string_view etag) {
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  const bool dated = modified != Time{};
  // Header dates have no fractions. Compared unrounded, a file changed at 37.9 s would seem newer
  // than its own Last-Modified of 37 s and would never get a 304.
  const auto mod_secs = std::chrono::floor<std::chrono::seconds>(modified);

  if (dated) {
    if (auto h = req.Header("If-Unmodified-Since")) {
      if (auto t = ParseHTTPDate(*h); t && mod_secs > *t) return {Response{412, {}, ""}, {}};
    }
  }
  // A cache that holds this version gets a 304, Last-Modified only when there is no tag to tell it.
  const auto not_modified = [&] {
    Response r{304, {}, ""};
    if (!etag.empty()) {
      r.headers.emplace_back("ETag", std::string(etag));
    } else {
      // Reached without a tag only through If-Modified-Since, which requires dated, so modified is
      // a real time here.
      r.headers.emplace_back("Last-Modified", FormatHTTPDate(modified));
    }
    return r;
  };
  // When the header is present and there is a tag, the else branch is skipped even on a mismatch,
  // so a matching date cannot turn a changed tag into a 304. Without a tag the header counts as
  // absent and the date decides.
  auto none_match = etag.empty() ? std::nullopt : req.Header("If-None-Match");
  if (none_match) {
    if (NoneMatchHits(*none_match, etag)) {
      return {get_or_head ? not_modified() : Response{412, {}, ""}, {}};
    }
  } else if (auto h = req.Header("If-Modified-Since"); h && dated && get_or_head) {
    if (auto t = ParseHTTPDate(*h); t && mod_secs <= *t) return {not_modified(), {}};
  }

  // Content-Type must stay the first header: the multipart case overwrites headers[0].
  Response head{200, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}}, ""};
  if (dated) head.headers.emplace_back("Last-Modified", FormatHTTPDate(modified));
  if (!etag.empty()) head.headers.emplace_back("ETag", std::string(etag));

  auto range = get_or_head ? req.Header("Range") : std::nullopt;
  if (range) {
    // A Range whose If-Range names another version gets the whole content.
    if (auto ir = req.Header("If-Range"); ir && !RangeStillValid(*ir, etag, modified)) range.reset();
  }
  if (!range) return WholeContent(std::move(head), size);

  std::vector<ByteRange> ranges;
  switch (ParseRange(*range, size, ranges)) {
    case RangeOutcome::kNone:
      return WholeContent(std::move(head), size);
    case RangeOutcome::kInvalid:
      return {TextError(416, "invalid range"), {}};
    case RangeOutcome::kNoOverlap: {
      Response e = TextError(416, "invalid range: failed to overlap");
      e.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return {std::move(e), {}};
    }
    case RangeOutcome::kRanges:
      break;
  }
  std::uint64_t total = 0;
  for (const auto& br : ranges) total += br.length;
  // Overlapping ranges asking for more than the content: send it once, whole.
  if (total > size) return WholeContent(std::move(head), size);
  head.status = 206;
  if (ranges.size() == 1) {
    head.headers.emplace_back("Content-Range", ContentRange(ranges[0], size));
    return {std::move(head), {{"", ranges[0]}}};
  }
  const std::string boundary = Boundary();
  Plan plan{std::move(head), {}};
  for (const auto& br : ranges) {
    // The line break before a delimiter belongs to the delimiter, not to the part ahead of it, so
    // the first part goes without one. Each part keeps the content's own type; the head's is
    // replaced after the loop.
    plan.pieces.push_back({fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                       plan.pieces.empty() ? "" : "\r\n", boundary, type, ContentRange(br, size)),
                           br});
  }
  plan.pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary), {}});
  plan.head.headers[0].second = "multipart/byteranges; boundary=" + boundary;
  return plan;
}

Response OpenError(int err) {
  if (err == ENOENT || err == ENOTDIR) return TextError(404, "404 page not found");
  if (err == EACCES || err == EPERM) return TextError(403, "403 Forbidden");
  return TextError(500, "500 Internal Server Error");
}

// Writes length bytes of fd from start; false once the file or the client fails.
bool CopyRange(int fd, ByteRange r, std::string& buf, StreamWriter& out) {
  while (r.length > 0) {
    // Each read gives its own offset, so the descriptor's position plays no part. A short read
    // only means another round: 135001 bytes take at least three, of 65536, 65536 and 3929 with a
    // 64 KiB buffer.
    ssize_t n = base::PreadSome(fd, buf.data(), std::min<std::uint64_t>(r.length, buf.size()), static_cast<off_t>(r.start));
    if (n <= 0) return false;  // the file shrank or broke: the client sees the body cut
    auto got = static_cast<std::uint64_t>(n);
    if (!out.Write(std::string_view(buf.data(), got))) return false;
    r.start += got;
    r.length -= got;
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // The array size is written out, so a new row needs the number raised as well.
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
  // The folder part is cut off first, so "dir.d/README" has no extension. Only the last dot
  // counts: "archive.tar.gz" is looked up as ".gz".
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerASCII(base.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::string FormatHTTPDate(Time t) {
  const std::tm tm = UtcTm(std::chrono::system_clock::to_time_t(t));
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  std::string text(s);
  for (const char* form : kForms) {
    // A fresh tm for each form, so that fields filled in by a failed attempt do not leak into the
    // next.
    std::tm tm{};
#ifdef _WIN32
    // No strptime there; the standard parser reads the same forms in the C locale.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, form);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
#else
    const char* end = strptime(text.c_str(), form, &tm);
    // The form must use up the whole text; a date with anything after it is refused.
    if (end == nullptr || *end != '\0') continue;
#endif
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(UtcSeconds(tm)));
  }
  return std::nullopt;
}

Response TextError(int status, std::string_view message) {
  Response r = Response::Text(status, std::string(message) + "\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response ServeContent(const Request& req, std::string_view name, std::string_view data, Time modified,
                      std::string_view etag) {
  std::string type = TypeByExtension(name);
  if (type.empty()) type = DetectContentType(data);
  Plan plan = Decide(req, std::move(type), data.size(), modified, etag);
  for (const auto& p : plan.pieces) {
    plan.head.body += p.text;
    plan.head.body += data.substr(p.range.start, p.range.length);
  }
  return std::move(plan.head);
}

void ServeFile(Exchange& ex, std::string_view name, const std::string& path, const Headers& headers) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
#ifdef _WIN32
  Fd fd(OpenFd(path, O_RDONLY));
#else
  Fd fd(OpenFd(path, O_RDONLY | O_NONBLOCK));
#endif
  struct stat st {};
  std::chrono::system_clock::time_point written{};
  // The chain stops at the first failure, before a later call could replace its errno.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || ModTimeOf(fd.get(), written) != 0) {
    return ex.Reply(OpenError(errno));
  }
  // A folder or a FIFO can be opened but is answered like a missing file.
  if (!S_ISREG(st.st_mode)) return ex.Reply(OpenError(ENOENT));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch());
  const Time modified(std::chrono::duration_cast<Time::duration>(since_epoch));
  // Nanoseconds and size in hex, so two changes within one second can still get different tags,
  // which Last-Modified cannot show. A size of 10 ends the tag in "-a".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", since_epoch.count(), size);

  std::string type = TypeByExtension(name);
  if (type.empty()) {
    std::array<char, kSniffLen> head{};
    ssize_t n = PreadSome(fd.get(), head.data(), std::min<std::uint64_t>(size, kSniffLen), 0);
    if (n < 0) return ex.Reply(OpenError(errno));
    type = DetectContentType(std::string_view(head.data(), static_cast<std::size_t>(n)));
  }

  Plan plan = Decide(ex.Req(), std::move(type), size, modified, etag);
  // Appended at the end, which leaves the order Decide set up intact. The error replies above
  // return before this and go without these headers.
  plan.head.headers.insert(plan.head.headers.end(), headers.begin(), headers.end());
  if (plan.pieces.empty()) return ex.Reply(std::move(plan.head));
  // The length must be known before the first byte goes out, and comes from the plan alone: a
  // single range 100-199 gives 100, and a multipart body adds the text around its parts. A file
  // that grows meanwhile is still sent at the size taken above.
  std::uint64_t length = 0;
  for (const auto& p : plan.pieces) length += p.text.size() + p.range.length;
  plan.head.headers.emplace_back("Content-Length", std::to_string(length));
  StreamWriter& out = ex.Stream();
  // HEAD stops here, with the same headers as a GET and no read of the body.
  if (!out.WriteHead(plan.head.status, plan.head.headers) || ex.Req().method == "HEAD") return;
  std::string buf(kPieceSize, '\0');
  for (const auto& p : plan.pieces) {
    if (!p.text.empty() && !out.Write(p.text)) return;
    if (!CopyRange(fd.get(), p.range, buf, out)) return;
  }
}

}  // namespace base::http
