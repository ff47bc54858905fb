/*
 * Compresses a text in a single zlib call and decompresses in 64 KiB steps, checking the caller's
 * limit before each piece is kept. Both directions refuse input whose size does not fit zlib's
 * 32-bit counters, and turn zlib's codes into error texts that begin with "gzip:".
 */
#include "base/gzip.h"

#include <zlib.h>

#include <cstdint>

#include <fmt/format.h>

namespace base {

namespace {

// 16 over the window bits asks for a gzip header and trailer.
constexpr int kGzipWindow = 16 + MAX_WBITS;

// zlib leaves msg null for some failures, so the bare code stands in.
std::string zlibText(const z_stream& z, int rc) {
  return z.msg != nullptr ? std::string(z.msg) : fmt::format("zlib error {}", rc);
}

// zlib's next_in is not const by default, though the input is only read.
Bytef* bytes(std::string_view s) { return reinterpret_cast<Bytef*>(const_cast<char*>(s.data())); }

}  // namespace

Result<std::string> Gzip(std::string_view data) {
  if (data.size() > UINT32_MAX) return Errorf("gzip: {} bytes is too much for one stream", data.size());
  z_stream z{};
  if (int rc = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return Errorf("gzip: {}", zlibText(z, rc));
  }
  // deflateBound gives the worst-case size, which lets one deflate call with Z_FINISH complete the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = bytes(data);
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Errorf("gzip: {}", zlibText(z, rc));
  return out;
}

Result<std::string> Gunzip(std::string_view gz, std::size_t limit, OverLimit over) {
  if (gz.empty()) return Errorf("gzip: empty input");
  if (gz.size() > UINT32_MAX) return Errorf("gzip: {} bytes is too much for one stream", gz.size());
  z_stream z{};
  if (int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK) return Errorf("gzip: {}", zlibText(z, rc));
  // Ends the inflate state on every return below; it is declared only once inflateInit2 has
  // succeeded.
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } end{&z};
  z.next_in = bytes(gz);
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  // Cutting stops reading once the limit is reached: what follows is not looked at.
  while (over == OverLimit::kFail || out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - z.avail_out;
    // out never grows past limit, so the subtraction cannot wrap. With limit 5 and members "abc"
    // and "def", the second round has room for 2 and gets 3: kCut keeps "de", kFail stops.
    if (got > limit - out.size()) {
      if (over == OverLimit::kFail) return Errorf("gzip: more than {} bytes of text", limit);
      out.append(buf, limit - out.size());
      return out;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one text.
      if (z.avail_in == 0) return out;
      // The reset keeps next_in and avail_in, so the next round starts at the following member's
      // header; other bytes there fail as a bad header.
      if (inflateReset(&z) != Z_OK) return Errorf("gzip: invalid header");
      continue;
    }
    // No progress is possible and the stream has not ended, so the input stops before its trailer
    // does.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && got == 0)) {
      return Errorf("gzip: unexpected end of stream");
    }
    if (rc != Z_OK) return Errorf("gzip: {}", zlibText(z, rc));
  }
  return out;
}

}  // namespace base
