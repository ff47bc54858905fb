#pragma once
// One-shot requests to a peer, each over a fresh connection to its sync
// port: run a partial SQL query and stream its result file back, bid for
// one, replicate a table, look for updates now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/sync/round.h"

namespace kestrune::sync {

// A result file streams in "query-part" messages of at most this many bytes.
inline constexpr std::size_t kQueryPart = 8388608;
// A partial's failure travels cut to this many bytes.
inline constexpr std::size_t kQueryErrorMax = 4000;

// The failure of a partial query; Msg is its whole message.
struct QueryError {
  std::string Msg;
  bool Retryable = false;  // the partial may be tried elsewhere or again
};

// One view of a partial as it is shipped in "views". Key stays on this side.
struct ViewSpec {
  std::string View{};
  std::vector<std::string> Hashes{};
  std::vector<std::string> Paths{};  // left out when empty
  std::string Key{};                 // never written
  std::map<std::string, std::string> From{};  // left out when empty
};

// The JSON list of views, in field order View, Hashes, Paths, From.
base::Result<std::string> EncodeViews(const std::vector<ViewSpec>& views);
// A JSON list of views; anything else fails.
base::Result<std::vector<ViewSpec>> ParseViews(std::string_view json);
// Hashes plus paths over every view.
std::int64_t memberCount(const std::vector<ViewSpec>& views);

struct QueryResult {
  std::int64_t Bytes = 0;   // written to the spill file
  std::int64_t InRows = 0;  // input rows the partial read
};

// Runs sql over views on the peer and writes the streamed result to
// spill_path, created (or emptied) at the first part; an empty result never
// creates it. Only QueryErrors come back. A failure before the peer's result
// leaves the spill file in place; removing it is the caller's.
std::expected<QueryResult, QueryError> QueryPeer(const std::string& host, int port, const std::string& library,
                                                 const std::string& sql, const std::vector<ViewSpec>& views,
                                                 const std::string& spill_path, std::chrono::nanoseconds timeout,
                                                 int threads, const std::optional<SecCfg>& sec);

struct Estimate {
  std::int64_t Take = 0;
  double Seconds = -1;
};

// The peer's bid for a partial. A peer that runs none answers take 0 and -1 s.
base::Result<Estimate> EstimatePeer(const std::string& host, int port, const std::string& library,
                                    const std::string& shape, std::int64_t n, std::int64_t budget_ms,
                                    std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec);

// The peer's "msg": its outcome or its refusal. Failures are the transport's.
base::Result<std::string> ReplicatePeer(const std::string& host, int port, const std::string& library,
                                        const std::string& table, std::chrono::nanoseconds timeout,
                                        const std::optional<SecCfg>& sec);
base::Result<std::string> UpdateNowPeer(const std::string& host, int port, const std::string& library,
                                        std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec);

// Seconds between two "query-progress" messages of a running partial:
// LIRSO_QUERY_PROGRESS_EVERY when a whole number above 0 (spaces trimmed),
// else 20; read when each partial starts.
std::chrono::seconds queryProgressEvery();

// What a partial gave the serving side: the file to stream, then delete.
struct PartialResult {
  std::string Path;
  std::int64_t InRows = 0;
};

}  // namespace kestrune::sync
