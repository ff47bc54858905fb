#pragma once
// Streamed answers written to a file as they arrive: the spill file of a
// partial query, and a blob taken beside its destination until it checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/requests.h"

namespace kestrune::sync::detail {

// A file written by appending, closed when it goes.
class appendFile {
 public:
  appendFile() = default;
  ~appendFile() { Close(); }
  appendFile(const appendFile&) = delete;
  appendFile& operator=(const appendFile&) = delete;

  bool Opened() const { return fd_ >= 0; }
  // Creates path, or empties it, read and write with mode 0666.
  base::Result<void> Open(const std::string& path);
  // Creates a fresh file of its own beside path (same folder, mode 0644)
  // and gives its name.
  base::Result<std::string> OpenBeside(const std::string& path);
  base::Result<void> Append(std::string_view data);
  void Close();

 private:
  int fd_ = -1;
};

// The receiving side of a partial query's answer: "query-part" data goes to
// the spill file, created at the first part, and "query-result" decides.
class querySpill {
 public:
  querySpill(const std::vector<ViewSpec>& views, std::string path);

  // Takes one message of the answer; true once it decided (see Outcome).
  // Messages of other kinds are passed over.
  bool Take(const bencode::Dict& d);
  // Whether the last message taken was a part.
  bool TookPart() const { return tookPart_; }
  // What the answer decided; only after Take gave true.
  std::expected<QueryResult, QueryError> Outcome() const { return *outcome_; }

 private:
  bool fail(std::string msg, bool retry);

  std::int64_t members_;
  bool anyPaths_ = false;
  std::string path_;
  appendFile file_;
  QueryResult res_;
  bool tookPart_ = false;
  std::optional<std::expected<QueryResult, QueryError>> outcome_;
};

}  // namespace kestrune::sync::detail
