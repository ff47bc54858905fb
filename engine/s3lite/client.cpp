/*
 * Runs each bucket operation through one retry loop. An operation fills a Call with its method,
 * URL, payload hash and accepted statuses and hands it to Send, which builds and signs a new
 * request for every attempt. A BodyGate sits between the reply and the caller's writer, so that
 * the text of a refusal can be kept apart from the bytes of an object. Refusals become errors
 * whose kind carries the HTTP status; RefusalStatus reads it back, and Head and Delete use it to
 * recognise a 404.
 */
#include "engine/s3lite/client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/os_file.h"
#include "base/utf8.h"
#include "engine/s3lite/sigv4.h"
#include "engine/s3lite/xml_internal.h"
#include "engine/util/hex.h"

namespace kestrune::s3lite {

namespace {

using namespace std::chrono_literals;

// Counts the first try, so there are at most three pauses. Send waits 500 ms times the square of
// the attempt number: 0.5 s, 2 s and 4.5 s, 7 s in all.
constexpr int kAttempts = 4;
// Bounds one attempt, not the whole operation; the caller's ctx does that.
constexpr auto kRequestTimeout = std::chrono::milliseconds(10min);
// Also the point at which BodyGate starts to stream: a body of exactly 4096 bytes is still held
// back, one of 4097 is not.
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr std::size_t kErrorTextLimit = 200;
// A page of 1000 keys is well under a megabyte.
constexpr std::size_t kListReplyLimit = std::size_t{64} << 20;
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// ToError writes this prefix and RefusalStatus parses the number after it, so the two must change
// together.
constexpr std::string_view kRefusedKind = "s3 refused: HTTP ";
constexpr std::string_view kMask = "[redacted]";
// A secret cut off by the body limit is masked when at least this much of it shows.
constexpr std::size_t kMinSecretTail = 6;

// The reply body with the request's secrets masked, in case the store echoes them.
std::string Redact(std::string body, const Credentials& creds) {
  for (const std::string* secret : {&creds.SecretKey, &creds.SessionToken}) {
    // An empty secret would match at every position, and its size minus one would wrap around in
    // the tail search below.
    if (secret->empty()) continue;
    // The search resumes behind the inserted mask. Starting over would never end for a secret that
    // is itself part of the mask's text.
    for (auto at = body.find(*secret); at != std::string::npos; at = body.find(*secret, at + kMask.size())) {
      body.replace(at, secret->size(), kMask);
    }
    // Looks for the longest beginning of the secret that the body ends with. For a secret of 13
    // characters, "tok-value-123", and a body ending in "tok-val", n runs from 12 down to 7 and
    // the last seven characters are masked. A secret of six characters or fewer gets no tail
    // search.
    for (std::size_t n = std::min(secret->size() - 1, body.size()); n >= kMinSecretTail; --n) {
      if (body.ends_with(std::string_view(*secret).substr(0, n))) {
        body.replace(body.size() - n, n, kMask);
        break;
      }
    }
  }
  return body;
}

bool ValidName(std::string_view s, bool dots_and_underscores) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 may be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (dots_and_underscores && (c == '.' || c == '_'));
  });
}

// Keys become URL paths, which the HTTP client would collapse at dot segments
// and so address another object.
base::Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return base::Errorf("s3lite: empty key");
  std::string_view rest = key;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Only a whole segment counts: "a/../b" and "a/." are refused, "a/..b" passes. Empty segments,
    // as in "a//b", pass too.
    if (seg == "." || seg == "..") return base::Errorf("s3lite: key {} has a . or .. segment", base::Quote(key));
    if (slash == std::string_view::npos) return base::Ok();
    rest.remove_prefix(slash + 1);
  }
}

