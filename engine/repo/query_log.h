#pragma once
// The query log: one row of "query_log" for each SQL query the node ran for
// its HTTP API, newest kept, oldest trimmed. It describes this machine, so it
// is changed directly and never replicates. QueryLog records and lists it
// (query_log.cpp).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {

// One executor of a distributed query.
struct QueryPart {
  std::string Name{};  // this node or a peer
  int Members = 0;     // table members given to it
  double Secs = 0;
  std::string Err{};
  std::int64_t InRows = 0;  // rows it read
  std::string Basis{};      // the cost basis the planner used
};

// One logged query.
struct QueryRecord {
  std::int64_t ID = 0;       // assigned by the catalogue, growing
  std::int64_t Started = 0;  // milliseconds since the Unix epoch; 0 logs as now
  double Secs = 0;
  std::string SQL{};
  std::int64_t Rows = 0;
  bool Scattered = false;
  std::vector<QueryPart> Participants{};
  std::string Err{};
  std::string Origin{};  // who asked: "ui" for the HTTP API
};

// The listing's JSON forms; empty texts, zero row counts and an empty
// participant list are left out where the listing leaves them out.
void to_json(nlohmann::ordered_json& j, const QueryPart& p);
void to_json(nlohmann::ordered_json& j, const QueryRecord& r);

// Rows kept: LIRSO_QUERYLOG_KEEP, a whole number from 0 (0 turns the log off),
// else 2000. Read on every call.
std::int64_t QueryLogKeep();

class Repo;

// The query log of a store. Owned by the store (Repo::QueryLog); safe to use
// from several tasks at once.
class QueryLog {
 public:
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Records one query unless the log is off, secrets redacted, the text cut
  // and the oldest rows past the number kept removed; never fails.
  void LogQuery(const QueryRecord& rec);
  // The newest records first, at most limit (outside 1 to 5000: 200).
  base::Result<std::vector<QueryRecord>> Queries(int limit);

 private:
  friend class Repo;
  explicit QueryLog(Repo& repo) : repo_(repo) {}

  Repo& repo_;
};

}  // namespace kestrune::repo
