#pragma once
// A small client for one bucket of an S3-compatible object store: upload,
// download (whole or a byte range), size, delete and list by prefix, signed
// with AWS Signature Version 4 and retried with growing pauses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "engine/s3lite/credentials.h"

namespace kestrune::s3lite {

// A request that the store refused.
struct Error {
  std::string Op;   // "PUT", "GET", "HEAD", "DELETE", "LIST" or "PUT-BUCKET"
  std::string Key;  // the object key; the prefix for "LIST", the bucket for "PUT-BUCKET"
  int Status = 0;
  std::string Code;  // the Code of the reply's XML error document, or empty
  std::string Body;  // the first 4096 bytes of the reply, with the request's secrets masked

  // "s3 GET key: HTTP 403 AccessDenied"; without a code, the body's first 200
  // bytes stand in for it.
  std::string Text() const;
  // As a failure that RefusalStatus recognises.
  base::Error ToError() const;
};

// The HTTP status of the store's refusal in err or any of its causes; nullopt
// when the failure is of another kind (no reply, credentials, local files).
std::optional<int> RefusalStatus(const base::Error& err);

// The parts of an address "s3://bucket/prefix".
struct Location {
  std::string bucket;
  std::string prefix{};  // without leading or trailing '/'
};

base::Result<Location> ParseURI(std::string_view uri);

// Receives an object's body as it arrives. Reset drops all that was written;
// Get calls it whenever an attempt that wrote fails, so a failed Get leaves
// nothing in the writer.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual base::Result<void> Write(std::string_view bytes) = 0;
  virtual base::Result<void> Reset() = 0;
};

// Bytes first..last of an object, both included; no last reads to the end.
struct ByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last{};
};

struct HeadResult {
  std::int64_t size = 0;  // -1 when the reply did not state it
  bool exists = false;
};

// Called for each listed object; a failure stops the listing and is returned.
using ListFunc = std::function<base::Result<void>(std::string_view key, std::int64_t size)>;

// One bucket of one store. Immutable once built; safe to use from many tasks.
// Every operation is bounded by its ctx, pauses between attempts included.
class Client {
 public:
  // An empty endpoint means the public S3 service of the region, in
  // virtual-hosted style unless path_style; a given endpoint is always used in
  // path style. An empty region falls back to AWS_REGION, AWS_DEFAULT_REGION,
  // then "us-east-1"; no source means a new DefaultChain. The pauses between
  // attempts and the signing time come from clock (null: the system's).
  static base::Result<Client> New(std::string bucket, std::string endpoint = {}, std::string region = {},
                                  bool path_style = false, CredentialSource creds = {},
                                  std::shared_ptr<base::Clock> clock = nullptr);

  const std::string& Bucket() const { return bucket_; }
  const std::string& Region() const { return region_; }
  // The address of an object under this client's endpoint and bucket.
  std::string ObjectURL(std::string_view key) const;

  // Uploads the file at path. sha256_hex may be empty, and then the file is
  // read once to hash it before it is sent.
  base::Result<void> PutFile(const base::Context& ctx, std::string_view key, const std::string& path,
                             std::string_view sha256_hex = {}, std::string_view content_type = {}) const;
  base::Result<void> Put(const base::Context& ctx, std::string_view key, std::string_view bytes,
                         std::string_view content_type = {}) const;
  // Writes the object's body, or the asked range of it, to out and returns its
  // length as the reply states it (-1 when unknown).
  base::Result<std::int64_t> Get(const base::Context& ctx, std::string_view key, BodyWriter& out,
                                 std::optional<ByteRange> range = std::nullopt) const;
  // A missing object is {0, false}, not a failure.
  base::Result<HeadResult> Head(const base::Context& ctx, std::string_view key) const;
  // Deleting a missing object succeeds.
  base::Result<void> Delete(const base::Context& ctx, std::string_view key) const;
  // Calls fn for every object whose key begins with prefix, in the store's order.
  base::Result<void> List(const base::Context& ctx, std::string_view prefix, const ListFunc& fn) const;
  // Creates the bucket; one that exists already is fine.
  base::Result<void> PutBucketForTest(const base::Context& ctx) const;

 private:
  struct Call;

  Client() = default;
  base::Result<base::http::ClientResponse> Send(const base::Context& ctx, const Call& call) const;
  std::string BucketURL() const;

  std::string bucket_;
  std::string region_;
  std::string endpoint_;  // scheme included, no trailing '/'
  bool path_style_ = false;
  CredentialSource creds_;
  std::shared_ptr<base::Clock> clock_;
};

// The client and key prefix for an address "s3://bucket/prefix".
struct Opened {
  Client client;
  std::string prefix;
};

base::Result<Opened> Open(std::string_view uri, std::string endpoint = {}, std::string region = {},
                          bool path_style = false, CredentialSource creds = {});

}  // namespace kestrune::s3lite
