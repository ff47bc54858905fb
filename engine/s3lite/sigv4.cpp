#include "engine/s3lite/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "base/civil.h"
#include "base/http/server.h"
#include "base/utf8.h"
#include "engine/util/hex.h"

namespace kestrune::s3lite {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Lower-case names with values trimmed of ASCII white space, sorted by name.
std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const base::http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    out.emplace_back(base::ToLowerASCII(name), std::string(base::Trim(value, base::kASCIISpace)));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

struct UrlParts {
  std::string host;  // host and port as written
  std::string path;  // escaped, as written
  std::string query;
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('#'));
  auto end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  p.host = authority;
  url = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  auto q = url.find('?');
  p.path = url.substr(0, q);
  if (q != std::string_view::npos) p.query = url.substr(q + 1);
  return p;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(base::http::PercentDecode(part.substr(0, eq), true), base::http::PercentDecode(value, true));
  }
  return out;
}

void SetHeader(base::http::Headers& headers, std::string_view name, std::string value) {
  std::string lower = base::ToLowerASCII(name);
  std::erase_if(headers, [&](const auto& h) { return base::ToLowerASCII(h.first) == lower; });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string AwsEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

std::string SignedHeaderList(const base::http::Headers& headers) {
  std::string out;
  for (const auto& [name, value] : CanonicalHeaders(headers)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const CanonicalInput& in) {
  QueryParams query = in.query;
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += AwsEscape(name) + "=" + AwsEscape(value);
  }
  std::string lines;
  for (const auto& [name, value] : CanonicalHeaders(in.headers)) lines += name + ":" + value + "\n";
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path.empty() ? "/" : in.path, canonical_query, lines,
                     SignedHeaderList(in.headers), in.payload_hash);
}

std::string AmzDate(base::Time t) {
  const std::tm tm = base::UtcTm(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CredentialScope(std::string_view amz_date, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", amz_date.substr(0, 8), region, service);
}

std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, Sha256Hex(canonical_request));
}

std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
  std::string key = Hmac("AWS4" + std::string(secret), amz_date.substr(0, 8));
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  return util::ToHex(Hmac(key, string_to_sign));
}

Signing SignS3(base::http::ClientRequest& req, const Credentials& creds, std::string_view region,
               std::string_view payload_hash, base::Time now) {
  const UrlParts url = SplitUrl(req.url);
  const std::string date = AmzDate(now);
  SetHeader(req.headers, "Host", url.host);
  SetHeader(req.headers, "X-Amz-Date", date);
  SetHeader(req.headers, "X-Amz-Content-Sha256", std::string(payload_hash));
  if (!creds.SessionToken.empty()) SetHeader(req.headers, "X-Amz-Security-Token", creds.SessionToken);

  CanonicalInput in{.method = req.method, .path = url.path, .query = ParseQuery(url.query)};
  in.payload_hash = payload_hash;
  for (const auto& [name, value] : req.headers) {
    const std::string lower = base::ToLowerASCII(name);
    if (lower == "host" || lower == "x-amz-date" || lower == "x-amz-content-sha256" ||
        lower == "x-amz-security-token" || lower == "content-type" || lower == "content-length" ||
        lower == "range") {
      in.headers.emplace_back(name, value);
    }
  }
  Signing s;
  s.canonical_request = CanonicalRequest(in);
  const std::string scope = CredentialScope(date, region, "s3");
  s.string_to_sign = StringToSign(date, scope, s.canonical_request);
  s.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.AccessKey,
                                scope, SignedHeaderList(in.headers),
                                Signature(creds.SecretKey, date, region, "s3", s.string_to_sign));
  SetHeader(req.headers, "Authorization", s.authorization);
  return s;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return util::ToHex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace kestrune::s3lite