// Escapes the segments one by one so that '/' stays a separator: "dir/a b+c" becomes
// "dir/a%20b%2Bc".
std::string EscapeKey(std::string_view key) {
  std::string out;
  for (;;) {
    auto slash = key.find('/');
    out += AwsEscape(key.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    key.remove_prefix(slash + 1);
  }
}

// A missing header and one that is not a number both give -1, so callers can't tell them apart.
std::int64_t ContentLength(const base::http::ClientResponse& resp) {
  auto v = resp.Header("Content-Length");
  if (!v) return -1;
  return ParseInt(base::TrimSpace(*v)).value_or(-1);
}

// Reads in pieces of 64 KiB, so memory use doesn't grow with the file. The descriptor is a plain
// int: each return after the open has to close it first.
base::Result<std::string> HashFile(const std::string& path) {
  int fd = base::OpenFd(path, O_RDONLY);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Errorf("hashing {}: cannot start SHA-256", path);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = base::ReadSome(fd, buf.data(), buf.size());
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      auto err = base::Errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return util::ToHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Passes a reply body on to a writer. Until the status is known the body may
// be a refusal, so its first bytes are held back (they are all a refusal
// keeps); a longer body goes on to the writer, which is reset if it was one.
class BodyGate {
 public:
  explicit BodyGate(BodyWriter* out) : out_(out) {}

  bool Take(std::string_view chunk) {
    // Room is what head_ can still take. With two chunks of 3000 bytes it is 3000, then 1096. The
    // second chunk brings seen_ to 6000, past the limit, so the writer gets the 4096 bytes of
    // head_ and then the chunk from offset 1096 on: no byte is lost or sent twice.
    const std::size_t room = std::min(kErrorBodyLimit - head_.size(), chunk.size());
    head_.append(chunk.substr(0, room));
    if (out_ == nullptr) return head_.size() < kErrorBodyLimit;
    seen_ += chunk.size();
    if (streaming_) return Write(chunk);
    if (seen_ <= kErrorBodyLimit) return true;
    // Set before the first write, so that Discard resets the writer even if that write fails
    // partway.
    streaming_ = true;
    return Write(head_) && Write(chunk.substr(room));
  }

  // The reply was accepted: the writer gets whatever is still held back.
  base::Result<void> Finish() {
    // A failed write outranks an accepted status: the writer doesn't hold the whole body.
    if (err_) return std::unexpected(*err_);
    if (out_ != nullptr && !streaming_ && !head_.empty()) return out_->Write(head_);
    return base::Ok();
  }

  // The attempt failed: nothing of it may stay in the writer.
  base::Result<void> Discard() {
    // A body that never left head_ needs no reset, so short refusals don't touch the writer.
    if (out_ != nullptr && streaming_) return out_->Reset();
    return base::Ok();
  }

  const std::string& head() const { return head_; }

 private:
  bool Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    auto r = out_->Write(bytes);
    if (!r) err_ = r.error();
    return r.has_value();
  }

  // Not owned; it must outlive the gate.
  BodyWriter* out_;
  std::string head_;
  std::size_t seen_ = 0;
  bool streaming_ = false;
  // Take can only answer yes or no, so the writer's error waits here for Finish.
  std::optional<base::Error> err_;
};

class StringWriter : public BodyWriter {
 public:
  explicit StringWriter(std::size_t limit) : limit_(limit) {}
  base::Result<void> Write(std::string_view bytes) override {
    // data_ never exceeds limit_, so the subtraction can't wrap, whereas adding the two sizes
    // could.
    if (bytes.size() > limit_ - data_.size()) return base::Errorf("reply larger than {} bytes", limit_);
    data_.append(bytes);
    return base::Ok();
  }
  base::Result<void> Reset() override {
    data_.clear();
    return base::Ok();
  }
  const std::string& data() const { return data_; }

 private:
  std::size_t limit_;
  std::string data_;
};

}  // namespace

// What stays the same across the attempts of one operation. Send takes it as const and copies from
// it each time.
struct Client::Call {
  std::string op;
  std::string key;
  std::string method;
  std::string url;
  base::http::Headers headers{};
  // The payload's SHA-256 in hex, or kUnsignedPayload for the requests that carry no body and
  // don't hash one.
  std::string payload_hash{};
  // Any other status is a refusal, even one the operation later turns into an answer, such as 404
  // in Head.
  std::vector<int> accepted{};
  // Produces the body afresh for every attempt; empty for none.
  std::function<base::Result<std::string>()> body{};
  BodyWriter* out = nullptr;  // where an accepted reply's body goes; null drops it
};

