#pragma once
// Record ingest: batches of Kafka-style records (topic, partition, offset,
// timestamp, document) written into a table or a collection of the library
// exactly once per offset. The next offset still needed per group, topic and
// partition lives in the collection "_kafka_offsets" and is committed in the
// same catalogue operation as the data, so a batch posted again is skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::kafkasink {

inline constexpr std::string_view kOffsetsCollection = "_kafka_offsets";
inline constexpr std::string_view kModeTable = "table";
inline constexpr std::string_view kModeCollection = "collection";

struct IngestRecord {
  std::int32_t Partition = 0;
  std::int64_t Offset = 0;
  std::int64_t Timestamp = 0;  // ms; 0 takes the batch's time
  std::optional<nlohmann::json> Doc{};  // an object, or none
};

struct IngestRequest {
  std::string Group{};
  std::string Topic{};
  std::string Target{};
  std::string Mode{};     // "table" when empty, or "collection"
  std::string IDField{};  // "id" when empty
  std::vector<repo::SchemaCol> Schema{};
  std::vector<IngestRecord> Records{};
};

// The first JSON value of body as a request, keys matched without regard to
// case; offsets, partitions and timestamps must be exact integers of their
// width. Fails with the decoder's message.
base::Result<IngestRequest> DecodeIngestRequest(std::string_view body);

struct PartitionOffset {
  std::string Topic{};
  std::int32_t Partition = 0;
  std::int64_t Next = 0;  // the lowest offset not yet ingested
};

struct IngestResult {
  std::int64_t Rows = 0;     // rows or documents written
  std::int64_t Records = 0;  // records of the batch that were new
  std::int64_t Skipped = 0;  // records already ingested, or repeated in the batch
  bool Applied = false;      // a commit happened
  std::vector<PartitionOffset> Offsets{};  // of the request's topic, unordered
};

// Writes the records not yet ingested and the new offsets in one commit. Of
// records sharing a partition and offset only the first counts; a record at
// the largest offset fails the batch, as no next offset could be stored. A commit
// that finds a head moved reloads the offsets and starts over, at most 5
// times. Every ingest of the process runs alone.
base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& req);

// The stored offsets of the group by "group:topic:partition": documents of
// "_kafka_offsets" whose id has that shape and whose "group" is the group.
// No offsets collection yet gives none.
base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, std::string_view group);

// A time in ms above every one it gave before in this process.
std::int64_t nextIngestTs();

// Whether type is a plain DuckDB type name ("VARCHAR", "DECIMAL(18,3)",
// "DOUBLE PRECISION", "INTEGER[]"), the only kind put into the COPY.
bool plainTypeName(std::string_view type);

}  // namespace kestrune::kafkasink
