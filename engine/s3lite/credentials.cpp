/*
 * Turns three possible places into one set of credentials and keeps the result for later calls.
 * The environment and file readers answer nullopt to pass the search on, while the metadata client
 * answers an error that ends it. One mutex is held from the check of the kept value to the end of
 * a lookup, network requests included. The metadata client is built anew for each lookup, so its
 * session token is not reused by the next one.
 */
#include "engine/s3lite/credentials.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/client.h"
#include "base/utf8.h"
#include "engine/s3lite/sigv4.h"

namespace kestrune::s3lite {

namespace {

using namespace std::chrono_literals;

// Credentials with exactly this long left, or less, are looked up again; those with 5min 1s left
// are still handed out.
constexpr auto kRefreshAhead = 5min;
// Set on each request, and one lookup makes up to three of them in a row while other callers wait
// on the chain's mutex.
constexpr auto kMetadataTimeout = std::chrono::milliseconds(3s);
constexpr std::size_t kMetadataReplyLimit = 64 << 10;
constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";
constexpr std::string_view kRolesPath = "/latest/meta-data/iam/security-credentials/";

std::optional<Credentials> FromEnvironment() {
  auto key = base::Getenv("AWS_ACCESS_KEY_ID");
  if (!key || key->empty()) return std::nullopt;
  return Credentials{.AccessKey = *key,
                     .SecretKey = base::Getenv("AWS_SECRET_ACCESS_KEY").value_or(""),
                     .SessionToken = base::Getenv("AWS_SESSION_TOKEN").value_or("")};
}

// Parses the INI-like file line by line, keeping settings only from the section that AWS_PROFILE
// names. A missing home, an unreadable file or an incomplete pair gives nullopt, which sends
// Chain::Get on to the metadata service.
std::optional<Credentials> FromSharedFile() {
  std::string path = base::EnvString("AWS_SHARED_CREDENTIALS_FILE", "");
  if (path.empty()) {
    const std::string home = base::EnvString("HOME", "");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  const std::string section = "[" + base::EnvString("AWS_PROFILE", "default") + "]";
  Credentials c;
  bool in_profile = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // The last line may lack a newline: find then gives npos, substr above takes all that is left,
    // and emptying rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      // The whole trimmed line must match, so with profile work the line "[profile work]" switches
      // the section off.
      in_profile = line == section;
      continue;
    }
    // Splitting at the first equals sign keeps later ones in the value:
    // "aws_access_key_id=AK=WITH=EQUALS" gives "AK=WITH=EQUALS". If a name is repeated, its last
    // value wins.
    auto eq = line.find('=');
    if (!in_profile || eq == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(line.substr(0, eq));
    const std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (name == "aws_access_key_id") c.AccessKey = value;
    if (name == "aws_secret_access_key") c.SecretKey = value;
    if (name == "aws_session_token") c.SessionToken = value;
  }
  if (c.AccessKey.empty() || c.SecretKey.empty()) return std::nullopt;
  return c;
}

// The session token goes into a header: only a 200 reply's body that is one
// run of visible ASCII characters is taken.
std::optional<std::string> UsableToken(const base::http::ClientResponse& resp) {
  if (resp.status != 200) return std::nullopt;
  const std::string_view token = base::TrimSpace(resp.body);
  // Bytes of 0x80 and up fail whether char is signed or not: they are negative and below the
  // space, or above 0x7f.
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return std::nullopt;
  }
  return std::string(token);
}

class Metadata {
 public:
  explicit Metadata(const base::Context& ctx) : ctx_(ctx) {
    base_ = base::EnvString("AWS_EC2_METADATA_SERVICE_ENDPOINT", std::string(kDefaultMetadataEndpoint));
    while (base_.ends_with('/')) base_.pop_back();
  }