std::string Error::Text() const {
  std::string detail = Code;
  if (detail.empty()) detail = base::TruncateBytes(base::TrimSpace(Body), kErrorTextLimit);
  return fmt::format("s3 {} {}: HTTP {} {}", Op, Key, Status, detail);
}

base::Error Error::ToError() const { return base::Error(Text(), fmt::format("{}{}", kRefusedKind, Status)); }

std::optional<int> RefusalStatus(const base::Error& err) {
  // Starts at the outermost error, so a refusal is still found after callers have wrapped it.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    std::string_view kind = e->Kind();
    if (!kind.starts_with(kRefusedKind)) continue;
    kind.remove_prefix(kRefusedKind.size());
    if (auto v = ParseInt(kind)) return static_cast<int>(*v);
  }
  return std::nullopt;
}

base::Result<Location> ParseURI(std::string_view uri) {
  if (uri.size() <= 4 || !uri.starts_with("s3://")) return base::Errorf("not an s3:// URI: {}", base::Quote(uri));
  std::string_view rest = uri.substr(5);
  auto slash = rest.find('/');
  Location loc{.bucket = std::string(rest.substr(0, slash))};
  if (loc.bucket.empty()) return base::Errorf("no bucket in {}", base::Quote(uri));
  if (slash != std::string_view::npos) {
    std::string_view prefix = rest.substr(slash + 1);
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    loc.prefix = prefix;
  }
  return loc;
}

base::Result<Client> Client::New(std::string bucket, std::string endpoint, std::string region, bool path_style,
                                 CredentialSource creds, std::shared_ptr<base::Clock> clock) {
  if (bucket.empty()) return base::Errorf("s3lite: empty bucket");
  // The bucket becomes part of a host name or a path: nothing in it may change where a request goes.
  if (!ValidName(bucket, true)) return base::Errorf("s3lite: invalid bucket name {}", base::Quote(bucket));
  Client c;
  c.bucket_ = std::move(bucket);
  c.region_ = !region.empty() ? std::move(region)
                              : base::EnvString("AWS_REGION", base::EnvString("AWS_DEFAULT_REGION", "us-east-1"));
  // Checked after the fallback, so a region taken from the environment has to pass as well. Dots
  // are refused here, though a bucket may have them.
  if (!ValidName(c.region_, false)) return base::Errorf("s3lite: invalid region {}", base::Quote(c.region_));
  c.creds_ = creds ? std::move(creds) : DefaultChain();
  c.clock_ = clock ? std::move(clock) : base::SystemClock();
  if (!endpoint.empty()) {
    while (endpoint.ends_with('/')) endpoint.pop_back();
    c.endpoint_ = std::move(endpoint);
    c.path_style_ = true;
  } else if (path_style) {
    c.endpoint_ = fmt::format("https://s3.{}.amazonaws.com", c.region_);
    c.path_style_ = true;
  } else {
    // The bucket is part of the host name here, so path_style_ stays false and BucketURL adds
    // nothing.
    c.endpoint_ = fmt::format("https://{}.s3.{}.amazonaws.com", c.bucket_, c.region_);
  }
  return c;
}

std::string Client::BucketURL() const { return path_style_ ? endpoint_ + "/" + bucket_ : endpoint_; }

// Does not check the key; the operations call CheckKey before they build a URL with it.
std::string Client::ObjectURL(std::string_view key) const { return BucketURL() + "/" + EscapeKey(key); }

