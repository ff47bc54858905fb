#include "engine/s3lite/sigv4.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::s3lite {
namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kSuiteDate = "20150830T123600Z";
constexpr std::string_view kDocsDate = "20130524T000000Z";
const std::string kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kDocsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kUnreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::optional<std::string> H(const base::http::ClientRequest& req, std::string_view name) {
  return base::http::FindHeader(req.headers, name);
}

base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// AWS's published examples: the Signature Version 4 test suite (service
// "service") and the examples of the S3 documentation, with the canonical
// request, the hash that ends the string to sign (where published) and the
// signature.
struct Vector {
  std::string name;
  std::string secret;
  std::string_view date;
  std::string service;
  CanonicalInput in;
  std::string canonical;
  std::string sts_hash;
  std::string signature;
};

std::vector<Vector> Vectors() {
  const base::http::Headers suite_hosts = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const std::string suite_tail = "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                                 std::string(kEmptyHash);
  auto with = [](base::http::Headers h, std::string name, std::string value) {
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  const base::http::Headers docs_hosts = {{"Host", "examplebucket.s3.amazonaws.com"},
                                          {"x-amz-content-sha256", std::string(kEmptyHash)},
                                          {"x-amz-date", "20130524T000000Z"}};
  const std::string docs_tail = "host:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + std::string(kEmptyHash) +
                                "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
                                std::string(kEmptyHash);
  const std::string put_hash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  const std::string form_hash = "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e";
  return {
      {"get-vanilla", kSuiteSecret, kSuiteDate, "service",
       {.method = "GET", .path = "/", .headers = suite_hosts, .payload_hash = std::string(kEmptyHash)},
       "GET\n/\n\n" + suite_tail, "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", kSuiteSecret, kSuiteDate, "service",
       {.method = "GET",
        .path = "/",
        .query = {{"Param2", "value2"}, {"Param1", "value1"}},
        .headers = suite_hosts,
        .payload_hash = std::string(kEmptyHash)},
       "GET\n/\nParam1=value1&Param2=value2\n" + suite_tail,
       "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved", kSuiteSecret, kSuiteDate, "service",
       {.method = "GET",
        .path = "/",
        .query = {{kUnreserved, kUnreserved}},
        .headers = suite_hosts,
        .payload_hash = std::string(kEmptyHash)},
       "GET\n/\n" + kUnreserved + "=" + kUnreserved + "\n" + suite_tail, "",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"post-vanilla", kSuiteSecret, kSuiteDate, "service",
       {.method = "POST", .path = "/", .headers = suite_hosts, .payload_hash = std::string(kEmptyHash)},
       "POST\n/\n\n" + suite_tail, "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded", kSuiteSecret, kSuiteDate, "service",
       {.method = "POST",
        .path = "/",
        .headers = with(suite_hosts, "Content-Type", "application/x-www-form-urlencoded"),
        .payload_hash = form_hash},
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
           form_hash,
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters", kSuiteSecret, kSuiteDate, "service",
       {.method = "POST",
        .path = "/",
        .headers = with(suite_hosts, "Content-Type", "application/x-www-form-urlencoded; charset=utf8"),
        .payload_hash = form_hash},
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded; charset=utf8\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
           form_hash,
       "", "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
      {"s3 GET Object", kDocsSecret, kDocsDate, "s3",
       {.method = "GET",
        .path = "/test.txt",
        .headers = with(docs_hosts, "Range", "bytes=0-9"),
        .payload_hash = std::string(kEmptyHash)},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
           std::string(kEmptyHash) + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
           std::string(kEmptyHash),
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PUT Object", kDocsSecret, kDocsDate, "s3",
       {.method = "PUT",
        .path = "/test%24file.text",
        .headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                    {"Host", "examplebucket.s3.amazonaws.com"},
                    {"x-amz-content-sha256", put_hash},
                    {"x-amz-date", "20130524T000000Z"},
                    {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        .payload_hash = put_hash},
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:" +
           put_hash +
           "\nx-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
           "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" +
           put_hash,
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GET Bucket Lifecycle", kDocsSecret, kDocsDate, "s3",
       {.method = "GET",
        .path = "/",
        .query = {{"lifecycle", ""}},
        .headers = docs_hosts,
        .payload_hash = std::string(kEmptyHash)},
       "GET\n/\nlifecycle=\n" + docs_tail, "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 Get Bucket (List Objects)", kDocsSecret, kDocsDate, "s3",
       {.method = "GET",
        .path = "/",
        .query = {{"max-keys", "2"}, {"prefix", "J"}},
        .headers = docs_hosts,
        .payload_hash = std::string(kEmptyHash)},
       "GET\n/\nmax-keys=2&prefix=J\n" + docs_tail,
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4, ReproducesAwsPublishedExamples) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    const std::string canonical = CanonicalRequest(v.in);
    EXPECT_EQ(canonical, v.canonical);
    const std::string scope = CredentialScope(v.date, "us-east-1", v.service);
    EXPECT_EQ(scope, std::string(v.date.substr(0, 8)) + "/us-east-1/" + v.service + "/aws4_request");
    const std::string sts = StringToSign(v.date, scope, canonical);
    if (!v.sts_hash.empty()) {
      EXPECT_EQ(sts, "AWS4-HMAC-SHA256\n" + std::string(v.date) + "\n" + scope + "\n" + v.sts_hash);
    }
    EXPECT_EQ(Signature(v.secret, v.date, "us-east-1", v.service, sts), v.signature);
  }
}

// The client's own signing of the S3 examples whose headers it would send
// itself: the result must be the documentation's, byte for byte.
TEST(SigV4, SignS3ReproducesTheDocumentedRequests) {
  const Credentials docs{.AccessKey = "AKIAIOSFODNN7EXAMPLE", .SecretKey = kDocsSecret};
  struct Case {
    std::string url;
    base::http::Headers headers;
    std::string signed_headers;
    std::string signature;
  } cases[] = {
      {"https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"https://examplebucket.s3.amazonaws.com/?lifecycle", {}, "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::http::ClientRequest req{.method = "GET", .url = c.url, .headers = c.headers};
    SignS3(req, docs, "us-east-1", kEmptyHash, At("2013-05-24T00:00:00Z"));
    EXPECT_EQ(H(req, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(H(req, "Host"), "examplebucket.s3.amazonaws.com");
    EXPECT_EQ(H(req, "X-Amz-Date"), "20130524T000000Z");
    EXPECT_EQ(H(req, "X-Amz-Content-Sha256"), kEmptyHash);
    EXPECT_FALSE(H(req, "X-Amz-Security-Token"));
  }
}

TEST(SigV4, SignS3ChoosesTheSignedHeaders) {
  const Credentials creds{.AccessKey = "AK", .SecretKey = "SK", .SessionToken = "session/token="};
  base::http::ClientRequest req{.method = "PUT",
                                .url = "http://127.0.0.1:9000/bucket/a%20b/c",
                                .headers = {{"Content-Length", "5"},
                                            {"Content-Type", "application/octet-stream"},
                                            {"Accept", "*/*"}}};
  const Signing s = SignS3(req, creds, "eu-west-1", "abc", At("2026-12-15T20:28:44Z"));
  EXPECT_EQ(H(req, "Host"), "127.0.0.1:9000");
  EXPECT_EQ(H(req, "X-Amz-Security-Token"), "session/token=");
  EXPECT_EQ(s.canonical_request,
            "PUT\n/bucket/a%20b/c\n\ncontent-length:5\ncontent-type:application/octet-stream\nhost:127.0.0.1:9000\n"
            "x-amz-content-sha256:abc\nx-amz-date:20261215T202844Z\nx-amz-security-token:session/token=\n\n"
            "content-length;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token\nabc");
  EXPECT_NE(H(req, "Authorization")->find("Credential=AK/20261215/eu-west-1/s3/aws4_request, "),
            std::string::npos);
  EXPECT_TRUE(s.string_to_sign.starts_with("AWS4-HMAC-SHA256\n20261215T202844Z\n20261215/eu-west-1/s3/aws4_request\n"))
      << s.string_to_sign;

  // Signing again (a retry) replaces the headers instead of adding a second set.
  SignS3(req, creds, "eu-west-1", "abc", At("2026-12-15T20:28:45Z"));
  int dates = 0;
  for (const auto& h : req.headers) dates += h.first == "X-Amz-Date";
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(H(req, "X-Amz-Date"), "20261215T202845Z");
}

TEST(SigV4, AwsEscape) {
  struct {
    std::string in, want;
  } cases[] = {
      {kUnreserved, kUnreserved},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a/b", "a%2Fb"},
      {"$&=?#%", "%24%26%3D%3F%23%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AwsEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrune::s3lite