  // Makes the calls in the order the service needs: token, role list, then the first role's
  // credentials. A failed token request ends the lookup, but a reply without a usable token does
  // not: both GETs then go out without the header.
  base::Result<Credentials> Fetch() {
    auto token = Request("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "300"}});
    if (!token) return std::unexpected(token.error());
    if (auto t = UsableToken(*token)) headers_.emplace_back("X-aws-ec2-metadata-token", std::move(*t));

    auto roles = Get(std::string(kRolesPath));
    if (!roles) return std::unexpected(roles.error());
    const std::string role(base::TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
    if (role.empty()) return base::Errorf("no role attached");
    // The role name comes from the reply and becomes one path segment.
    if (role == "." || role == "..") return base::Errorf("role name {} cannot be looked up", base::Quote(role));

    // Escaping turns a slash in the name into %2F but leaves dots alone, which is why "." and ".."
    // are turned down beforehand.
    auto reply = Get(std::string(kRolesPath) + AwsEscape(role));
    if (!reply) return std::unexpected(reply.error());
    return Decode(role, *reply);
  }

 private:
  base::Result<base::http::ClientResponse> Request(std::string method, const std::string& path,
                                                   base::http::Headers headers) {
    base::http::ClientRequest req{.method = std::move(method), .url = base_ + path, .headers = std::move(headers)};
    req.timeout = kMetadataTimeout;
    req.connect_timeout = kMetadataTimeout;
    req.max_response = kMetadataReplyLimit;
    return base::http::Do(req, ctx_);
  }

  base::Result<std::string> Get(const std::string& path) {
    auto resp = Request("GET", path, headers_);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) return base::Errorf("IMDS {}: HTTP {}", path, resp->status);
    return std::move(resp->body);
  }

  // The reply's own text stays out of every message: it holds the secret.
  static base::Result<Credentials> Decode(const std::string& role, const std::string& body) {
    // With exceptions switched off, malformed text parses to a discarded value, which is_object()
    // rejects along with arrays and plain values.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    const auto bad = [&] { return base::Errorf("role {}: the credentials reply is not a JSON object of texts", role); };
    if (!doc.is_object()) return bad();
    std::string fields[5];
    const char* names[5] = {"AccessKeyId", "SecretAccessKey", "Token", "Expiration", "Code"};
    for (int i = 0; i < 5; ++i) {
      auto it = doc.find(names[i]);
      // An absent or null field stays empty text, so a reply that carries only a Code still gets
      // as far as the Code check.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return bad();
      fields[i] = it->get<std::string>();
    }
    if (fields[4] != "Success") return base::Errorf("role {}: {}", role, fields[4]);
    Credentials c{.AccessKey = fields[0], .SecretKey = fields[1], .SessionToken = fields[2]};
    if (auto expiry = base::ParseRFC3339(fields[3])) c.Expiry = *expiry;
    return c;
  }

  // Held by reference, so the context must outlive this object; Chain::Get uses a temporary that
  // is gone before it returns.
  const base::Context& ctx_;
  std::string base_;
  base::http::Headers headers_;
};

class Chain {
 public:
  base::Result<Credentials> Get(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    // An empty access key means nothing has been kept yet. The zero time is tested first because
    // subtracting the clock from it would make lasting credentials look long expired.
    if (!kept_.AccessKey.empty() &&
        (kept_.Expiry == base::Time{} || kept_.Expiry - std::chrono::system_clock::now() > kRefreshAhead)) {
      return kept_;
    }
    if (auto c = FromEnvironment()) return kept_ = *c;
    if (auto c = FromSharedFile()) return kept_ = *c;
    // An error leaves kept_ untouched, so the next call searches again from the environment
    // onwards.
    auto c = Metadata(ctx).Fetch();
    if (!c) {
      return base::Errorf(
          "no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role ({})",
          c.error().Text());
    }
    return kept_ = *c;
  }

 private:
  std::mutex mu_;  // guards kept_ and makes concurrent callers wait for one lookup
  Credentials kept_;
};

}  // namespace

CredentialSource DefaultChain() {
  // std::function needs a copyable target and Chain holds a mutex, hence the shared pointer.
  // Copies of the returned source share one kept value; another DefaultChain() call starts empty.
  auto chain = std::make_shared<Chain>();
  return [chain](const base::Context& ctx) { return chain->Get(ctx); };
}

}  // namespace kestrune::s3lite