base::Result<base::http::ClientResponse> Client::Send(const base::Context& ctx, const Call& call) const {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Sleep reports false when ctx ends the pause, and then no further attempt is made.
    if (attempt > 0 && !clock_->Sleep(std::chrono::milliseconds(500 * attempt * attempt), ctx)) {
      return std::unexpected(ctx.Err().value_or(base::Error("context canceled")));
    }
    // Built anew each time: SignS3 changes the request, and a signature covers the time it was
    // made.
    base::http::ClientRequest req{.method = call.method, .url = call.url, .headers = call.headers};
    req.timeout = kRequestTimeout;
    req.max_response = std::numeric_limits<std::size_t>::max();
    if (call.body) {
      auto body = call.body();
      // A body that can't be produced ends the operation at once; only missing replies and some
      // refusals are retried.
      if (!body) return std::unexpected(body.error());
      req.body = std::move(*body);
    }
    // Asked for on every attempt, so a source that renews its credentials can supply new ones
    // after a pause.
    auto creds = creds_(ctx);
    if (!creds) return base::Wrapf(creds.error(), "s3 credentials");
    SignS3(req, *creds, region_, call.payload_hash, clock_->Now());

    // One gate per attempt, so no bytes or errors carry over. on_body refers to it, so it has to
    // outlive Do.
    BodyGate gate(call.out);
    req.on_body = [&gate](std::string_view chunk) { return gate.Take(chunk); };
    auto resp = base::http::Do(req, ctx);
    if (resp && std::find(call.accepted.begin(), call.accepted.end(), resp->status) != call.accepted.end()) {
      if (auto done = gate.Finish(); !done) return std::unexpected(done.error());
      return resp;
    }
    // Comes before any retry or return, so that bytes of this attempt can't precede those of the
    // next. If the reset fails, the writer's content is unknown and retrying would be pointless.
    if (auto dropped = gate.Discard(); !dropped) return std::unexpected(dropped.error());
    if (!resp) {
      last = resp.error();
      continue;
    }
    const Error refusal{.Op = call.op,
                        .Key = call.key,
                        .Status = resp->status,
                        .Code = ErrorCode(gate.head()),
                        .Body = Redact(gate.head(), *creds)};
    // A 403 or 404 would be refused again, so it is returned now; 429 and 5xx may pass and are
    // tried again.
    if (refusal.Status < 500 && refusal.Status != 429) return std::unexpected(refusal.ToError());
    last = refusal.ToError();
  }
  // Every path that reaches the end of an attempt has set last, so it holds a value here.
  return std::unexpected(*last);
}

