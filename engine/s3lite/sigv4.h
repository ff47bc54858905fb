#pragma once
// AWS Signature Version 4: the canonical request, the string to sign and the
// signature, and the signing of one object-store request.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/timefmt.h"
#include "engine/s3lite/credentials.h"

namespace kestrune::s3lite {

// Names and values of a query, not escaped.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// AWS's escaping: A-Z, a-z, 0-9, '-', '.', '_' and '~' stay, every other byte
// becomes '%' and two upper-case hex digits (a space is "%20", never '+').
std::string AwsEscape(std::string_view s);

// What the canonical request is built from.
struct CanonicalInput {
  std::string method{};
  std::string path{};  // escaped, as sent; empty is read as "/"
  QueryParams query{};
  base::http::Headers headers{};  // exactly the headers to sign, names in any case
  std::string payload_hash{};     // lower-case hex, or "UNSIGNED-PAYLOAD"
};

std::string CanonicalRequest(const CanonicalInput& in);
// The lower-case header names, sorted and joined with ';'.
std::string SignedHeaderList(const base::http::Headers& headers);
// t in UTC as "20130524T000000Z".
std::string AmzDate(base::Time t);
// "20130524/us-east-1/s3/aws4_request" for an AmzDate text.
std::string CredentialScope(std::string_view amz_date, std::string_view region, std::string_view service);
std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);
// The signature in lower-case hex, with the key derived from secret for the
// scope's day, region and service.
std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign);

// What a signing produced, for checking it against published examples.
struct Signing {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

// Signs req (its method, URL and headers) for the service "s3" at now: sets
// Host, X-Amz-Date, X-Amz-Content-Sha256 (payload_hash), X-Amz-Security-Token
// when creds carry a session token, and Authorization. Signed are host and
// those x-amz headers, and Content-Type, Content-Length and Range when req
// carries them.
Signing SignS3(base::http::ClientRequest& req, const Credentials& creds, std::string_view region,
               std::string_view payload_hash, base::Time now);

// The SHA-256 of data in lower-case hex.
std::string Sha256Hex(std::string_view data);

}  // namespace kestrune::s3lite
