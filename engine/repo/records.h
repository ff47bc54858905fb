#pragma once
// The catalogue's records as the store hands them out and takes them in:
// files, versions, relations, holders, and what adding or ingesting did.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {

// One catalogue file as read.
struct FileRec {
  std::string Hash;  // 64 lower-case hex digits, the pieces root of the content
  std::string Name;
  std::string Mime;
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::int64_t Ts = 0;  // ms since the Unix epoch of the operation that last set the row; 0 unset
  bool Deleted = false;
};

// One entry of a version chain; Deleted is always false here.
struct VersionRec : FileRec {
  bool Head = false;
};

// A local file stored as a blob, and what its file_add operation says.
struct ImportedFile {
  std::string Hash;
  std::string Name;
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::string Mime;
  std::string LayerB64;  // the piece layer in standard base64; empty for a one-piece file
  // The file_add body: hash, name, length, piece_length, mime, and layer_b64
  // when there is a layer.
  nlohmann::json Body() const;
};

// What FileWriter::addFileInner recorded.
struct AddedFile {
  std::string Hash;
  std::string Name;
  std::int64_t Length = 0;
};

// How to add a file with FileWriter::AddFileFull.
struct AddOpts {
  std::string Name{};    // empty: the file's base name
  std::string Update{};  // a reference to the version it replaces; empty for none
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Meta{};
};

// What FileWriter::AddFileFull added.
struct AddResult {
  std::string Hash;
  std::string Name;
  std::string Prev;  // the replaced version's hash; empty for none
  std::int64_t Length = 0;
};

// One live relation between two files.
struct Relation {
  std::string FromHash;
  std::string ToHash;
  std::string Type;
};

// One relation met in a walk of related files.
struct RelEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Dir;  // "out" when met at its From end, "in" at its To end
  int Depth = 0;    // the walk's level, from 1
};

// Another node known to hold a blob.
struct Holder {
  std::string NodeID;
  std::string Name;  // what is known of the node; empty and 0 when it is no known peer
  std::string Host;
  int Port = 0;
  std::int64_t Ts = 0;        // when the holding was recorded, milliseconds
  std::int64_t LastSeen = 0;  // when the node was last seen, milliseconds
};

// What an ingest of peers' operations did. On a failure the counts are those
// of the batches committed before it.
struct IngestResult {
  std::int64_t Applied = 0;   // new to this node, stored and applied
  std::int64_t Rejected = 0;  // not authentic, not stored
  base::Result<void> Err;
};

}  // namespace kestrune::repo