base::Result<void> Client::PutFile(const base::Context& ctx, std::string_view key, const std::string& path,
                                   std::string_view sha256_hex, std::string_view content_type) const {
  if (auto ok = CheckKey(key); !ok) return ok;
  // A hash given by the caller is signed as it stands and not compared with the file.
  std::string hash(sha256_hex);
  if (hash.empty()) {
    auto h = HashFile(path);
    if (!h) return std::unexpected(h.error());
    hash = std::move(*h);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  Call call{.op = "PUT", .key = std::string(key), .method = "PUT", .url = ObjectURL(key)};
  call.headers.emplace_back("Content-Length", std::to_string(size));
  if (!content_type.empty()) call.headers.emplace_back("Content-Type", std::string(content_type));
  call.payload_hash = std::move(hash);
  call.accepted = {200};
  call.body = [path, size]() -> base::Result<std::string> {
    auto data = base::ReadFile(path);
    // The size was fixed before the first attempt and is already in Content-Length, so a file of
    // another length can't be sent under these headers.
    if (data && data->size() != size) return base::Errorf("{} changed while it was being uploaded", path);
    return data;
  };
  auto resp = Send(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return base::Ok();
}

base::Result<void> Client::Put(const base::Context& ctx, std::string_view key, std::string_view bytes,
                               std::string_view content_type) const {
  if (auto ok = CheckKey(key); !ok) return ok;
  Call call{.op = "PUT", .key = std::string(key), .method = "PUT", .url = ObjectURL(key)};
  call.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  if (!content_type.empty()) call.headers.emplace_back("Content-Type", std::string(content_type));
  call.payload_hash = Sha256Hex(bytes);
  call.accepted = {200};
  // Captures a view, not a copy: the caller's bytes must stay valid until Put returns. Each
  // attempt gets its own string.
  call.body = [bytes]() -> base::Result<std::string> { return std::string(bytes); };
  auto resp = Send(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return base::Ok();
}

base::Result<std::int64_t> Client::Get(const base::Context& ctx, std::string_view key, BodyWriter& out,
                                       std::optional<ByteRange> range) const {
  if (auto ok = CheckKey(key); !ok) return std::unexpected(ok.error());
  Call call{.op = "GET", .key = std::string(key), .method = "GET", .url = ObjectURL(key)};
  call.payload_hash = kUnsignedPayload;
  call.accepted = {200};
  if (range) {
    if (range->first < 0 || (range->last && *range->last < range->first)) {
      return base::Errorf("s3 GET {}: invalid byte range", key);
    }
    // First 6 and last 10 give "bytes=6-10"; without a last it is "bytes=6-".
    std::string spec = fmt::format("bytes={}-", range->first);
    if (range->last) spec += std::to_string(*range->last);
    call.headers.emplace_back("Range", std::move(spec));
    // 200 is let through so that an ignored range gets its own error below rather than passing for
    // a refusal.
    call.accepted = {206, 200};
  }
  call.out = &out;
  auto resp = Send(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  if (range && resp->status == 200) {
    // The store ignored the range and sent the whole object, which is not what was asked for.
    if (auto reset = out.Reset(); !reset) return std::unexpected(reset.error());
    return base::Errorf("s3 GET {}: the store sent the whole object instead of the asked range", key);
  }
  return ContentLength(*resp);
}

base::Result<HeadResult> Client::Head(const base::Context& ctx, std::string_view key) const {
  if (auto ok = CheckKey(key); !ok) return std::unexpected(ok.error());
  Call call{.op = "HEAD", .key = std::string(key), .method = "HEAD", .url = ObjectURL(key)};
  call.payload_hash = kUnsignedPayload;
  call.accepted = {200};
  auto resp = Send(ctx, call);
  if (!resp) {
    // Send reports a 404 as a failure. Without a reply RefusalStatus is nullopt, which never
    // equals 404, so such failures are still returned.
    if (RefusalStatus(resp.error()) == 404) return HeadResult{};
    return std::unexpected(resp.error());
  }
  return HeadResult{.size = ContentLength(*resp), .exists = true};
}

base::Result<void> Client::Delete(const base::Context& ctx, std::string_view key) const {
  if (auto ok = CheckKey(key); !ok) return ok;
  Call call{.op = "DELETE", .key = std::string(key), .method = "DELETE", .url = ObjectURL(key)};
  call.payload_hash = kUnsignedPayload;
  call.accepted = {204, 200};
  auto resp = Send(ctx, call);
  if (!resp && RefusalStatus(resp.error()) != 404) return std::unexpected(resp.error());
  return base::Ok();
}

base::Result<void> Client::List(const base::Context& ctx, std::string_view prefix, const ListFunc& fn) const {
  std::string token;
  for (;;) {
    std::string url = BucketURL() + "/?list-type=2&prefix=" + AwsEscape(prefix);
    if (!token.empty()) url += "&continuation-token=" + AwsEscape(token);
    // Each page is collected whole before fn sees any of it, so a retried request can't report an
    // object twice.
    StringWriter page(kListReplyLimit);
    Call call{.op = "LIST", .key = std::string(prefix), .method = "GET", .url = std::move(url)};
    call.payload_hash = kUnsignedPayload;
    call.accepted = {200};
    call.out = &page;
    auto resp = Send(ctx, call);
    if (!resp) return std::unexpected(resp.error());

    auto next = ReadListPage(page.data(), prefix, fn);
    if (!next) return std::unexpected(next.error());
    token = std::move(*next);
    if (token.empty()) return base::Ok();
  }
}

base::Result<void> Client::PutBucketForTest(const base::Context& ctx) const {
  // Always path style, even if the client's own address puts the bucket in the host name.
  const std::string base = path_style_ ? endpoint_ : fmt::format("https://s3.{}.amazonaws.com", region_);
  Call call{.op = "PUT-BUCKET", .key = bucket_, .method = "PUT", .url = base + "/" + bucket_};
  call.payload_hash = Sha256Hex("");
  // 409 is the answer for a bucket that exists already.
  call.accepted = {200, 409};
  auto resp = Send(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return base::Ok();
}

base::Result<Opened> Open(std::string_view uri, std::string endpoint, std::string region, bool path_style,
                          CredentialSource creds) {
  auto loc = ParseURI(uri);
  if (!loc) return std::unexpected(loc.error());
  auto client = Client::New(std::move(loc->bucket), std::move(endpoint), std::move(region), path_style,
                            std::move(creds));
  if (!client) return std::unexpected(client.error());
  // The client doesn't apply the prefix by itself; the caller has to put it in front of its keys.
  return Opened{.client = std::move(*client), .prefix = std::move(loc->prefix)};
}

}  // namespace kestrune::s3lite
